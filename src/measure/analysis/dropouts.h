// Dropouts: where a tone stops following one steady sine.
#pragma once

#include <cstdint>
#include <vector>

#include "measure/analysis/locate.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// Blocks in which a step in the timeline is placed.
constexpr double dropout_block_s = 0.0015;
// Where a step adds zeros, the gap begins where the envelope falls below
// this fraction of the tone's level.
constexpr double dropout_level_fraction = 0.6;
// The dropout search keeps this far in from a tone's edges, where the
// timeline's start (to a fraction of a millisecond) and a filter's ringing
// blur which tone a sample belongs to.
constexpr double dropout_edge_guard_s = 0.003;

// What stopped one tone following its sine: each glitch's onset, in file
// samples, and the longest stretch clear of them.
struct ToneGlitches {
    std::vector<double> onsets;
    Span clean;
};

// The glitches of a tone of `omega_rad` radians per sample between file
// samples first and last.  The tone's complex amplitude is fitted at that
// fixed frequency (with its DC) in parts of 10 ms; a part that departs
// from its neighbours by more than 1 % of the tone, or by five times the
// typical difference between neighbours (what noise, a beat or a room's
// build-up move them by), marks a glitch: a gap of zeros dips it, a repeat
// or a deletion steps the tone's phase from one side to the other.  Each
// glitch's onset is the first 0.5 ms block, from the last steady part
// before it, whose residual against that part's sine exceeds four times
// the steady residual and 1 % of the tone.
// Within edge_samples outside [first, last), where filters ring, only a
// collapse of 1.5 ms below 0.05 of the tone counts.
ToneGlitches find_glitches(SampleView x, double rate_hz, double first, double last,
                           double omega_rad, double edge_samples);

}  // namespace toneladder::measure
