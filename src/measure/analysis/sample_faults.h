// What is wrong with samples one by one, over a whole channel.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "measure/analysis/samples.h"

namespace toneladder::measure {

// The clipping thresholds as floats: v >= positive exactly when v reaches
// the least float at or above format.clip_positive, v <= negative the
// greatest at or below format.clip_negative.  Whoever reads a file a block
// at a time counts with it as the analysis does over the samples held whole.
struct FloatClip {
    float positive = 1.0F;
    float negative = -1.0F;

    explicit FloatClip(const SampleFormat& format)
        : positive(static_cast<float>(format.clip_positive)),
          negative(static_cast<float>(format.clip_negative))
    {
        if (positive < format.clip_positive)
            positive = std::nextafter(positive, HUGE_VALF);
        if (negative > format.clip_negative)
            negative = std::nextafter(negative, -HUGE_VALF);
    }
    bool clipped(float v) const { return v >= positive || v <= negative; }
};

// How many samples lie at or beyond format.clip_positive or
// format.clip_negative.
std::int64_t count_clipped(SampleView x, const SampleFormat& format);

// Samples no sound could have made: not a number, infinite, or in a float
// format beyond full scale, where no converter puts a sample.
// In one comparison, which NaN fails too: a sample is usable while its
// magnitude is at most this.
inline float usable_limit(const SampleFormat& format)
{
    return format.float_samples ? 1.0F : std::numeric_limits<float>::max();
}

inline bool unusable(float v, const SampleFormat& format)
{
    return !(std::fabs(v) <= usable_limit(format));
}

// How many samples are unusable.
std::int64_t count_unusable(SampleView x, const SampleFormat& format);

}  // namespace toneladder::measure
