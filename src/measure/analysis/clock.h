// The clock the tones agree on.
#pragma once

#include <array>
#include <optional>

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

// How well the tones agree on the clock.
struct ClockSpread {
    // The clock's standard uncertainty from the tones' own scatter about it:
    // sqrt(sum w (r - c)^2 / ((n - 1) sum w)) over the n tones' relative
    // frequencies r, each weighed by w as in the clock, c the clock (the
    // scatter, not the weights, gives the noise: a codec's artefacts are no
    // white noise).  Over the tones the clock keeps where they are most of
    // those measured, else over them all.  Absent with fewer than two.
    std::optional<double> uncertainty_ppm;
    // Most tones within clock_outlier_ppm of the clock, and the clock
    // within max_clock_uncertainty_ppm by their spread: else the tones do
    // not resolve it.
    bool agreed = false;
};

// The spread of the tones that gave `clock_ppm`: where the path rings past
// the measuring windows' guard (`settled_s` as settled_clock_ppm has it),
// the steady tones settled_clock_ppm reads it from, at that clock; else the
// fitted tones, as clock_of weighs them.
ClockSpread clock_spread(SampleView samples, const std::array<Timeline, 2>& timelines,
                         const std::array<ToneFitting, tone_count>& tones, double settled_s,
                         double clock_ppm);

}  // namespace toneladder::measure
