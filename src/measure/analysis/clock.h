// The clock the tones agree on.
#pragma once

#include <array>

#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// The weighted mean of the tones' relative frequencies, in ppm, again
// without those that disagree with it by more than clock_outlier_ppm.
double clock_of(const std::array<ToneFitting, tone_count>& tones, double fallback_ppm);

// The clock measured again where the path rings into the measuring
// windows, `settled_s` (how long it rings, from each tone's onset) reaching
// past their guard; `clock_ppm` itself where it does not.  An echo or a
// room's reverberation turns each tone's phase through its window as the
// tone builds up, and a fit free in frequency follows the turn: in a room
// the tones read the clock several ppm off.  Here each tone's frequency is
// read from its group's slots (four tones and a silence) summed, where the
// tone's build-up and its ring add up to the tone as a steady one, each
// weighed by f^2 times its power; the clock is the fixed point of that
// reading against the clock the slots are placed at.  The tones of a group
// with a step in it are left out, and a group not wholly in the capture.
double settled_clock_ppm(SampleView samples, const std::array<Timeline, 2>& timelines,
                         const std::array<ToneFitting, tone_count>& tones, double settled_s,
                         double clock_ppm);

// How far apart (ppm) the settled clocks of the ladder's two halves lie,
// each read as settled_clock_ppm reads the whole from the groups in it: a
// room that rings past the silences leaves each group's sum unsteady by
// its own amount, and the halves part by as much as the whole is off.
double settled_clock_spread_ppm(SampleView samples, const std::array<Timeline, 2>& timelines,
                                const std::array<ToneFitting, tone_count>& tones, double settled_s,
                                double clock_ppm);

}  // namespace toneladder::measure
