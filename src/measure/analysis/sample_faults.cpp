#include "measure/analysis/sample_faults.h"

#include <cmath>

namespace toneladder::measure {

std::int64_t count_clipped(SampleView x, const SampleFormat& format)
{
    const FloatClip clip(format);
    const float positive = clip.positive;
    const float negative = clip.negative;
    // Integer sums may be reordered, so the compiler adds up several
    // samples at a time (a floating-point sum would be one long chain).
    std::int64_t count = 0;
    for (const float v : x)
        count += static_cast<int>(v >= positive) | static_cast<int>(v <= negative);
    return count;
}

std::int64_t count_unusable(SampleView x, const SampleFormat& format)
{
    const float limit = usable_limit(format);
    std::int64_t count = 0;
    for (const float v : x)
        count += static_cast<int>(!(std::fabs(v) <= limit));
    return count;
}

}  // namespace toneladder::measure
