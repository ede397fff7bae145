// The score that chooses among the timelines the estimators propose.
#include "measure/analysis/hypothesis.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/ladder.h"
#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

// A part of a window shorter than this measures nothing (as a tone
// refitted on its clean part needs).
constexpr double min_part_s = 0.020;
// What a step costs, in measuring windows of the typical tone's energy: a
// stretch lost beside a single tone left whole still pays it twice over.
constexpr double step_cost_windows = 0.5;

// The timeline on side j of the steps (0 before the first).
Timeline side_timeline(const Hypothesis& h, std::size_t j)
{
    Timeline t = h.timeline;
    for (std::size_t i = 0; i < j; ++i)
        t.start_samples += h.steps[i].shift_samples;
    return t;
}

// The file samples [first, last) side j of the steps holds.
std::pair<double, double> side_bounds(const Hypothesis& h, std::size_t j, double file_samples)
{
    const double first = j == 0 ? 0.0 : std::max(0.0, h.steps[j - 1].at_samples);
    const double last =
        j == h.steps.size() ? file_samples : std::min(file_samples, h.steps[j].at_samples);
    return {first, last};
}

// The energy of the best sine at omega_rad over x[first, last), and the
// window's own energy.
struct WindowFit {
    double fitted = 0;
    double energy = 0;
};

WindowFit fit_window(SampleView x, std::int64_t first, std::int64_t last, double omega_rad)
{
    WindowFit out;
    const auto n = static_cast<std::size_t>(last - first);
    const Projection p = project(x.data() + first, n, omega_rad);
    out.energy = p.energy;
    // The projection's energy: exact for whole periods, within a part in
    // omega n of it otherwise, which no choice here turns on.
    out.fitted = std::min(out.energy, 2 * (p.re * p.re + p.im * p.im) / static_cast<double>(n));
    return out;
}

// The window of `slot` on the side of the steps that holds most of it,
// clipped to that side; none where no side holds min_part_s of it.
std::optional<std::pair<std::int64_t, std::int64_t>>
slot_window(const Hypothesis& h, const Slot& slot, double file_samples, std::size_t& side)
{
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    for (std::size_t j = 0; j <= h.steps.size(); ++j) {
        const Timeline t = side_timeline(h, j);
        const Span w = measuring_window(t, slot);
        const auto [lo, hi] = side_bounds(h, j, file_samples);
        const std::int64_t first = std::max(w.first, static_cast<std::int64_t>(std::ceil(lo)));
        const std::int64_t last =
            std::min(w.first + w.count, static_cast<std::int64_t>(std::floor(hi)));
        if (static_cast<double>(last - first) < min_part_s * t.rate_hz)
            continue;
        if (!best || last - first > best->second - best->first) {
            best = std::make_pair(first, last);
            side = j;
        }
    }
    return best;
}

}  // namespace

Explained explained_by(SampleView samples, const Hypothesis& h)
{
    const auto file_samples = static_cast<double>(samples.size());
    const double total = sum_of_squares(samples, 0, static_cast<std::int64_t>(samples.size()));
    Explained out;
    if (!(total > 0))
        return out;
    std::vector<double> per_sample;
    double explained = 0;
    double left = 0;
    for (const Slot& slot : schedule) {
        std::size_t side = 0;
        const auto window = slot_window(h, slot, file_samples, side);
        if (!window)
            continue;
        if (slot.is_silence()) {
            left += sum_of_squares(samples, window->first, window->second);
            continue;
        }
        const WindowFit f = fit_window(samples, window->first, window->second,
                                       side_timeline(h, side).omega_rad(slot.tone));
        explained += f.fitted;
        left += f.energy - f.fitted;
        per_sample.push_back(f.fitted / static_cast<double>(window->second - window->first));
    }
    double step_cost = 0;
    if (!per_sample.empty() && !h.steps.empty()) {
        const auto middle = per_sample.begin() + static_cast<std::ptrdiff_t>(per_sample.size() / 2);
        std::nth_element(per_sample.begin(), middle, per_sample.end());
        const double window_samples =
            static_cast<double>(measuring_window(h.timeline, tone_slot(0)).count);
        step_cost = step_cost_windows * *middle * window_samples;
    }
    out.explained = explained / total;
    out.left = left / total;
    out.value = (explained - left - step_cost * static_cast<double>(h.steps.size())) / total;
    return out;
}

HypothesisChoice choose_hypothesis(SampleView samples, const std::vector<Hypothesis>& candidates)
{
    HypothesisChoice out;
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const Explained e = explained_by(samples, candidates[i]);
        if (e.value > best) {
            if (i > 0)
                out.runner_up_value = best;
            best = e.value;
            out.best = i;
            out.score = e;
        } else if (!out.runner_up_value || e.value > *out.runner_up_value) {
            out.runner_up_value = e.value;
        }
    }
    return out;
}

}  // namespace toneladder::measure
