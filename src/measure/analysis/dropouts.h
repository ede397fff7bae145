// Dropouts: where a tone's samples stop.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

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
// for that long; a run of missing samples does.  And, in a tone above
// -66 dBFS, runs of one value (zeros, or a sample held) for 0.9 ms or more,
// one USB audio frame lost: no tone holds a value for its period.  Each
// onset is the first sample of the quiet or held run.
ToneGlitches find_glitches(SampleView x, double rate_hz, double first, double last,
                           double omega_rad, double amplitude);

// Where one value (zeros, or a sample held) runs over file sample `at`,
// the switch between two tones, from 0.1 ms before it to 0.1 ms after and
// for as long as find_glitches' held runs, `amplitude` (peak) the louder
// tone's: the run's first sample.  A frame lost across the switch leaves
// less of it in either tone than find_glitches needs there; a run that long
// holds the louder tone's samples too, which no tone of that level does.
// None where no such run crosses it, or where it lasts twice a frame
// either way (a silence).
std::optional<double> held_across(SampleView x, double rate_hz, double at, double amplitude);

// Whether missing samples as zeros begin within a 0.5 ms block of file
// sample `at`: a run of them as long as the shortest gap, or of one value
// held for a millisecond.  A tone however faint is not that.
bool zeros_at(SampleView x, double rate_hz, double at);

// The smallest phase jump a 2 ms stretch leaves in the ladder's tones at
// 22050 Hz is 0.043 rad; a tone's own fit holds its phase to 1e-3 rad at
// 40 dB of SNR over a millisecond.  A step that moves a tone by less, in
// radians, leaves no mark inside it.
constexpr double min_splice_jump_rad = 0.02;

// The best two-piece fit of one tone: a sine of its frequency (and a DC)
// before a split, another after it.
struct SplitFit {
    double at = 0;           // file sample where the later piece begins
    double jump_rad = 0;     // the later piece's phase less the earlier's, in (-pi, pi]
    double level_ratio = 1;  // the later piece's amplitude over the earlier's
    double gain = 0;         // what the split explains over what the two pieces leave
};

// The split of a tone of omega_rad radians per sample between file samples
// first and last, 0.5 ms in from each: the one, on a grid of 0.25 ms and
// 1 ms from either end, that best fits two pieces.  None where too short.
std::optional<SplitFit> best_split(SampleView x, double rate_hz, double first, double last,
                                   double omega_rad);

// Where, within search_samples of file sample `expected`, the samples
// switch from a sine of omega_before_rad to one of omega_after_rad: the
// sample that best fits one of each (and a DC) either side of it, over
// twice the search either way, or where a stretch repeated or deleted
// within 105 ms of the switch leaves one of them at two phases, the switch
// that best fits them with that one in two pieces.  None where that
// leaves the file.
std::optional<double> tone_switch(SampleView x, double rate_hz, double expected,
                                  double search_samples, double omega_before_rad,
                                  double omega_after_rad);

// Where, within search_samples of file sample `expected`, a sine of
// omega_rad ends: the sample that best fits it (and a DC) before and a DC
// alone after, over span_samples beyond the search either way.  Unlike an
// energy edge it holds where the tone ends near a null of its beat under
// noise.  None where that leaves the file.
std::optional<double> tone_end(SampleView x, double expected, double search_samples,
                               double span_samples, double omega_rad);

// Whether the split changes the tone at all: it explains many times what
// it leaves, and moves the phase or the level.
bool split_changes(const SplitFit& split);

// Whether it is a splice, as a stretch repeated or deleted inside the tone
// leaves: a jump in phase of more than min_splice_jump_rad with the level
// kept (an echo arriving, a room's build-up or a beat change it).  A
// whole number of the tone's periods repeated or deleted leaves no split.
bool is_splice(const SplitFit& split);

}  // namespace toneladder::measure
