// The start's proposers after the edges: each side aligned by its tones' phases
// (or a room's arrivals), the period among those the score ties chosen by the onsets.
#include "measure/analysis/alignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "measure/analysis/decibels.h"
#include "measure/analysis/hypothesis.h"
#include "measure/analysis/onset.h"
#include "measure/analysis/polarity.h"

namespace toneladder::measure {

namespace {

// Phases that agree less than this (a room's: its diffuse tail gives every
// tone a phase of its own) say nothing of the start; an echo as loud as 0.8
// of the direct sound leaves them above 0.7.
constexpr double min_phase_coherence = 0.6;
// A pure delay's phases (a wire's, a codec's, a resampler's) agree better
// than this; a path that leads by frequency (a high-pass) agrees less, and
// its phases are read as a minimum-phase path's where that explains them
// better.
constexpr double min_delay_coherence = 0.99;

// A minimum-phase reading is taken over a pure delay's where it explains
// the phases better: where they agree as a pure delay's, only where it
// leaves this many times less of them unexplained (a low-pass's lag is all
// but linear in frequency well below its corner); where they agree less than
// a room's, only where they agree as well as a pure delay's would (a steep
// low-pass turns the phases by turns across its fall).
constexpr double delay_margin = 4;

// Where the phases agree less than a pure delay's, the polarity is theirs
// only where the other polarity's best start explains them by this much
// less: Opus at 6 kbit/s agrees to 0.645 inverted and 0.633 normal (its
// truth); a low-pass or a silent step leads by 0.11 or more.
constexpr double min_polarity_lead = 0.05;

bool explains_better(const PhaseAlignment& leading, const PhaseAlignment& delay)
{
    if (delay.coherence >= min_delay_coherence)
        return delay_margin * (1 - leading.coherence) < 1 - delay.coherence;
    if (delay.coherence < min_phase_coherence)
        return leading.coherence >= min_delay_coherence;
    return leading.coherence > delay.coherence;
}

// Each tone's gain where evidence_of takes its phase, in the same order.
template <typename Take>
std::vector<GainAt> gains_of(const ToneFittings& tones, const Timeline& timeline,
                             const std::array<ReferenceTone, tone_count>& reference, Take take)
{
    std::vector<GainAt> gains;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        if (tones[k].present && take(k))
            gains.push_back({timeline.omega_rad(tone_slot(k).tone),
                             db(tones[k].fit.sine.amplitude / reference[k].amplitude)});
    }
    return gains;
}

// The periods either way of the onsets' choice that the tie is sought
// among: as far as their rise sought the start.
constexpr double period_tie_search_s = 0.040;
// Starts a period apart move the measuring windows by a few milliseconds
// inside their 20 ms guards: the score tells them apart only where it
// differs by more than this part of the capture's energy (a start that
// moves the windows past a tone's edge, a path ringing into them).
constexpr double period_tie_fraction = 0.01;
// The onsets break such a tie where the alternative gains this much more
// of its tones' level than the start the onsets' rise chose: Opus at
// 6 kbit/s gains 0.02 of it a period early, where its frame's smear
// begins, and 0.34 where the tone does; an echo or a low-pass never more
// than a few hundredths at an alternative.
constexpr double level_gain_margin = 0.2;
// Where the phases agree as a pure delay's, the onsets' rise is taken unless
// its onsets gain less than this part of their tones' level: nothing begins
// there (Opus at 12 kbit/s in low-delay mode gains 0.03 a period early,
// where its frame's smear begins, and 0.9 where the tones do).  A direct
// sound followed by an echo gains more (0.31 before one of 0.8 of its
// level: the echo's arrival, whole periods later, then gains the rest).
constexpr double least_onset_gain = 0.1;

// The start among `timeline`'s and those whole periods (`period_samples`)
// either side: where the phases do not agree as a pure delay's (a low-rate
// codec scatters them), or where `timeline`'s onsets gain next to none of
// their tones' level (least_onset_gain), they say nothing of the period, the
// score (which fits each tone's phase freely) ties those whose windows stay
// inside the tones, and the one whose onsets gain most of the tones' level,
// by level_gain_margin over `timeline`'s, is taken.  Only the onsets of the
// tones whose phases the alignment read (`carried`) count.
double period_tie_break(SampleView samples, const Timeline& timeline, double period_samples,
                        const LadderRange& range, const std::array<bool, tone_count>& carried,
                        bool phases_agree)
{
    const double window_s = period_samples / timeline.rate_hz;
    const auto periods =
        static_cast<int>(std::floor(period_tie_search_s * timeline.rate_hz / period_samples + 0.5));
    const double own_gain = onset_level_gain(samples, timeline, window_s, range, carried);
    if (phases_agree && !(own_gain < least_onset_gain))
        return timeline.start_samples;
    const double least_gain = own_gain + level_gain_margin;
    // The alternatives that gain enough, most first: the score (a pass
    // over the capture) is asked of those alone, until one ties.
    std::vector<std::pair<double, Timeline>> gaining;
    for (int k = -periods; k <= periods; ++k) {
        Timeline t = timeline;
        t.start_samples += k * period_samples;
        const double gain = k == 0 ? 0 : onset_level_gain(samples, t, window_s, range, carried);
        if (gain > least_gain)
            gaining.emplace_back(gain, t);
    }
    std::stable_sort(gaining.begin(), gaining.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::optional<double> own_value;
    for (const auto& [gain, t] : gaining) {
        if (!own_value)
            own_value = explained_by(samples, Hypothesis{timeline, {}}).value;
        if (std::fabs(explained_by(samples, Hypothesis{t, {}}).value - *own_value) <=
            period_tie_fraction)
            return t.start_samples;
    }
    return timeline.start_samples;
}

}  // namespace

Alignment align_sides(SampleView samples, const TimingStep& step, const FittedTones& fitted,
                      const std::array<ReferenceTone, tone_count>& reference, double rate,
                      double rings_s, std::array<Timeline, 2>& timelines)
{
    const ToneFittings& tones = fitted.tones;
    std::array<PhaseAlignment, 2> aligned{};
    std::array<std::size_t, 2> evidence_count{};
    std::array<double, 2> periods_hz{};
    std::array<std::vector<PhaseEvidence>, 2> evidence_on{};
    std::array<double, 2> search_samples{};
    std::array<std::array<bool, tone_count>, 2> carried{};
    // How much better the phases agree with the polarity taken than with
    // the other's best start.
    std::array<double, 2> polarity_lead{};
    for (const Side side : {before_step, after_step}) {
        const auto on_side = [&](std::size_t k) {
            return !fitted.unsure[k] && tones[k].side == side;
        };
        std::vector<std::int16_t> evidence_tones;
        for (std::size_t k = 0; k < tones.size(); ++k) {
            if (tones[k].present && on_side(k)) {
                evidence_tones.push_back(tone_slot(k).tone);
                carried[side][k] = true;
            }
        }
        periods_hz[side] = phase_period_hz(evidence_tones);
        const std::vector<PhaseEvidence>& evidence = evidence_on[side] =
            evidence_of(tones, timelines[side], reference, on_side);
        // Phases repeat every period of the tones' common frequency: beyond
        // half of it either way every alternative is as good, and the
        // onsets choose among them below.
        search_samples[side] = std::min(phase_search_s, 0.5 / periods_hz[side]) * rate;
        aligned[side] = align_phases(evidence, search_samples[side]);
        evidence_count[side] = evidence.size();
        const std::vector<GainAt> gains = gains_of(tones, timelines[side], reference, on_side);
        if (aligned[side].coherence < min_delay_coherence || falls_as_minimum_phase(gains)) {
            const PhaseAlignment leading =
                minimum_phase_alignment(evidence, gains, search_samples[side]);
            if (explains_better(leading, aligned[side])) {
                aligned[side] = leading;
                polarity_lead[side] = leading.coherence -
                                      minimum_phase_alignment(evidence, gains, search_samples[side],
                                                              !leading.inverted)
                                          .coherence;
                continue;
            }
        }
        polarity_lead[side] =
            aligned[side].coherence -
            align_phases(evidence, search_samples[side], !aligned[side].inverted).coherence;
    }
    // A side with fewer tones (one tone alone cannot tell half its period
    // from an inversion) takes its polarity from the other.
    if (evidence_count[before_step] > 0 && evidence_count[after_step] > 0 &&
        aligned[before_step].inverted != aligned[after_step].inverted &&
        evidence_count[before_step] != evidence_count[after_step]) {
        const Side weaker =
            evidence_count[before_step] < evidence_count[after_step] ? before_step : after_step;
        const Side stronger = weaker == before_step ? after_step : before_step;
        aligned[weaker] =
            align_phases(evidence_on[weaker], search_samples[weaker], aligned[stronger].inverted);
    }
    if (evidence_count[before_step] == 0) {
        aligned[before_step] = aligned[after_step];
        periods_hz[before_step] = periods_hz[after_step];
    }
    if (evidence_count[after_step] == 0) {
        aligned[after_step] = aligned[before_step];
        periods_hz[after_step] = periods_hz[before_step];
    }
    for (const Side side : {before_step, after_step})
        timelines[side].start_samples += aligned[side].shift_samples;
    Alignment out;
    // The phases repeat every period of the tones' common frequency (4 ms
    // for the whole ladder): the onsets' first rise picks which.
    const std::array<LadderRange, 2> sides{
        LadderRange{0, step.present ? step.last_before_ladder : sample_count},
        LadderRange{step.present ? step.first_after_ladder : sample_count, sample_count}};
    for (const Side side : {before_step, after_step}) {
        // In a room every tone's phase is the room's: the start is then the
        // direct sound's arrival alone.
        const Timeline before = timelines[side];
        const bool room = aligned[side].coherence < min_phase_coherence;
        std::vector<Arrival> arrivals;
        if (room) {
            arrivals = first_arrivals(samples, before, sides[side]);
            timelines[side].start_samples = arrival_start_samples(arrivals, before);
        } else {
            const double period_samples = onset_step_samples(timelines[side], periods_hz[side]);
            timelines[side].start_samples +=
                onset_steps(samples, timelines[side], sides[side], periods_hz[side]) *
                period_samples;
            // A side without tones of its own reads the other's.
            Side own = side;
            if (evidence_count[side] == 0)
                own = side == before_step ? after_step : before_step;
            timelines[side].start_samples =
                period_tie_break(samples, timelines[side], period_samples, sides[side],
                                 carried[own], aligned[side].coherence >= min_delay_coherence);
            if (rings_s >= room_ringing_s)
                arrivals = first_arrivals(samples, timelines[side], sides[side]);
        }
        if (arrivals.empty() || arrivals_agree(arrivals, timelines[side]))
            continue;
        // A room ringing long fills each silence with the tone before it,
        // and its build-up moves the edges late by more than the energies'
        // search reaches: each onset is sought again at its own tone's
        // frequency, as far back as that.
        const std::optional<double> start = agreed_start_samples(
            tone_arrivals(samples, before, sides[side], room_search_before_s, room_search_after_s),
            before);
        out.unplaced = out.unplaced || !start;
        timelines[side].start_samples = start.value_or(before.start_samples);
        out.moved_s = std::max(
            out.moved_s, std::fabs(timelines[side].start_samples - before.start_samples) / rate);
    }
    out.step_borne_out = !step.present || evidence_count[before_step] == 0 ||
                         evidence_count[after_step] == 0 ||
                         aligned[before_step].coherence < min_delay_coherence ||
                         aligned[after_step].coherence >= min_delay_coherence;
    const Side deciding =
        evidence_count[before_step] >= evidence_count[after_step] ? before_step : after_step;
    out.inverted = aligned[deciding].inverted;
    out.polarity_resolved = aligned[deciding].coherence >= min_delay_coherence ||
                            polarity_lead[deciding] >= min_polarity_lead;
    out.borrowed = evidence_count[before_step] == 0;
    return out;
}

}  // namespace toneladder::measure
