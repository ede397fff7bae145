// The noise in the ladder's silences.
#pragma once

#include <optional>

#include "measure/analysis/locate.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// A silence's noise over its measuring window: 20 log10(sqrt(2) RMS), so
// that a full-scale sine's RMS would read 0 dBFS.  Absent for digital
// silence (every sample 0) and where the window leaves the file.
std::optional<double> noise_dbfs(SampleView x, const Span& w);

}  // namespace toneladder::measure
