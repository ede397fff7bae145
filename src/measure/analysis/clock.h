// The clock the tones agree on.
#pragma once

#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// The weighted mean of the tones' relative frequencies, in ppm, again
// without those that disagree with it by more than clock_outlier_ppm.
double clock_of(const std::array<ToneFitting, tone_count>& tones, double fallback_ppm);

}  // namespace toneladder::measure
