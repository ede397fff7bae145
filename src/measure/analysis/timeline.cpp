// The vocabulary: the timeline, its windows and steps.
#include "measure/analysis/timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "core/portable_math.h"

namespace toneladder::measure {

namespace {

// The slots' geometry: the measuring window keeps clear of the 20 ms at
// either edge where filters and codecs ring.
constexpr double slot_s = block_samples / static_cast<double>(sample_rate_hz);
constexpr double window_s = slot_s - 2 * window_guard_s;
// Where a resampler's passband may still hold a tone.
constexpr double usable_nyquist_fraction = 0.95;

}  // namespace

double Timeline::omega_rad(std::int16_t tone) const
{
    // A clock of +300 ppm raises the angle per sample by the factor 1.0003, matching the shorter
    // ladder in position_samples.
    return 2 * pi * frequency(tone) * (1 + clock_ppm * ppm) / rate_hz;
}

Span measuring_window(const Timeline& timeline, const Slot& slot)
{
    constexpr double guard_ladder_samples = window_guard_s * sample_rate_hz;
    Span w;
    // The guard is added in ladder samples, before the mapping, so that it stretches with the
    // clock as the slot does.
    w.first = std::llround(timeline.position_samples(slot.first_sample + guard_ladder_samples));
    // The clock is left out on purpose: at 48 kHz the count is 7680 whatever the drift.
    w.count = std::llround(window_s * timeline.rate_hz);
    return w;
}

double settled_guard_s(double settled_s)
{
    // Settling in 27 ms is 1.35 steps, rounded up to 2, so 40 ms; zero still gives one step.
    return std::max(1.0, std::ceil(settled_s / window_guard_s)) * window_guard_s;
}

Span measuring_window(const Timeline& timeline, const Slot& slot, double guard_s)
{
    Span w;
    w.first = std::llround(timeline.position_samples(slot.first_sample + guard_s * sample_rate_hz));
    // A 40 ms guard at 48 kHz leaves 140 ms, or 6720 samples. Nothing bounds the guard here:
    // beyond 180 ms the count turns negative, so callers must check it.
    w.count = std::llround((slot_s - guard_s - window_guard_s) * timeline.rate_hz);
    return w;
}

double sum_of_squares(SampleView x, std::int64_t first, std::int64_t last)
{
    first = std::max<std::int64_t>(first, 0);
    // A range wholly outside x ends up empty or reversed; neither loop then runs and the sum is 0.
    last = std::min<std::int64_t>(last, static_cast<std::int64_t>(x.size()));
    std::array<double, 4> sum{};
    std::int64_t i = first;
    for (; i + 4 <= last; i += 4) {
        for (std::size_t l = 0; l < sum.size(); ++l) {
            const double v = x[static_cast<std::size_t>(i) + l];
            sum[l] += v * v;
        }
    }
    // The last one to three samples all go into the first sum.
    for (; i < last; ++i) {
        const double v = x[static_cast<std::size_t>(i)];
        sum[0] += v * v;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

bool tone_usable(std::int16_t tone, double rate_hz)
{
    return frequency(tone) < usable_nyquist_fraction * rate_hz / 2;
}

}  // namespace toneladder::measure
