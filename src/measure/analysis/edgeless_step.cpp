#include "measure/analysis/edgeless_step.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/portable_math.h"
#include "measure/analysis/dropouts.h"
#include "measure/analysis/splices.h"

namespace toneladder::measure {

namespace {

// A step smaller than this is no step: it is where a room's or an echo's
// edges and arrivals scatter.
constexpr double min_edgeless_shift_s = 0.001;

// The median of `values`, or none.
std::optional<double> median_of(std::vector<double> values)
{
    if (values.empty())
        return std::nullopt;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// How far the first group's onset (`outer`) or the median of the other
// groups' arrives from where `timeline` puts it: the path (a resampler's
// ringing, an echo) moves every group's alike.  Only under the fitted
// clock: in a room the edges' clock may be hundreds of ppm off, and the
// median of the later groups then lies whole milliseconds from the first
// group's, as samples missing there would.
std::optional<double> onset_offsets(const std::vector<Arrival>& arrivals, const Timeline& timeline,
                                    bool outer)
{
    std::vector<double> offsets;
    for (const Arrival& a : arrivals) {
        if ((a.ladder_samples == 0) == outer)
            offsets.push_back(a.file_samples - timeline.position_samples(a.ladder_samples));
    }
    return median_of(offsets);
}

// The first group's onset against the others', in file samples.
std::optional<double> arrival_offset(const std::vector<Arrival>& arrivals, const Timeline& timeline)
{
    const std::optional<double> first = onset_offsets(arrivals, timeline, true);
    const std::optional<double> others = onset_offsets(arrivals, timeline, false);
    if (!first || !others)
        return std::nullopt;
    return *first - *others;
}

// The falls of the groups before the last one that tell the path's own
// delay of a fall, each sought this far either way of where the timeline
// puts it: they have no step to find.
constexpr std::size_t reference_falls = 3;
constexpr double reference_fall_search_s = 0.010;
// The last group's fall is sought as far as the arrivals are.
constexpr double last_fall_search_s = 0.050;

// The last silence's offset less the median of the reference_falls
// silences' before it (a group, tones_per_group + 1 slots, apart), as
// offset(silence, is_last) gives each.
template <typename Offset>
std::optional<double> last_against_earlier(const Offset& offset)
{
    const std::optional<double> last = offset(schedule.size() - 1, true);
    if (!last)
        return std::nullopt;
    std::vector<double> others;
    for (std::size_t n = 1; n <= reference_falls; ++n) {
        const std::size_t silence = schedule.size() - 1 - n * (tones_per_group + 1);
        if (const std::optional<double> o = offset(silence, false))
            others.push_back(*o);
    }
    const std::optional<double> typical = median_of(others);
    if (!typical)
        return std::nullopt;
    return *last - *typical;
}

// The last group's fall against the groups' before it, in file samples.
std::optional<double> fall_offset(SampleView samples, const Timeline& timeline)
{
    return last_against_earlier([&](std::size_t silence, bool is_last) -> std::optional<double> {
        const std::optional<double> fall = fall_samples(
            samples, timeline, silence, is_last ? last_fall_search_s : reference_fall_search_s);
        if (!fall)
            return std::nullopt;
        return *fall - timeline.position_samples(schedule[silence].first_sample);
    });
}

// The energy edges place a fall to a few samples in a clean capture, but a
// tone near Nyquist beats through nulls and under noise its edge wanders
// by half a millisecond: a fit of the tone ending is sought this far either
// way of the edges' estimate.
constexpr double fitted_fall_search_s = 0.001;
// A sine near Nyquist is told from its neighbours' only over many of its
// beat's radians: the fit spans this much of the tone.
constexpr double fitted_fall_span_s = 0.001;

// The last group's fall against the groups' before it, in file samples, as
// fits of each tone ending place them, about `coarse` (fall_offset's).
std::optional<double> fitted_fall_offset(SampleView samples, const Timeline& timeline,
                                         double coarse)
{
    const double search = fitted_fall_search_s * timeline.rate_hz;
    return last_against_earlier([&](std::size_t silence, bool is_last) -> std::optional<double> {
        const double expected = timeline.position_samples(schedule[silence].first_sample);
        const std::optional<double> end = tone_end(samples, expected + (is_last ? coarse : 0),
                                                   search, fitted_fall_span_s * timeline.rate_hz,
                                                   timeline.omega_rad(schedule[silence - 1].tone));
        if (!end)
            return std::nullopt;
        return *end - expected;
    });
}

// A switch between tones lies this near where the timeline or the step
// puts it.
constexpr double switch_tolerance_s = 0.0005;
// 20 dB: how far below its group's loudest tone the outer one may lie.
constexpr double outer_level_fraction = 0.1;
// 40 dB: how far below it a tone's phase still counts.
constexpr double phase_level_fraction = 0.01;
// A tone's switch to the next is sought this far either way of where the
// timeline puts it: the longest stretch repeated or deleted and a margin.
constexpr double switch_search_s = 0.055;
// An outer tone's phase bears out its edge's step where it lies this near
// where that step moves it and this far from where it was: in a clean
// capture the edge holds to a sixth of a sample at 1250 Hz and to a
// fiftieth at 11 kHz, 0.06 rad at either.
constexpr double outer_phase_tolerance_rad = 0.15;
// The first group's edge is its onset's arrival, which a resampler's
// ringing moves by up to 0.1 ms (5 samples at 48 kHz): tone 1's phase bears
// it out within as much.
constexpr double first_arrival_error_s = 0.0001;

// A step sized by the phases of tones a low-pass fades, which it turns by
// up to 0.04 samples at 48 kHz, holds to this: within it of whole periods
// of the tone it lies in, the step leaves that tone one sine.
constexpr double faded_size_error_samples = 0.1;

// The switches a low-pass bends size a step to a sample: a split whose
// jump, within that, makes the step's size is its splice, the jump its size
// to a fraction of one.  Where the switches show the step in the tone, a
// split whose jump is the one the step's size makes places it though it
// gains less than a splice must alone: a few milliseconds repeated at the
// onset of a tone the low-pass fades leave a short piece that its ringing
// bends.  A split has to gain at least this much for that.
constexpr double faded_switch_error_samples = 1.5;
constexpr double min_placing_gain = 1;
// A piece beside a switch the low-pass rings through reads its level a few
// hundredths off (6 % for 3 ms repeated); a tone's fall into one the
// low-pass faded leaves a tenth of it or less.
constexpr double max_faded_level_change = 0.3;

// The step's size where `split` in the tone at omega_rad is the splice of a
// step the faded switches sized to `shift` samples (`resizable` where no
// tone's phase sized it), or none where it is not.
std::optional<double> faded_splice_shift(const SplitFit& split, double omega_rad, double shift,
                                         bool resizable)
{
    // Whole periods leave the tone one sine (see faded_size_error_samples).
    if (std::fabs(std::remainder(omega_rad * shift, 2 * pi)) <
        std::max(min_splice_jump_rad, omega_rad * faded_size_error_samples))
        return std::nullopt;
    // The later piece's phase less the earlier's is -omega times what was
    // added.
    const double off_rad = std::remainder(split.jump_rad + omega_rad * shift, 2 * pi);
    if (std::fabs(off_rad) < outer_phase_tolerance_rad &&
        (split_changes(split) || split.gain > min_placing_gain))
        return shift;
    const double sized = shift - off_rad / omega_rad;
    if (resizable && split_changes(split) && std::fabs(sized - shift) <= faded_switch_error_samples)
        return sized;
    return std::nullopt;
}

// Under noise 40 dB down the fall of tone 40 sizes a step to two samples,
// and at 22050 Hz no tone of the last group is far enough from Nyquist for
// its phase to count alone: the step's size is sought this far either way.
constexpr double near_nyquist_search_s = 0.00012;

// A step in the last group sized by the phases of the tones it moved and
// of the tone it lies in, that tone as the step moved it (the step at its
// onset) or as it was (at its end).
struct NearNyquistStep {
    double shift_samples = 0;    // to add to the fall's size
    std::optional<bool> at_end;  // none where whole periods of the tone leave both alike
};

// The two readings of the tone `own` (its phase against the timeline, the
// polarity taken out) with the phases of the tones the step moved (`later`,
// as evidence_of gives them, with it), each about the fall's
// `moved` samples and within search_samples of it: together the later
// tones' periods (2.05 and 2.00 samples for tones 39 and 40) agree again
// only 88 samples on.  None without a later tone.
std::optional<NearNyquistStep> near_nyquist_step(std::vector<PhaseEvidence> later,
                                                 PhaseEvidence own, double moved,
                                                 double polarity_rad, double search_samples)
{
    if (later.empty())
        return std::nullopt;
    const double as_was = portable::cos(own.phase_offset_rad);
    for (PhaseEvidence& e : later)
        e.phase_offset_rad += e.omega_rad * moved - polarity_rad;
    own.phase_offset_rad += own.omega_rad * moved;
    const auto count = static_cast<double>(later.size());
    const PhaseAlignment at_end = align_phases(later, search_samples, false);
    later.push_back(own);
    const PhaseAlignment at_onset = align_phases(later, search_samples, false);
    // Each reading's agreement, summed over the same tones.
    const double onset_sum = at_onset.coherence * (count + 1);
    const double end_sum = at_end.coherence * count + as_was;
    // A jump smaller than min_splice_jump_rad in the tone is none.
    const double least = 1 - portable::cos(min_splice_jump_rad);
    NearNyquistStep out;
    out.shift_samples = at_onset.shift_samples;
    if (onset_sum - end_sum > least) {
        out.at_end = false;
    } else if (end_sum - onset_sum > least) {
        // One later tone alone repeats every period: the fall's size stands.
        out.at_end = true;
        out.shift_samples = count > 1 ? at_end.shift_samples : 0;
    }
    return out;
}

}  // namespace

std::optional<EdgelessStep>
edgeless_step(SampleView samples, double rate, const std::vector<Arrival>& arrivals,
              const ToneFittings& tones, const std::array<Timeline, 2>& timelines,
              const std::array<ReferenceTone, tone_count>& reference, bool inverted)
{
    const Timeline& timeline = timelines[before_step];
    const double polarity_rad = inverted ? pi : 0;
    for (const bool first_group : {true, false}) {
        // The group's outer edge against where the timeline, which the
        // other tones placed, puts it: the tones the step moved lie that
        // far off (positive for samples added).
        // The group's outer tone must stand where the path leaves its edge
        // sharp: within 20 dB of its loudest tone, as the edges that place
        // the ladder must.
        const std::size_t group_first = first_group ? 0 : tone_count - tones_per_group;
        const std::size_t outer = first_group ? 0 : tone_count - 1;
        // (A splice may leave a tone's fit below its noise: its window's
        // power is what it holds.)
        const auto level = [&](std::size_t j) {
            const SineFit& f = tones[j].fit.sine;
            return tones[j].state == ToneState::measured || tones[j].state == ToneState::below_noise
                       ? std::sqrt(f.amplitude * f.amplitude + 2 * f.residual_rms * f.residual_rms)
                       : 0.0;
        };
        double loudest = 0;
        for (std::size_t j = group_first; j < group_first + tones_per_group; ++j)
            loudest = std::max(loudest, level(j));
        if (!(loudest > 0))
            continue;
        // The moved tones: from the step to the group's end in the last
        // group, from its start to the step in the first.  `moved` is how
        // far the moved side's edges lie from the timeline's.
        const double sign = first_group ? -1 : 1;
        const auto switch_at = [&](std::size_t j) {  // tone index j to j + 1
            const double expected = timeline.position_samples(tone_slot(j + 1).first_sample);
            return tone_switch(samples, rate, expected, switch_search_s * rate,
                               timeline.omega_rad(tone_slot(j).tone),
                               timeline.omega_rad(tone_slot(j + 1).tone))
                .value_or(expected);
        };
        std::optional<double> coarse;
        if (level(outer) >= outer_level_fraction * loudest) {
            if (first_group) {
                if (const std::optional<double> first = arrival_offset(arrivals, timeline))
                    coarse = -*first;
            } else {
                coarse = fall_offset(samples, timeline);
                if (coarse && std::fabs(*coarse) >= min_edgeless_shift_s * rate)
                    coarse = fitted_fall_offset(samples, timeline, *coarse).value_or(*coarse);
            }
        }
        // Where a low-pass took the outer tone the switch nearest the
        // outer edge stands in for it, but only a splice inside the group
        // may then show a step: that switch is the fall of a tone the
        // low-pass already bends.
        // A splice in a tone's window leaves its fit suspect (a tone far
        // down the low-pass holds its images, and is): only then is that
        // switch sought, since seeking it costs a pass over 0.2 s.
        const bool edge_faded = !coarse;
        if (edge_faded) {
            const std::array<bool, tone_count> suspect = suspects(tones);
            bool spliced_inside = false;
            for (std::size_t j = group_first; j < group_first + tones_per_group; ++j)
                spliced_inside =
                    spliced_inside || (suspect[j] && level(j) >= outer_level_fraction * loudest);
            if (!spliced_inside)
                continue;
            const std::size_t j = first_group ? group_first : group_first + tones_per_group - 2;
            const auto offset = [&](std::size_t i) {
                return switch_at(i) - timeline.position_samples(tone_slot(i + 1).first_sample);
            };
            const double outer_switch = offset(j);
            if (std::fabs(outer_switch) < min_edgeless_shift_s * rate)
                continue;
            // A room's build-up or an echo moves every group's switch
            // alike: the same switch in the groups further in tells how far.
            std::vector<double> others;
            for (std::size_t n = 1; n <= reference_falls; ++n)
                others.push_back(
                    offset(first_group ? j + n * tones_per_group : j - n * tones_per_group));
            coarse = sign * (outer_switch - median_of(others).value_or(0));
        }
        if (std::fabs(*coarse) < min_edgeless_shift_s * rate)
            continue;
        double moved = sign * *coarse;
        // Each switch inside the group lies where the timeline puts it or
        // moved with the outer edge; `clear` where each does to within
        // switch_tolerance_s and the moved ones are on the outer side (a
        // room's tail, an echo scatter them).
        std::array<bool, tones_per_group - 1> switched{};
        std::array<double, tones_per_group - 1> switch_offsets{};
        bool clear = true;
        for (std::size_t i = 0; i + 1 < tones_per_group; ++i) {
            const std::size_t j = group_first + i;
            const double expected = timeline.position_samples(tone_slot(j + 1).first_sample);
            const double d = switch_at(j) - expected;
            switch_offsets[i] = d;
            switched[i] = std::fabs(d - moved) < std::fabs(moved) / 2;
            clear = clear && (std::fabs(d - moved) < switch_tolerance_s * rate ||
                              std::fabs(d) < switch_tolerance_s * rate);
            if (i > 0 &&
                (first_group ? switched[i] && !switched[i - 1] : !switched[i] && switched[i - 1]))
                clear = false;
        }
        // A low-pass that took the outer tone bends the switches between
        // the tones it fades: they lag by more than those of the groups
        // further in, and by as much whether the step moved them or not.
        // The group's innermost switch, where the step left it (a splice
        // next to it scatters it), tells that lag; the moved switches, less
        // it, size the step.
        if (edge_faded) {
            const std::size_t inner = first_group ? tones_per_group - 2 : 0;
            std::vector<double> moved_switches;
            for (std::size_t i = 0; i + 1 < tones_per_group; ++i) {
                if (switched[i])
                    moved_switches.push_back(switch_offsets[i]);
            }
            if (const std::optional<double> lagged = median_of(moved_switches);
                lagged && std::fabs(switch_offsets[inner]) < switch_tolerance_s * rate) {
                coarse = sign * (*lagged - switch_offsets[inner]);
                moved = sign * *coarse;
            }
        }
        // The tone the step lies in: its one edge moved, the other not.
        std::size_t k = first_group ? 0 : tone_count - 1;
        bool switch_moved_inside = false;
        for (std::size_t i = 0; i + 1 < tones_per_group; ++i) {
            if (!switched[i])
                continue;
            switch_moved_inside = true;
            if (first_group)
                k = group_first + i + 1;
            if (!first_group) {
                k = group_first + i;
                break;
            }
        }
        const Slot& slot = tone_slot(k);
        const double omega = timeline.omega_rad(slot.tone);
        const double onset = k == group_first ? timeline.position_samples(slot.first_sample) +
                                                    (first_group ? moved : 0)
                                              : switch_at(k - 1);
        double end = k + 1 == group_first + tones_per_group
                         ? timeline.position_samples(slot.first_sample + block_samples) +
                               (first_group ? 0 : moved)
                         : switch_at(k);
        std::optional<SplitFit> split = best_split(samples, rate, onset, end, omega);
        // A stretch repeated at the end of a tone before one the low-pass
        // faded puts its splice twice its length before the switch into
        // that tone, and the switch, too faint on its far side to be told
        // from the splice, reads there: as samples missing.  Where the tone
        // goes on past it at its level, with the jump a repeat of that
        // length makes, it is one.
        if (edge_faded && !first_group && k + 1 < group_first + tones_per_group && moved < 0) {
            const std::optional<SplitFit> repeat =
                best_split(samples, rate, onset, end - 2 * moved, omega);
            const double repeated = timeline.position_samples(tone_slot(k + 1).first_sample) -
                                    (repeat ? repeat->at : 0);
            const std::optional<double> sized =
                repeat && std::fabs(repeat->at - end) < switch_tolerance_s * rate &&
                        std::fabs(repeat->level_ratio - 1) < max_faded_level_change
                    ? faded_splice_shift(*repeat, omega, repeated, true)
                    : std::nullopt;
            if (sized) {
                end -= 2 * moved;
                split = repeat;
                coarse = *sized;
                moved = *sized;
            }
        }
        const bool spliced = split && is_splice(*split);
        // A gap of zeros inside the group can move its outer edge, not the
        // tones: it is a dropout of its own.  Missing samples leave zeros
        // where the timeline has the group's outer edge, and none inside.
        const double edge = first_group
                                ? timeline.position_samples(0) - *coarse
                                : timeline.position_samples(schedule.back().first_sample) + *coarse;
        // Where the step moved the switch out of the tone it lies in early,
        // the tone after it, faded by the low-pass, reads as a gap in that
        // tone's slot past the switch: only zeros there are one.
        const bool switch_out_faded =
            edge_faded && !first_group && k + 1 < group_first + tones_per_group;
        bool gapped = false;
        for (std::size_t j = group_first; j < group_first + tones_per_group; ++j) {
            const Slot& s = tone_slot(j);
            for (const double gap :
                 find_glitches(samples, rate, timeline.position_samples(s.first_sample),
                               timeline.position_samples(s.first_sample + block_samples),
                               timeline.omega_rad(s.tone), tones[j].fit.sine.amplitude)
                     .onsets) {
                if (switch_out_faded && j == k && gap >= end - switch_tolerance_s * rate &&
                    !zeros_at(samples, rate, gap))
                    continue;
                gapped = gapped || (first_group ? gap > edge + min_edgeless_shift_s * rate
                                                : gap < edge - min_edgeless_shift_s * rate);
            }
        }
        if (gapped)
            continue;
        // Phases near Nyquist, where a tone's samples beat, hold least well:
        // only the usable tones' count.
        // and so do those a low-pass left far down, which beat with their
        // images.
        const auto usable = [&](std::size_t j) {
            return tone_usable(tone_slot(j).tone, rate) &&
                   level(j) >= phase_level_fraction * loudest;
        };
        const auto moved_tone = [&](std::size_t j) {
            return (first_group ? j < k : j > k) && usable(j);
        };
        std::vector<PhaseEvidence> evidence = evidence_of(tones, timeline, reference, moved_tone);
        std::vector<std::int16_t> evidence_tones;
        for (std::size_t j = 0; j < tones.size(); ++j) {
            if (tones[j].present && moved_tone(j))
                evidence_tones.push_back(tone_slot(j).tone);
        }
        for (PhaseEvidence& e : evidence)
            e.phase_offset_rad -= polarity_rad;
        if (spliced && usable(k)) {
            // The later piece's phase less the earlier's is -omega times
            // what was added; the moved side's offset is -omega moved.
            evidence.push_back({omega, first_group ? -split->jump_rad : split->jump_rad, 1.0});
            evidence_tones.push_back(slot.tone);
        }
        // The tone's phase against the timeline: as the step moved it, or
        // as it was.
        const double offset =
            onset_offset_rad(tones[k], timeline, slot, reference[k]) - polarity_rad;
        const auto moved_rad = [&](double by) { return -omega * sign * by; };
        const auto off_by_rad = [&](double phase) {
            return std::fabs(std::remainder(offset - phase, 2 * pi));
        };
        // An outer edge alone is no step: a tone beating with its alias
        // moves its fall.  A splice, or a switch between tones inside the
        // group moved as far, must bear it out; or, where the step lies at
        // the outer tone's inner edge, that tone's own phase moved as far.
        // (Samples cut at its outer edge leave what a late start, or zeros
        // where the ladder ends, leave: nothing tells them.)
        const bool outer_alone =
            k == outer && !spliced && !switch_moved_inside && clear && !edge_faded;
        const double outer_tolerance_rad =
            first_group ? std::max(outer_phase_tolerance_rad, omega * first_arrival_error_s * rate)
                        : outer_phase_tolerance_rad;
        // Whole periods leave the phase as it was: only a tone made longer
        // than the ladder's shows them.
        const bool whole_periods =
            std::fabs(std::remainder(moved_rad(*coarse), 2 * pi)) < outer_tolerance_rad;
        const bool outer_moved =
            outer_alone && off_by_rad(moved_rad(*coarse)) < outer_tolerance_rad &&
            (off_by_rad(0) >= outer_tolerance_rad || (whole_periods && *coarse > 0));
        if (!spliced && !(clear && switch_moved_inside) && !outer_moved)
            continue;
        double shift = *coarse;
        if (outer_moved) {
            // The edge sizes the step to a fraction of a sample; the tone's
            // phase, within that, to the sample's fraction.
            shift -= std::remainder(offset - moved_rad(*coarse), 2 * pi) / (omega * sign);
        } else if (!evidence.empty()) {
            // Together the phases fix the shift modulo the period of the
            // tones' common frequency: the search spans it about the coarse
            // shift.
            for (PhaseEvidence& e : evidence)
                e.phase_offset_rad += e.omega_rad * moved;
            // A switch places the step to a sample or two, within half
            // a period of the group's lowest tone: the phases then pick
            // the one shift there.
            const double half_period =
                edge_faded ? rate /
                                 frequency(*std::min_element(evidence_tones.begin(),
                                                             evidence_tones.end())) /
                                 2
                           : rate / phase_period_hz(evidence_tones) / 2;
            shift = *coarse + sign * align_phases(evidence, half_period, false).shift_samples;
        }
        EdgelessStep step{k, spliced ? split->at : onset, shift, true};
        // No tone the step moved in the last group counts alone: the
        // fall's size is then checked against their phases together.
        const std::optional<NearNyquistStep> near_nyquist =
            !spliced && !first_group && !edge_faded && !outer_moved && evidence.empty()
                ? near_nyquist_step(
                      evidence_of(tones, timeline, reference,
                                  [&](std::size_t j) {
                                      return j > k && level(j) >= phase_level_fraction * loudest;
                                  }),
                      {omega, offset, 1.0}, moved, polarity_rad, near_nyquist_search_s * rate)
                : std::nullopt;
        if (near_nyquist) {
            step.shift_samples = *coarse + near_nyquist->shift_samples;
            step.placed = near_nyquist->at_end.has_value();
            step.at = near_nyquist->at_end.value_or(false) ? end : onset;
        } else if (const std::optional<double> sized =
                       !spliced && split && edge_faded && clear && switch_moved_inside
                           ? faded_splice_shift(*split, omega, shift, evidence.empty())
                           : std::nullopt) {
            // A piece next to a switch the low-pass rings through reads its
            // level off, so its split passes for no splice; where the
            // switches moved, the split that bears out their step is the
            // splice.
            step.at = split->at;
            step.shift_samples = *sized;
        } else if (!spliced) {
            // Which of the two the tone's phase is nearer, unless the step
            // moves it by whole periods and neither can be told.
            const bool as_moved = off_by_rad(moved_rad(shift)) < off_by_rad(0);
            const double least_rad =
                edge_faded ? std::max(min_splice_jump_rad, omega * faded_size_error_samples)
                           : min_splice_jump_rad;
            step.placed = std::fabs(std::remainder(moved_rad(shift), 2 * pi)) >= least_rad;
            // The tone moved with the last group's later tones (or stayed
            // with the first group's): the step is at its onset.
            const bool at_end = step.placed && as_moved == first_group;
            step.at = at_end ? end : onset;
        }
        return step;
    }
    return std::nullopt;
}

void apply_edgeless_step(SampleView samples, const EdgelessStep& step, ToneFittings& tones,
                         std::array<Timeline, 2>& timelines)
{
    if (step.tone < tones_per_group)
        timelines[before_step].start_samples -= step.shift_samples;
    else
        timelines[after_step].start_samples += step.shift_samples;
    for (std::size_t j = 0; j < tones.size(); ++j) {
        tones[j].side = j > step.tone ? after_step : before_step;
        tones[j].broken = j == step.tone;
        const bool moved = step.tone < tones_per_group ? j < step.tone : j > step.tone;
        if (moved)
            fit_one(samples, timelines[tones[j].side], tone_slot(j), tones[j]);
    }
}

}  // namespace toneladder::measure
