// The score that chooses among the timelines the estimators propose.
#include "measure/analysis/hypothesis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/ladder.h"
#include "core/portable_math.h"
#include "measure/analysis/decibels.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/phasor.h"
#include "measure/analysis/polarity.h"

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

// The part of `slot`'s measuring window under side j's timeline that lies on
// side j, where it holds min_part_s; none otherwise.
std::optional<std::pair<std::int64_t, std::int64_t>>
part_window(const Hypothesis& h, const Slot& slot, std::size_t j, double file_samples)
{
    const Timeline t = side_timeline(h, j);
    const Span w = measuring_window(t, slot);
    const auto [lo, hi] = side_bounds(h, j, file_samples);
    const std::int64_t first = std::max(w.first, static_cast<std::int64_t>(std::ceil(lo)));
    const std::int64_t last =
        std::min(w.first + w.count, static_cast<std::int64_t>(std::floor(hi)));
    if (static_cast<double>(last - first) < min_part_s * t.rate_hz)
        return std::nullopt;
    return std::make_pair(first, last);
}

// The window of `slot` on the side of the steps that holds most of it,
// clipped to that side; none where no side holds min_part_s of it.
std::optional<std::pair<std::int64_t, std::int64_t>>
slot_window(const Hypothesis& h, const Slot& slot, double file_samples, std::size_t& side)
{
    std::optional<std::pair<std::int64_t, std::int64_t>> best;
    for (std::size_t j = 0; j <= h.steps.size(); ++j) {
        const auto part = part_window(h, slot, j, file_samples);
        if (part && (!best || part->second - part->first > best->second - best->first)) {
            best = part;
            side = j;
        }
    }
    return best;
}

// Tone k's sine fitted over file samples [first, last) at its frequency
// under `t`, its phase referred to its onset there: the ladder's tone is
// sin(omega (u - onset)), and a path delaying it d samples turns that by
// -omega d.
TonePart fit_part(SampleView x, const Timeline& t, std::size_t k, std::int64_t first,
                  std::int64_t last)
{
    const Slot& slot = tone_slot(k);
    TonePart out;
    out.k = k;
    out.omega_rad = t.omega_rad(slot.tone);
    out.samples = last - first;
    const Projection p =
        project(x.data() + first, static_cast<std::size_t>(out.samples), out.omega_rad);
    out.energy = p.energy;
    // As fit_window's.
    out.fitted =
        std::min(out.energy, 2 * (p.re * p.re + p.im * p.im) / static_cast<double>(out.samples));
    // x = A sin(omega i + a) projects onto cos and sin as (n A / 2)(sin a,
    // cos a).
    const double onset = t.position_samples(slot.first_sample);
    out.phase_rad = std::remainder(
        portable::atan2(p.re, p.im) - out.omega_rad * (static_cast<double>(first) - onset), 2 * pi);
    return out;
}

// A step that moves nothing the model sees (past the ladder's end, a
// whole number of periods inside a silence) ties with none to within 4e-8
// of the capture's energy: the locked sines' whole slots against the free
// ones'.  The least a true step earned over the sweeps, 2 samples lost in
// a silence at 48 kHz, its tones' edges alone, was 4.8e-7.
constexpr double min_earned_fraction = 1e-7;

// Phases repeat every period of the tones' common frequency (250 Hz): a
// path's delay is sought within half of it either way.
constexpr double locked_delay_search_s = 0.002;

// The locked energy of `parts` with `lead_rad[i]` taken from part i's phase
// first, under the delay and polarity that align the rest best (their fitted
// energies the weights).
PathLock locked_under(const std::vector<TonePart>& parts, const std::vector<double>& lead_rad,
                      double rate_hz)
{
    std::vector<PhaseEvidence> evidence;
    evidence.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i)
        evidence.push_back(
            {parts[i].omega_rad, parts[i].phase_rad - lead_rad[i],
             tone_usable(tone_slot(parts[i].k).tone, rate_hz) ? parts[i].fitted : 0});
    const PhaseAlignment a = align_phases(evidence, locked_delay_search_s * rate_hz);
    PathLock out;
    out.delay_samples = a.shift_samples;
    out.polarity_rad = a.inverted ? pi : 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out.lead_rad[parts[i].k] = lead_rad[i];
        const double c = portable::cos(evidence[i].phase_offset_rad +
                                       evidence[i].omega_rad * a.shift_samples - out.polarity_rad);
        if (c > 0)
            out.locked += parts[i].fitted * c * c;
    }
    return out;
}

// Each tone's longest part with a fitted sine, by its index in `parts`.
std::array<std::optional<std::size_t>, tone_count> longest_parts(const std::vector<TonePart>& parts)
{
    std::array<std::optional<std::size_t>, tone_count> longest{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::optional<std::size_t>& l = longest[parts[i].k];
        if (parts[i].fitted > 0 && (!l || parts[i].samples > parts[*l].samples))
            l = i;
    }
    return longest;
}

// The peak amplitude of part p's fitted sine.
double amplitude_of(const TonePart& p)
{
    return std::sqrt(2 * p.fitted / static_cast<double>(p.samples));
}

// The minimum-phase lead the parts' gains imply at each part: from each
// tone's longest part's level (the ladder's tones are all of one level).
std::vector<double> minimum_phase_leads(const std::vector<TonePart>& parts)
{
    std::vector<GainAt> gains;
    std::vector<std::size_t> of_tone;
    const auto longest = longest_parts(parts);
    for (std::size_t k = 0; k < tone_count; ++k) {
        if (const std::optional<std::size_t> i = longest[k]) {
            gains.push_back({parts[*i].omega_rad, db(amplitude_of(parts[*i]))});
            of_tone.push_back(k);
        }
    }
    const std::vector<double> lead = minimum_phase_rad(gains);
    std::array<double, tone_count> by_tone{};
    for (std::size_t j = 0; j < of_tone.size(); ++j)
        by_tone[of_tone[j]] = lead[j];
    std::vector<double> out;
    out.reserve(parts.size());
    for (const TonePart& p : parts)
        out.push_back(by_tone[p.k]);
    return out;
}

}  // namespace

std::vector<TonePart> tone_parts(SampleView samples, const Hypothesis& h)
{
    const auto file_samples = static_cast<double>(samples.size());
    std::vector<TonePart> parts;
    for (std::size_t k = 0; k < tone_count; ++k) {
        for (std::size_t j = 0; j <= h.steps.size(); ++j) {
            if (const auto w = part_window(h, tone_slot(k), j, file_samples))
                parts.push_back(fit_part(samples, side_timeline(h, j), k, w->first, w->second));
        }
    }
    return parts;
}

PathLock phase_lock(const std::vector<TonePart>& parts, double rate_hz)
{
    if (parts.empty())
        return {};
    const PathLock delay_alone =
        locked_under(parts, std::vector<double>(parts.size(), 0.0), rate_hz);
    const PathLock minimum_phase = locked_under(parts, minimum_phase_leads(parts), rate_hz);
    return minimum_phase.locked > delay_alone.locked ? minimum_phase : delay_alone;
}

double PathLock::phase_rad(const TonePart& p) const
{
    return polarity_rad + lead_rad[p.k] - p.omega_rad * delay_samples;
}

std::array<std::optional<ToneSine>, tone_count> free_sines(const std::vector<TonePart>& parts)
{
    std::array<std::optional<ToneSine>, tone_count> out{};
    const auto longest = longest_parts(parts);
    for (std::size_t k = 0; k < tone_count; ++k) {
        if (const std::optional<std::size_t> i = longest[k])
            out[k] = ToneSine{amplitude_of(parts[*i]), parts[*i].phase_rad};
    }
    return out;
}

std::array<std::optional<ToneSine>, tone_count> locked_sines(const std::vector<TonePart>& parts,
                                                             const PathLock& lock, double rate_hz)
{
    std::array<std::optional<ToneSine>, tone_count> out = free_sines(parts);
    const auto longest = longest_parts(parts);
    for (std::size_t k = 0; k < tone_count; ++k) {
        const std::optional<std::size_t> i = longest[k];
        if (!i || !tone_usable(tone_slot(k).tone, rate_hz))
            continue;
        const TonePart& p = parts[*i];
        const double model = lock.phase_rad(p);
        out[k] =
            ToneSine{amplitude_of(p) * std::max(0.0, portable::cos(p.phase_rad - model)), model};
    }
    return out;
}

double modelled_energy(SampleView x, const Hypothesis& h,
                       const std::array<std::optional<ToneSine>, tone_count>& tone_sines)
{
    const auto file_samples = static_cast<double>(x.size());
    double out = 0;
    for (std::size_t k = 0; k < tone_count; ++k) {
        if (!tone_sines[k])
            continue;
        const Slot& slot = tone_slot(k);
        for (std::size_t j = 0; j <= h.steps.size(); ++j) {
            const Timeline t = side_timeline(h, j);
            const auto [lo, hi] = side_bounds(h, j, file_samples);
            const double onset = t.position_samples(slot.first_sample);
            const auto first = static_cast<std::int64_t>(std::ceil(std::max(lo, onset)));
            const auto last = static_cast<std::int64_t>(
                std::ceil(std::min(hi, t.position_samples(slot.first_sample + block_samples))));
            if (last <= first)
                continue;
            const double omega = t.omega_rad(slot.tone);
            const Projection p =
                project(x.data() + first, static_cast<std::size_t>(last - first), omega);
            // sum x a sin(omega i + psi) over the region, the model's phase
            // psi at its first sample; sum of its squares a^2 n / 2, within
            // a part in omega n (as fit_window's).
            const double psi =
                omega * (static_cast<double>(first) - onset) + tone_sines[k]->phase_rad;
            const double a = tone_sines[k]->amplitude;
            const double along = portable::cos(psi) * p.im + portable::sin(psi) * p.re;
            out += 2 * a * along - a * a * static_cast<double>(last - first) / 2;
        }
    }
    return out;
}

double predicted_fraction(SampleView samples, const Hypothesis& h, bool locked)
{
    const double total = sum_of_squares(samples, 0, static_cast<std::int64_t>(samples.size()));
    if (!(total > 0))
        return 0;
    const std::vector<TonePart> parts = tone_parts(samples, h);
    const auto tone_sines =
        locked ? locked_sines(parts, phase_lock(parts, h.timeline.rate_hz), h.timeline.rate_hz)
               : free_sines(parts);
    return modelled_energy(samples, h, tone_sines) / total;
}

double steps_earned(SampleView samples, const Hypothesis& none, const Hypothesis& with_steps)
{
    return predicted_fraction(samples, with_steps, true) - predicted_fraction(samples, none, false);
}

bool steps_earn_their_place(SampleView samples, const Hypothesis& none,
                            const Hypothesis& with_steps)
{
    return steps_earned(samples, none, with_steps) > min_earned_fraction;
}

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
