// What the report counts over a whole channel, sample by sample, so that
// whoever reads a file a block at a time counts it as the analysis would
// over the samples held whole.
#pragma once

#include <cmath>

#include "measure/analysis/samples.h"

namespace toneladder::measure {

// Samples no sound could have made: not a number, infinite, or in a float
// format beyond full scale, where no converter puts a sample.  The analysis
// leaves them out as zeros.
inline bool unusable_sample(float v, const SampleFormat& format)
{
    return !std::isfinite(v) || (format.float_samples && std::fabs(v) > 1.0F);
}

// The clipping thresholds as floats: v >= positive exactly when v reaches
// the least float at or above format.clip_positive, v <= negative the
// greatest at or below format.clip_negative.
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

}  // namespace toneladder::measure
