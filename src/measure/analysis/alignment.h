// The start to a fraction of a sample and the polarity, proposed by the
// tones' phases and, where a room or an echo hides them, by the direct
// sound's arrivals: the start's proposers after the edges.
#pragma once

#include <array>

#include "measure/analysis/reference.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// Phases choose among the start's 4 ms alternatives within this of the
// edges' estimate.
constexpr double phase_search_s = 0.002;
// A room's onsets at their own frequencies are sought from this long
// before where the edges put them (a build-up of RT60 1.2 s moves them
// 110 ms late; the silence before is 200 ms) to this long after.
constexpr double room_search_before_s = 0.150;
constexpr double room_search_after_s = 0.055;
// A path ringing this long is a room's (an echo's ringing is its delay,
// 50 ms at most): its onsets are checked where the phases chose a start.
constexpr double room_ringing_s = 0.060;

// The polarity, and whether the earlier timeline borrowed the later one's
// alignment for want of a tone surely before the step.
struct Alignment {
    bool inverted = false;
    // False where the phases agree less than a pure delay's and about as
    // well with the other polarity at its own best start: they do not tell
    // it (a low-rate codec scatters them).
    bool polarity_resolved = true;
    bool borrowed = false;
    // False where the tones before a step agree as a pure delay's and those
    // after it do not under any start near the re-timed one: a codec that
    // garbles the phases near its band's top moves those tones' edges too,
    // but samples missing move every tone after them alike.
    bool step_borne_out = true;
    // A room's onsets placed no start; or how far they moved it (seconds),
    // the tones then fitted where they are not.
    bool unplaced = false;
    double moved_s = 0;
};

// The start to a fraction of a sample, and the polarity, from phases: each
// side of a step on the tones surely on it.
Alignment align_sides(SampleView samples, const TimingStep& step, const FittedTones& fitted,
                      const std::array<ReferenceTone, tone_count>& reference, double rate,
                      double rings_s, std::array<Timeline, 2>& timelines);

}  // namespace toneladder::measure
