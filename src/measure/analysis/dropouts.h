// Dropouts: where a tone's samples stop.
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

// The gaps in one tone: each one's onset, in file samples, and the longest
// stretch of the tone clear of them.
struct ToneGlitches {
    std::vector<double> onsets;
    Span clean;
};

// The gaps of a tone of `amplitude` (peak) and `omega_rad` radians per
// sample between file samples first and last: runs of 0.5 ms blocks whose
// envelope (RMS times sqrt 2) stays below 0.05 of the amplitude for 1.5 ms
// or, near Nyquist where a steady tone's samples beat through zero, for
// longer than the beat's null.  No path that passes the tone at all (a
// codec near its low-pass, a room, an echo, noise 40 dB down) silences it
// for that long; a run of missing samples does.  Each onset is the first
// sample of the quiet run.
ToneGlitches find_glitches(SampleView x, double rate_hz, double first, double last,
                           double omega_rad, double amplitude);

}  // namespace toneladder::measure
