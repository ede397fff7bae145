// A proposer of the timeline: a stretch lost beyond the edges' reach.  Where
// the take's own tones begin late in the capture (or end early) and the
// stretch before (after) them holds the ladder's tones where another start
// puts them, it proposes the timeline with a step from the one start to the
// other; the score (hypothesis.h) takes it or leaves the take's own.
// Private to the locating (locate.cpp).
#pragma once

#include <vector>

#include "measure/analysis/energy_profile.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// Where the take's own tones begin late in the capture (or end early) and
// the stretch before (after) them holds the ladder's tones where a later
// start (an earlier one) puts them, samples were lost between the two: the
// step from the one to the other, its bounds the middles of the last tone
// heard under the earlier timeline and the first under the later.  Samples
// repeated are left to the edges, as is any step they already saw.
bool bridge_lost_stretch(SampleView samples, double rate_hz, const EnergyBlocks& b,
                         const std::vector<SlotRange>& ranges, const EnergyProfile& profile,
                         Located& located);

}  // namespace toneladder::measure
