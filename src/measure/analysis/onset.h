// The ladder's start as the arrival of the direct sound.  Every tone is a
// multiple of 250 Hz, so the tones' phases place the start only modulo
// 4 ms; the energy edges would settle it, but a reflection or a room's
// build-up moves every edge late.  The direct sound is the first rise of
// energy at each tone that follows a silence, before any reflection: these
// estimators find that rise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

// Every tone is a multiple of this: the ladder's phases repeat after one
// period, 4 ms.
constexpr double ladder_period_hz = 250;

// The tones whose onsets count: those starting in [first, last) ladder
// samples, where a step in the timing leaves one timeline in charge.
struct LadderRange {
    double first_samples = 0;
    double last_samples = sample_count;
};

// How sharply the sound rises where `timeline` puts the onsets of the
// tones that follow a silence (and of tone 1, whatever precedes it), over
// `window_s` either side of each onset: the mean over those onsets of
// 10 log10 of the energy after against the energy before, each floored at
// a thousandth of the tone's steady energy (its slot's central 160 ms),
// in dB.  The direct sound's arrival is where this is highest: a little
// earlier the window after holds silence, a little later the window before
// holds the tone.
double onset_rise_db(SampleView x, const Timeline& timeline, double window_s,
                     const LadderRange& range = {});

// How much of its tone's level the sound gains where `timeline` puts the
// same onsets: the energy over `window_s` after each onset less that over
// `window_s` before it, summed over the onsets and over the tones' steady
// energies (as onset_rise_db's), a fraction: near 1 at the onsets of a
// clean capture, near 0 a period before or after them.  A low-rate codec
// smears a tone's onset over a frame into the silence before it: there the
// rise's ratio is highest where that smear begins, a period early, but the
// tone's level is gained where the tone begins.  Only the onsets of the
// tones `carried` marks (tone t at t - 1) count: a codec fills the band it
// does not carry with noise and folded spectra, whose level rises where its
// frames do and not where the tones begin.
double onset_level_gain(SampleView x, const Timeline& timeline, double window_s,
                        const LadderRange& range, const std::array<bool, tone_count>& carried);

// One onset's first arrival: where, within +-50 ms of where `timeline`
// puts a tone that follows a silence, 10 log10 of the energy over the 2 ms
// after against the 2 ms before (each floored as in onset_rise_db) is
// highest, to the sample.  Edges late by a room's build-up (30 ms at RT60
// 0.3 s) or an echo of 50 ms lie within the search.
struct Arrival {
    double ladder_samples = 0;
    double file_samples = 0;
};
std::vector<Arrival> first_arrivals(SampleView x, const Timeline& timeline,
                                    const LadderRange& range = {});

// In a room that rings long, each silence still holds the previous tone's
// decay, and the direct sound (a fortieth of what arrives) hardly raises
// the energy at all; at the tone's own frequency it is the first thing
// there.  One onset's arrival so, from `before_s` before to `after_s` after
// where `timeline` puts a tone that follows a silence: the tone's power at
// its own frequency over one period of the ladder (4 ms, whose nulls fall
// on every other tone) first rises 15 dB above what lies there before it
// (and no lower than 60 dB below its steady power) and doubles its
// amplitude within a period; the direct sound's amplitude grows linearly
// over its first period, and the line through those two crossings meets
// zero at the arrival, to the sample.  None for an onset without such a
// rise.
std::vector<Arrival> tone_arrivals(SampleView x, const Timeline& timeline, const LadderRange& range,
                                   double before_s, double after_s);

// Whether at least half the arrivals, and three, lie within 0.5 ms of
// where `timeline` puts them.
bool arrivals_agree(const std::vector<Arrival>& arrivals, const Timeline& timeline);

// The start with `timeline`'s clock held, where the arrivals agree: moved
// by the median offset from `timeline` of the most arrivals that lie
// within 0.5 ms of one of them; none where those are fewer than half the
// arrivals, or than three.  Arrivals lost in a room's reverberation
// scatter by tens of milliseconds: they place no start.
std::optional<double> agreed_start_samples(const std::vector<Arrival>& arrivals,
                                           const Timeline& timeline);

// Where the tone before the silence schedule[silence] ends, within
// +-search_s of where `timeline` puts it: where the energy over the 2 ms
// before against the 2 ms after (each floored as in onset_rise_db) is
// highest, to the sample.  None where the search leaves the file.
std::optional<double> fall_samples(SampleView x, const Timeline& timeline, std::size_t silence,
                                   double search_s);

// The start and clock of the line through the arrivals, least squares,
// leaving out the worst while it lies more than 0.5 ms off and three
// remain: `timeline` itself with fewer than two.
Timeline arrival_timeline(const std::vector<Arrival>& arrivals, const Timeline& timeline);

// Whether the arrivals bear out a step in the timing of `shift_samples`
// between ladder samples `last_before` and `first_after`: one line, of
// whatever clock, holds more of them with the step than without it; where
// it holds as many either way, the median offset from `timeline` of the
// arrivals after it, less that of those before it, lies nearer the shift
// than nothing.  True where no arrival lies on one side or the other, and
// nothing tells.  The edges that found the step
// can be moved late by an echo in a silence; the direct sound's arrivals
// are not.
bool arrivals_show_step(const std::vector<Arrival>& arrivals, const Timeline& timeline,
                        double last_before, double first_after, double shift_samples);

// The start with `timeline`'s clock held: its start moved by the median of
// the arrivals' offsets from where it puts them.
double arrival_start_samples(const std::vector<Arrival>& arrivals, const Timeline& timeline);

// The highest frequency every one of `tones` (1..40) is a multiple of, in
// Hz: their phases alone repeat after one period of it.  250 Hz for the
// whole ladder, or for none; 500 Hz where a comb (an echo of exactly 50 ms
// at 48 kHz) has notched out every other tone.
double phase_period_hz(const std::vector<std::int16_t>& tones);

// The whole steps of one period of `period_hz` (in the ladder's time) to
// add to `timeline`'s start, already right modulo that period, so that its
// onsets rise most sharply: the alternatives within +-40 ms scored by
// onset_rise_db over one step's width either side; 0 when the best does
// not stand 3 dB above the current start's score.
int onset_steps(SampleView x, const Timeline& timeline, const LadderRange& range = {},
                double period_hz = ladder_period_hz);

// One of those steps in the file's samples.
double onset_step_samples(const Timeline& timeline, double period_hz = ladder_period_hz);

// How long the path rings: the median over the silences of the time from
// each silence's start until the energy in 2 ms blocks has fallen 20 dB
// below the steady energy of the tone before it, in seconds, over the
// silences after a tone within 40 dB of the loudest such tone (one that is
// not there never falls below itself).  A few
// milliseconds on a wire, an echo's delay, most of a room's RT60 / 3.
double ringing_s(SampleView x, const Timeline& timeline);
// The same across a step: the silences ending by ladder sample
// last_before where `before` puts them, those from first_after on where
// `after` does, none between (lost, or broken by the step).
double ringing_s(SampleView x, const Timeline& before, const Timeline& after, double last_before,
                 double first_after);

}  // namespace toneladder::measure
