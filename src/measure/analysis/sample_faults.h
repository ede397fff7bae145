// What is wrong with samples one by one, over a whole channel.
#pragma once

#include <cstdint>

#include "measure/analysis/samples.h"

namespace toneladder::measure {

// How many samples lie at or beyond format.clip_positive or
// format.clip_negative.
std::int64_t count_clipped(SampleView x, const SampleFormat& format);

// Samples no sound could have made: not a number, infinite, or in a float
// format beyond full scale, where no converter puts a sample.
bool unusable(float v, const SampleFormat& format);

// How many samples are unusable.
std::int64_t count_unusable(SampleView x, const SampleFormat& format);

}  // namespace toneladder::measure
