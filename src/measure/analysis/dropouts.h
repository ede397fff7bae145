// Dropouts: where a tone's envelope collapses.
#pragma once

#include <cstdint>
#include <vector>

#include "measure/analysis/fit.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/measurement.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// Dropouts: the envelope in 1.5 ms blocks below 0.6 x the tone's fitted
// level, 5 ms in from the tone's edges where filters smear it.
constexpr double dropout_block_s = 0.0015;
constexpr double dropout_level_fraction = 0.6;
constexpr double dropout_edge_guard_s = 0.005;

// Dropouts inside one tone, between file samples first and last: the onset
// of each run of four or more 1.5 ms blocks (longer close to Nyquist) whose
// envelope (sqrt(2) x RMS) falls below 0.6 x the tone's fitted amplitude
// while the samples depart from the fitted sine by more than 0.4 x its RMS.
// The second test keeps a tone near Nyquist, whose samples beat though the
// tone does not, from reading as gaps.
void find_dropouts(SampleView x, double rate_hz, double first, double last, const SineFit& fit,
                   const Span& window, std::int16_t tone, std::vector<Dropout>& out);

}  // namespace toneladder::measure
