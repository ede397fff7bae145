// The clock the tones agree on.
#pragma once

#include <array>

#include "measure/analysis/locate.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// The weighted mean of the tones' relative frequencies, in ppm, again
// without those that disagree with it by more than clock_outlier_ppm.
double clock_of(const std::array<ToneFitting, tone_count>& tones, double fallback_ppm);

// The clock as clock_of has it, from each measured tone's frequency fitted
// again on the part of its measuring window from `settled_s` after its
// onset (where its timeline puts it) to the window's end, each tone
// weighed as before.  An echo later than the window's guard arrives inside
// the window: before it the window holds the direct sound alone (and the
// previous tone's echo), after it the two at another phase, and a fit over
// the step reads the tone's frequency tens of ppm off.  `clock_ppm` itself
// when `settled_s` falls before the windows' start; the part kept is at
// least half of each window.
double settled_clock_ppm(SampleView samples, const std::array<Timeline, 2>& timelines,
                         const std::array<ToneFitting, tone_count>& tones, double settled_s,
                         double clock_ppm);

}  // namespace toneladder::measure
