#include "measure/analysis/sample_faults.h"

#include <cmath>

namespace toneladder::measure {

std::int64_t count_clipped(SampleView x, const SampleFormat& format)
{
    // The same tests on floats: v >= positive exactly when v reaches the
    // least float at or above it, v <= negative the greatest at or below.
    auto positive = static_cast<float>(format.clip_positive);
    if (positive < format.clip_positive)
        positive = std::nextafter(positive, HUGE_VALF);
    auto negative = static_cast<float>(format.clip_negative);
    if (negative > format.clip_negative)
        negative = std::nextafter(negative, -HUGE_VALF);
    // Integer sums may be reordered, so the compiler adds up several
    // samples at a time (a floating-point sum would be one long chain).
    std::int64_t count = 0;
    for (const float v : x)
        count += static_cast<int>(v >= positive) | static_cast<int>(v <= negative);
    return count;
}

bool unusable(float v, const SampleFormat& format)
{
    return !std::isfinite(v) || (format.float_samples && std::fabs(v) > 1.0F);
}

std::int64_t count_unusable(SampleView x, const SampleFormat& format)
{
    std::int64_t count = 0;
    for (const float v : x)
        count += static_cast<int>(unusable(v, format));
    return count;
}

}  // namespace toneladder::measure
