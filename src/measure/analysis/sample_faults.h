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

// A tone driven past full scale: its fundamental reads more than
// past_full_scale_db above full scale and its window holds clipped samples,
// so its peaks were cut off.  Its gain then reads low (by about 0.02 dB at
// this threshold, by 2.5 dB where it was driven 4 dB past full scale) and its
// distortion is the clipper's.  A resampler's or a codec's overshoot of the
// full-scale ladder clips a few samples of tones within a few thousandths of
// a dB of full scale: not this.
constexpr double past_full_scale_db = 0.1;
bool driven_past_full_scale(SampleView window, double level_dbfs, const SampleFormat& format);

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

// The float samples beyond full scale a resampler's or a filter's overshoot
// makes reach a few tenths of a dB over it; up to this magnitude they are
// still the sound (they fail the limit all the same).  NaN fails this too.
constexpr float max_overshoot = 2.0F;

// Whether an unusable sample is beyond measuring as well: not a number,
// infinite, or beyond max_overshoot.  Those are left out as a gap.
inline bool unmeasurable(float v) { return !(std::fabs(v) <= max_overshoot); }

// How many samples are clipped (count_clipped) and how many unusable, in
// one pass.
struct SampleFaults {
    std::int64_t clipped = 0;
    std::int64_t unusable = 0;
};
SampleFaults count_faults(SampleView x, const SampleFormat& format);

}  // namespace toneladder::measure
