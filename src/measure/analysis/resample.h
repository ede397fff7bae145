// Band-limited resampling of the stimulus, for an output device that cannot
// run at the ladder's own rate (a sound server never needs it: it resamples
// itself).
#pragma once

#include <cstdint>
#include <vector>

namespace toneladder::measure {

constexpr std::int32_t resample_half_taps = 128;

// `in`, sampled at in_rate_hz, interpolated onto out_rate_hz: each output
// sample is the sum of the input samples within resample_half_taps of it
// (in the slower rate's samples), weighted by a Kaiser-windowed sinc whose
// stopband begins at the lower rate's Nyquist frequency.  Tones in the top
// 4.5 % below that frequency come out lower or vanish: a real converter's
// passband ends there too.  Rounded to
// the nearest 16-bit value and held within its range.
std::vector<std::int16_t> resample(const std::vector<std::int16_t>& in, std::int32_t in_rate_hz,
                                   std::int32_t out_rate_hz);

}  // namespace toneladder::measure
