// The figures the report gives of one tone.
#pragma once

#include "measure/analysis/fit.h"
#include "measure/analysis/measurement.h"
#include "measure/analysis/reference.h"

namespace toneladder::measure {

// One tone's figures from its fit: frequency in the file's time base;
// level (AES17: 20 log10 of the peak amplitude, full scale 1.0); gain
// against the reference's fitted amplitude; phase against the reference's
// onset phase once the common delay and polarity are removed (`phase_rad`),
// wrapped to (-180, 180]; THD_F over the harmonics the fit counted below
// 0.95 x Nyquist (absent when none is); THD+N from the residual of
// fundamental and DC, against the fundamental's RMS.
ToneResult tone_figures(const Slot& slot, const SineFit& f, double rate_hz, double phase_rad,
                        const ReferenceTone& reference);

}  // namespace toneladder::measure
