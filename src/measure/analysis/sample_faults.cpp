// Report figures: what is wrong with samples one by one.
#include "measure/analysis/sample_faults.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace toneladder::measure {

namespace {

// Counts are kept in 32 bits over stretches of this many samples, so that
// the compiler counts four samples to a vector register instead of two.
constexpr std::size_t counted_stretch = std::size_t{1} << 30;

// How many of the samples each test holds for, counted in one pass a
// stretch at a time.
template <typename Test, typename OtherTest>
std::array<std::int64_t, 2> count_where(SampleView x, const Test& is, const OtherTest& other)
{
    std::array<std::int64_t, 2> count{};
    const float* v = x.data();
    for (std::size_t first = 0; first < x.size(); first += counted_stretch) {
        const std::size_t last = std::min(x.size(), first + counted_stretch);
        std::uint32_t part = 0;
        std::uint32_t other_part = 0;
        for (std::size_t i = first; i < last; ++i) {
            part += static_cast<std::uint32_t>(is(v[i]));
            other_part += static_cast<std::uint32_t>(other(v[i]));
        }
        count[0] += part;
        count[1] += other_part;
    }
    return count;
}

}  // namespace

bool driven_past_full_scale(SampleView window, double level_dbfs, const SampleFormat& format)
{
    return level_dbfs > past_full_scale_db && count_clipped(window, format) > 0;
}

std::int64_t count_clipped(SampleView x, const SampleFormat& format)
{
    return count_faults(x, format).clipped;
}

SampleFaults count_faults(SampleView x, const SampleFormat& format)
{
    const FloatClip clip(format);
    const float positive = clip.positive;
    const float negative = clip.negative;
    const float limit = usable_limit(format);
    // Integer sums may be reordered, so the compiler adds up several
    // samples at a time (a floating-point sum would be one long chain).
    const auto counts = count_where(
        x,
        [positive, negative](float v) {
            return static_cast<int>(v >= positive) | static_cast<int>(v <= negative);
        },
        [limit](float v) { return static_cast<int>(!(std::fabs(v) <= limit)); });
    return {counts[0], counts[1]};
}

}  // namespace toneladder::measure
