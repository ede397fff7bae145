#include "measure/analysis/clock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "measure/analysis/fit.h"

namespace toneladder::measure {

namespace {

// Tones whose frequency disagrees with the others' clock by more than this
// are left out of it (a dropout, a codec artefact).
constexpr double clock_outlier_ppm = 20;

}  // namespace

double clock_of(const std::array<ToneFitting, tone_count>& tones, double fallback_ppm)
{
    double first = 0;
    for (int round = 0; round < 2; ++round) {
        double weight_sum = 0;
        double weighted_sum = 0;
        for (const ToneFitting& t : tones) {
            if (t.present &&
                (round == 0 || std::fabs(t.relative - first) < clock_outlier_ppm * ppm)) {
                weight_sum += t.weight;
                weighted_sum += t.weight * t.relative;
            }
        }
        if (!(weight_sum > 0))
            return round == 0 ? fallback_ppm : first / ppm;
        first = weighted_sum / weight_sum;
    }
    return first / ppm;
}

double settled_clock_ppm(SampleView samples, const std::array<Timeline, 2>& timelines,
                         const std::array<ToneFitting, tone_count>& tones, double settled_s,
                         double clock_ppm)
{
    std::array<ToneFitting, tone_count> settled = tones;
    for (std::size_t k = 0; k < settled.size(); ++k) {
        ToneFitting& t = settled[k];
        if (!t.present)
            continue;
        const Slot& slot = tone_slot(k);
        const Timeline& timeline = timelines[t.side];
        const Span w = measuring_window(timeline, slot);
        const std::int64_t first = std::min<std::int64_t>(
            std::llround(timeline.position_samples(
                slot.first_sample + settled_s * static_cast<double>(sample_rate_hz))),
            w.first + w.count / 2);
        if (first <= w.first)
            return clock_ppm;
        const SineFit f =
            fit_sine(samples.data() + first, static_cast<std::size_t>(w.first + w.count - first),
                     t.fit.sine.omega_rad);
        t.present = f.converged && f.amplitude > 0;
        t.relative = f.omega_rad / (2 * pi * frequency(slot.tone) / timeline.rate_hz) - 1;
    }
    return clock_of(settled, clock_ppm);
}

}  // namespace toneladder::measure
