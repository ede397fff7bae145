// The ladder's tones fitted where a timeline puts them, and judged there
// or missing.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "measure/analysis/fit.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/measurement.h"
#include "measure/analysis/reference.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// Before a step in the timing (samples missing) one timeline holds, after
// it the same shifted.
enum Side : std::size_t { before_step = 0, after_step = 1 };

struct ToneFitting {
    ToneFit fit;
    bool present = false;
    ToneState state = ToneState::not_captured;  // as it will be reported
    double relative = 0;                        // fitted frequency / nominal - 1
    double weight = 0;                          // of its relative frequency in the clock
    Side side = before_step;
    bool broken = false;  // the tone the samples went missing from
};
using ToneFittings = std::array<ToneFitting, tone_count>;

// Fits one tone where `timeline` puts it, and judges whether it is there:
// below Nyquist, converged near its nominal frequency, and standing
// min_tone_above_noise_db above the noise of its window or of most of it.
void fit_one(SampleView samples, const Timeline& timeline, const Slot& slot, ToneFitting& t);

// fit_one in two parts, for the tones after it to be fitted while its
// harmonics are: fit_one_ahead fits the fundamental and judges the tone
// where the fundamental alone is sure of the judgement; it returns true
// where the harmonics are then still to fit, by finish_ahead, which gives
// `t` as fit_one would and returns whether it judged the tone as
// fit_one_ahead said (if not, what was fitted after it under that
// judgement is to be fitted again).
bool fit_one_ahead(SampleView samples, const Timeline& timeline, const Slot& slot, ToneFitting& t,
                   FundamentalFit& fundamental);
bool finish_ahead(SampleView samples, const Timeline& timeline, const Slot& slot,
                  const FundamentalFit& fundamental, ToneFitting& t);

// The same judgement on a fit over `window` alone (file samples): a tone
// measured on its clean part, clear of a dropout.
void refit_on(SampleView samples, const Timeline& timeline, const Slot& slot, const Span& window,
              ToneFitting& t);

// A tone found there refused where what its fit leaves of its window,
// harmonics and all, holds more than max_rest_over_tone_db more power than
// it: the window holds something else, and the tone is a trace in it (a
// codec's transients around a tone at -128 dBFS once left its window's SNR
// at -22 dB, most of its parts quiet, and it passed on those).  Applied to
// the tones as measured, each under its own side's timeline: while a step
// is placed, a window may straddle a neighbouring tone.
void refuse_outweighed(ToneFitting& t);

// A tone `fit_one` or `refit_on` found below the noise of its window, judged
// again against the capture's floor: where its fit converged near its
// nominal frequency, it is fitted again over the same window at the
// timeline's frequency for it, and measured from that fit where the
// amplitude stands min_tone_above_floor_db above `floor_dbfs` (the noise of
// the silences of a capture that rings, by the sine convention).  In a room the window also
// holds the earlier tones' reverberation and the tone's own build-up, which
// turns its phase through the window: truly in the capture, so counted in
// its THD+N, but no reason to call it absent; and a fit free in frequency
// follows that turn where the clock's frequency reads the mean response the
// window saw.  It is no evidence for the clock or the phases (weight 0).
void admit_above_floor(SampleView samples, const Timeline& timeline, const Slot& slot,
                       double floor_dbfs, ToneFitting& t);

// The fitted amplitude of the tone at index k, or where it was not measured (the tone the
// samples went missing from fits badly) the nearest measured tone's.
double level_near(const std::array<ToneFitting, tone_count>& tones, std::size_t k);

// The tone's onset phase against the reference's, radians.
double onset_offset_rad(const ToneFitting& t, const Timeline& timeline, const Slot& slot,
                        const ReferenceTone& reference);

// Phase evidence of the measured tones `take(k)` accepts, under `timeline`.
template <typename Take>
std::vector<PhaseEvidence>
evidence_of(const std::array<ToneFitting, tone_count>& tones, const Timeline& timeline,
            const std::array<ReferenceTone, tone_count>& reference, Take take)
{
    std::vector<PhaseEvidence> evidence;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        if (tones[k].present && take(k)) {
            const Slot& slot = tone_slot(k);
            evidence.push_back({timeline.omega_rad(slot.tone),
                                onset_offset_rad(tones[k], timeline, slot, reference[k]), 1.0});
        }
    }
    return evidence;
}

// The tones and, around a step, which of them lie between the edges that
// bound it.
struct FittedTones {
    ToneFittings tones{};
    std::array<bool, tone_count> unsure{};
};

// Tones in rising order, each started at the clock the tones before it
// agree on: the edges' clock is good to tens of ppm, a fitted tone's to a
// small fraction of one.  Tones between the edges around a step are first
// fitted where the earlier timeline puts them.  The clock after a tone
// needs only its fundamental where that alone is sure the tone is there:
// the fundamentals are fitted in order, then the harmonics still due as
// independent jobs on the threads `run` gives; where one then judges its
// tone otherwise, the tones after it are fitted again in turn.
FittedTones fit_rising(SampleView samples, const Located& located,
                       const std::array<Timeline, 2>& timelines, const RunJobs& run);

}  // namespace toneladder::measure
