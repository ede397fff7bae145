// Whether a file holds the ladder sample for sample.
#pragma once

#include <cstdint>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

// Bit-exactness, only at the ladder's own rate and with `timeline` starting
// within whole_sample_tolerance of a whole sample: r.differing_samples
// counts the reference's `codes` the file does not hold there exactly, and
// a bit-exact file's start becomes that whole sample.
void check_bit_exact(SampleView as_read, double rate_hz, const std::vector<std::int16_t>& codes,
                     Timeline& timeline, ChannelReport& r);

}  // namespace toneladder::measure
