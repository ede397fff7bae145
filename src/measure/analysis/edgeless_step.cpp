// A proposer of a step: in the first or last group, where the edges lack two
// on a side to show it; each stage proposes or refines its size and place.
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

// One of the outer groups of four tones as the timeline the other tones
// placed sees it: the tones the step moved lie from the step to the group's
// end in the last group, from its start to the step in the first.
struct OuterGroup {
    SampleView samples;
    double rate = 0;
    const ToneFittings& tones;
    const Timeline& timeline;
    bool first = true;  // the first group, else the last
    std::size_t group_first = 0;
    std::size_t outer = 0;  // its tone at the ladder's edge
    double sign = 1;        // -1 in the first group: its moved side is before the step
    double loudest = 0;

    OuterGroup(SampleView x, double rate_hz, const ToneFittings& fitted, const Timeline& t,
               bool first_group)
        : samples(x), rate(rate_hz), tones(fitted), timeline(t), first(first_group),
          group_first(first_group ? 0 : tone_count - tones_per_group),
          outer(first_group ? 0 : tone_count - 1), sign(first_group ? -1 : 1)
    {
        for (std::size_t j = group_first; j < group_first + tones_per_group; ++j)
            loudest = std::max(loudest, level(j));
    }

    std::size_t group_end() const { return group_first + tones_per_group; }

    // Tone j's level: its window's power where a splice left its fit below
    // its noise, 0 where it was not measured.
    double level(std::size_t j) const
    {
        const SineFit& f = tones[j].fit.sine;
        return tones[j].state == ToneState::measured || tones[j].state == ToneState::below_noise
                   ? std::sqrt(f.amplitude * f.amplitude + 2 * f.residual_rms * f.residual_rms)
                   : 0.0;
    }

    // Where tone index j switches to j + 1, or where the timeline puts it.
    double switch_at(std::size_t j) const
    {
        const double expected = timeline.position_samples(tone_slot(j + 1).first_sample);
        return tone_switch(samples, rate, expected, switch_search_s * rate,
                           timeline.omega_rad(tone_slot(j).tone),
                           timeline.omega_rad(tone_slot(j + 1).tone))
            .value_or(expected);
    }

    double switch_offset(std::size_t j) const
    {
        return switch_at(j) - timeline.position_samples(tone_slot(j + 1).first_sample);
    }
};

// The step's first proposal: its rough size (samples, positive for samples
// added) from the group's outer edge against where the timeline puts it, or
// where a low-pass took the outer tone, from the switch nearest that edge.
struct RoughStep {
    double coarse = 0;
    double moved = 0;  // how far the moved side's edges lie from the timeline's
    bool edge_faded = false;
};

// The outer edge sizes the step where the outer tone stands within 20 dB of
// the group's loudest, as the edges that place the ladder must.
std::optional<double> edge_size(const OuterGroup& g, const std::vector<Arrival>& arrivals)
{
    if (g.level(g.outer) < outer_level_fraction * g.loudest)
        return std::nullopt;
    if (g.first) {
        if (const std::optional<double> first = arrival_offset(arrivals, g.timeline))
            return -*first;
        return std::nullopt;
    }
    std::optional<double> coarse = fall_offset(g.samples, g.timeline);
    if (coarse && std::fabs(*coarse) >= min_edgeless_shift_s * g.rate)
        coarse = fitted_fall_offset(g.samples, g.timeline, *coarse).value_or(*coarse);
    return coarse;
}

// Where a low-pass took the outer tone the switch nearest the outer edge
// stands in for it, but only a splice inside the group may then show a
// step: that switch is the fall of a tone the low-pass already bends.  A
// splice in a tone's window leaves its fit suspect (a tone far down the
// low-pass holds its images, and is): only then is that switch sought,
// since seeking it costs a pass over 0.2 s.
std::optional<double> faded_edge_size(const OuterGroup& g)
{
    const std::array<bool, tone_count> suspect = suspects(g.tones);
    bool spliced_inside = false;
    for (std::size_t j = g.group_first; j < g.group_end(); ++j)
        spliced_inside =
            spliced_inside || (suspect[j] && g.level(j) >= outer_level_fraction * g.loudest);
    if (!spliced_inside)
        return std::nullopt;
    const std::size_t j = g.first ? g.group_first : g.group_end() - 2;
    const double outer_switch = g.switch_offset(j);
    if (std::fabs(outer_switch) < min_edgeless_shift_s * g.rate)
        return std::nullopt;
    // A room's build-up or an echo moves every group's switch alike: the
    // same switch in the groups further in tells how far.
    std::vector<double> others;
    for (std::size_t n = 1; n <= reference_falls; ++n)
        others.push_back(
            g.switch_offset(g.first ? j + n * tones_per_group : j - n * tones_per_group));
    return g.sign * (outer_switch - median_of(others).value_or(0));
}

std::optional<RoughStep> rough_step(const OuterGroup& g, const std::vector<Arrival>& arrivals)
{
    RoughStep out;
    std::optional<double> coarse = edge_size(g, arrivals);
    out.edge_faded = !coarse;
    if (out.edge_faded)
        coarse = faded_edge_size(g);
    if (!coarse || std::fabs(*coarse) < min_edgeless_shift_s * g.rate)
        return std::nullopt;
    out.coarse = *coarse;
    out.moved = g.sign * out.coarse;
    return out;
}

// Each switch inside the group: where the timeline puts it or moved with
// the outer edge.  `clear` where each does to within switch_tolerance_s and
// the moved ones are on the outer side (a room's tail, an echo scatter
// them).
struct Switches {
    std::array<bool, tones_per_group - 1> switched{};
    std::array<double, tones_per_group - 1> offsets{};
    bool clear = true;
};

Switches switches_of(const OuterGroup& g, double moved)
{
    Switches out;
    for (std::size_t i = 0; i + 1 < tones_per_group; ++i) {
        const double d = g.switch_offset(g.group_first + i);
        out.offsets[i] = d;
        out.switched[i] = std::fabs(d - moved) < std::fabs(moved) / 2;
        out.clear = out.clear && (std::fabs(d - moved) < switch_tolerance_s * g.rate ||
                                  std::fabs(d) < switch_tolerance_s * g.rate);
        if (i > 0 && (g.first ? out.switched[i] && !out.switched[i - 1]
                              : !out.switched[i] && out.switched[i - 1]))
            out.clear = false;
    }
    return out;
}

// A low-pass that took the outer tone bends the switches between the tones
// it fades: they lag by more than those of the groups further in, and by as
// much whether the step moved them or not.  The group's innermost switch,
// where the step left it (a splice next to it scatters it), tells that lag;
// the moved switches, less it, size the step.
void resize_by_faded_switches(const OuterGroup& g, const Switches& sw, RoughStep& rough)
{
    const std::size_t inner = g.first ? tones_per_group - 2 : 0;
    std::vector<double> moved_switches;
    for (std::size_t i = 0; i + 1 < tones_per_group; ++i) {
        if (sw.switched[i])
            moved_switches.push_back(sw.offsets[i]);
    }
    if (const std::optional<double> lagged = median_of(moved_switches);
        lagged && std::fabs(sw.offsets[inner]) < switch_tolerance_s * g.rate) {
        rough.coarse = g.sign * (*lagged - sw.offsets[inner]);
        rough.moved = g.sign * rough.coarse;
    }
}

// The tone the step lies in (its one edge moved, the other not), its
// onset and end as the switches give them, and the best split inside it.
struct StepTone {
    std::size_t k = 0;
    bool switch_moved_inside = false;
    double omega = 0;
    double onset = 0;
    double end = 0;
    std::optional<SplitFit> split;
};

StepTone step_tone(const OuterGroup& g, const Switches& sw, const RoughStep& rough)
{
    StepTone out;
    out.k = g.outer;
    for (std::size_t i = 0; i + 1 < tones_per_group; ++i) {
        if (!sw.switched[i])
            continue;
        out.switch_moved_inside = true;
        if (g.first)
            out.k = g.group_first + i + 1;
        if (!g.first) {
            out.k = g.group_first + i;
            break;
        }
    }
    const Slot& slot = tone_slot(out.k);
    out.omega = g.timeline.omega_rad(slot.tone);
    out.onset = out.k == g.group_first
                    ? g.timeline.position_samples(slot.first_sample) + (g.first ? rough.moved : 0)
                    : g.switch_at(out.k - 1);
    out.end = out.k + 1 == g.group_end()
                  ? g.timeline.position_samples(slot.first_sample + block_samples) +
                        (g.first ? 0 : rough.moved)
                  : g.switch_at(out.k);
    out.split = best_split(g.samples, g.rate, out.onset, out.end, out.omega);
    return out;
}

// A stretch repeated at the end of a tone before one the low-pass faded
// puts its splice twice its length before the switch into that tone, and
// the switch, too faint on its far side to be told from the splice, reads
// there: as samples missing.  Where the tone goes on past it at its level,
// with the jump a repeat of that length makes, it is one: the split and the
// size that repeat proposes replace the switches'.
void propose_faded_repeat(const OuterGroup& g, RoughStep& rough, StepTone& tone)
{
    if (!rough.edge_faded || g.first || tone.k + 1 >= g.group_end() || rough.moved >= 0)
        return;
    const std::optional<SplitFit> repeat =
        best_split(g.samples, g.rate, tone.onset, tone.end - 2 * rough.moved, tone.omega);
    const double repeated =
        g.timeline.position_samples(tone_slot(tone.k + 1).first_sample) - (repeat ? repeat->at : 0);
    const std::optional<double> sized =
        repeat && std::fabs(repeat->at - tone.end) < switch_tolerance_s * g.rate &&
                std::fabs(repeat->level_ratio - 1) < max_faded_level_change
            ? faded_splice_shift(*repeat, tone.omega, repeated, true)
            : std::nullopt;
    if (sized) {
        tone.end -= 2 * rough.moved;
        tone.split = repeat;
        rough.coarse = *sized;
        rough.moved = *sized;
    }
}

// A gap of zeros inside the group can move its outer edge, not the tones:
// it is a dropout of its own.  Missing samples leave zeros where the
// timeline has the group's outer edge, and none inside.  Where the step
// moved the switch out of the tone it lies in early, the tone after it,
// faded by the low-pass, reads as a gap in that tone's slot past the
// switch: only zeros there are one.
bool gapped(const OuterGroup& g, const RoughStep& rough, const StepTone& tone)
{
    const double edge =
        g.first ? g.timeline.position_samples(0) - rough.coarse
                : g.timeline.position_samples(schedule.back().first_sample) + rough.coarse;
    const bool switch_out_faded = rough.edge_faded && !g.first && tone.k + 1 < g.group_end();
    const double rate = g.rate;
    bool out = false;
    for (std::size_t j = g.group_first; j < g.group_end(); ++j) {
        const Slot& s = tone_slot(j);
        for (const double gap :
             find_glitches(g.samples, rate, g.timeline.position_samples(s.first_sample),
                           g.timeline.position_samples(s.first_sample + block_samples),
                           g.timeline.omega_rad(s.tone), g.tones[j].fit.sine.amplitude)
                 .onsets) {
            if (switch_out_faded && j == tone.k && gap >= tone.end - switch_tolerance_s * rate &&
                !zeros_at(g.samples, rate, gap))
                continue;
            out = out || (g.first ? gap > edge + min_edgeless_shift_s * rate
                                  : gap < edge - min_edgeless_shift_s * rate);
        }
    }
    return out;
}

// What the phases say of the step: the moved tones' (and the splice's jump)
// as evidence, and the tone's own phase against the timeline.
struct PhaseReading {
    std::vector<PhaseEvidence> evidence;
    std::vector<std::int16_t> evidence_tones;
    bool spliced = false;
    double offset = 0;  // the tone's phase against the timeline, polarity taken out
};

PhaseReading phases_of(const OuterGroup& g, const StepTone& tone,
                       const std::array<ReferenceTone, tone_count>& reference, double polarity_rad)
{
    PhaseReading out;
    out.spliced = tone.split && is_splice(*tone.split);
    // Phases near Nyquist, where a tone's samples beat, hold least well:
    // only the usable tones' count, and so do those a low-pass left far
    // down, which beat with their images.
    const auto usable = [&](std::size_t j) {
        return tone_usable(tone_slot(j).tone, g.rate) &&
               g.level(j) >= phase_level_fraction * g.loudest;
    };
    const auto moved_tone = [&](std::size_t j) {
        return (g.first ? j < tone.k : j > tone.k) && usable(j);
    };
    out.evidence = evidence_of(g.tones, g.timeline, reference, moved_tone);
    for (std::size_t j = 0; j < g.tones.size(); ++j) {
        if (g.tones[j].present && moved_tone(j))
            out.evidence_tones.push_back(tone_slot(j).tone);
    }
    for (PhaseEvidence& e : out.evidence)
        e.phase_offset_rad -= polarity_rad;
    const Slot& slot = tone_slot(tone.k);
    if (out.spliced && usable(tone.k)) {
        // The later piece's phase less the earlier's is -omega times what
        // was added; the moved side's offset is -omega moved.
        out.evidence.push_back(
            {tone.omega, g.first ? -tone.split->jump_rad : tone.split->jump_rad, 1.0});
        out.evidence_tones.push_back(slot.tone);
    }
    out.offset =
        onset_offset_rad(g.tones[tone.k], g.timeline, slot, reference[tone.k]) - polarity_rad;
    return out;
}

// The step's size where something bears the outer edge out, none where
// nothing does.  An outer edge alone is no step: a tone beating with its
// alias moves its fall.  A splice, or a switch between tones inside the
// group moved as far, must bear it out; or, where the step lies at the
// outer tone's inner edge, that tone's own phase moved as far (`outer_moved`).
// (Samples cut at its outer edge leave what a late start, or zeros where
// the ladder ends, leave: nothing tells them.)
struct Sized {
    double shift = 0;
    bool outer_moved = false;
};

std::optional<Sized> borne_out_size(const OuterGroup& g, const RoughStep& rough, const Switches& sw,
                                    const StepTone& tone, PhaseReading& ph)
{
    const double omega = tone.omega;
    const auto moved_rad = [&](double by) { return -omega * g.sign * by; };
    const auto off_by_rad = [&](double phase) {
        return std::fabs(std::remainder(ph.offset - phase, 2 * pi));
    };
    const bool outer_alone = tone.k == g.outer && !ph.spliced && !tone.switch_moved_inside &&
                             sw.clear && !rough.edge_faded;
    const double outer_tolerance_rad =
        g.first ? std::max(outer_phase_tolerance_rad, omega * first_arrival_error_s * g.rate)
                : outer_phase_tolerance_rad;
    // Whole periods leave the phase as it was: only a tone made longer
    // than the ladder's shows them.
    const bool whole_periods =
        std::fabs(std::remainder(moved_rad(rough.coarse), 2 * pi)) < outer_tolerance_rad;
    Sized out;
    out.outer_moved = outer_alone && off_by_rad(moved_rad(rough.coarse)) < outer_tolerance_rad &&
                      (off_by_rad(0) >= outer_tolerance_rad || (whole_periods && rough.coarse > 0));
    if (!ph.spliced && !(sw.clear && tone.switch_moved_inside) && !out.outer_moved)
        return std::nullopt;
    out.shift = rough.coarse;
    if (out.outer_moved) {
        // The edge sizes the step to a fraction of a sample; the tone's
        // phase, within that, to the sample's fraction.
        out.shift -= std::remainder(ph.offset - moved_rad(rough.coarse), 2 * pi) / (omega * g.sign);
    } else if (!ph.evidence.empty()) {
        // Together the phases fix the shift modulo the period of the
        // tones' common frequency: the search spans it about the coarse
        // shift.
        for (PhaseEvidence& e : ph.evidence)
            e.phase_offset_rad += e.omega_rad * rough.moved;
        // A switch places the step to a sample or two, within half a
        // period of the group's lowest tone: the phases then pick the one
        // shift there.
        const double half_period = rough.edge_faded
                                       ? g.rate /
                                             frequency(*std::min_element(ph.evidence_tones.begin(),
                                                                         ph.evidence_tones.end())) /
                                             2
                                       : g.rate / phase_period_hz(ph.evidence_tones) / 2;
        out.shift =
            rough.coarse + g.sign * align_phases(ph.evidence, half_period, false).shift_samples;
    }
    return out;
}

// Where in its tone the step lies: at the splice; else where the phases of
// the tone and of those the step moved say (at its onset where the tone
// moved with the last group's later tones or stayed with the first
// group's, at its end otherwise), not placed where whole periods of it
// leave both alike.
EdgelessStep placed_step(const OuterGroup& g, const RoughStep& rough, const Switches& sw,
                         const StepTone& tone, const PhaseReading& ph, const Sized& sized,
                         const std::array<ReferenceTone, tone_count>& reference,
                         double polarity_rad)
{
    const double omega = tone.omega;
    EdgelessStep step{tone.k, ph.spliced ? tone.split->at : tone.onset, sized.shift, true};
    // No tone the step moved in the last group counts alone: the fall's
    // size is then checked against their phases together.
    const std::optional<NearNyquistStep> near_nyquist =
        !ph.spliced && !g.first && !rough.edge_faded && !sized.outer_moved && ph.evidence.empty()
            ? near_nyquist_step(evidence_of(g.tones, g.timeline, reference,
                                            [&](std::size_t j) {
                                                return j > tone.k &&
                                                       g.level(j) >=
                                                           phase_level_fraction * g.loudest;
                                            }),
                                {omega, ph.offset, 1.0}, rough.moved, polarity_rad,
                                near_nyquist_search_s * g.rate)
            : std::nullopt;
    if (near_nyquist) {
        step.shift_samples = rough.coarse + near_nyquist->shift_samples;
        step.placed = near_nyquist->at_end.has_value();
        step.at = near_nyquist->at_end.value_or(false) ? tone.end : tone.onset;
    } else if (const std::optional<double> faded =
                   !ph.spliced && tone.split && rough.edge_faded && sw.clear &&
                           tone.switch_moved_inside
                       ? faded_splice_shift(*tone.split, omega, sized.shift, ph.evidence.empty())
                       : std::nullopt) {
        // A piece next to a switch the low-pass rings through reads its
        // level off, so its split passes for no splice; where the switches
        // moved, the split that bears out their step is the splice.
        step.at = tone.split->at;
        step.shift_samples = *faded;
    } else if (!ph.spliced) {
        // Which of the two the tone's phase is nearer, unless the step
        // moves it by whole periods and neither can be told.
        const auto moved_rad = [&](double by) { return -omega * g.sign * by; };
        const auto off_by_rad = [&](double phase) {
            return std::fabs(std::remainder(ph.offset - phase, 2 * pi));
        };
        const bool as_moved = off_by_rad(moved_rad(sized.shift)) < off_by_rad(0);
        const double least_rad =
            rough.edge_faded ? std::max(min_splice_jump_rad, omega * faded_size_error_samples)
                             : min_splice_jump_rad;
        step.placed = std::fabs(std::remainder(moved_rad(sized.shift), 2 * pi)) >= least_rad;
        const bool at_end = step.placed && as_moved == g.first;
        step.at = at_end ? tone.end : tone.onset;
    }
    return step;
}

// The step one outer group proposes, each stage proposing or refining its
// size and place, or none where the group holds none it can bear out
// (`gated`; else every step its outer edge proposes, borne out or not, its
// size the edge's where nothing refines it).
std::optional<EdgelessStep> propose_in_group(const OuterGroup& g,
                                             const std::vector<Arrival>& arrivals,
                                             const std::array<ReferenceTone, tone_count>& reference,
                                             double polarity_rad, bool gated = true)
{
    if (!(g.loudest > 0))
        return std::nullopt;
    std::optional<RoughStep> rough = rough_step(g, arrivals);
    if (!rough)
        return std::nullopt;
    const Switches sw = switches_of(g, rough->moved);
    if (rough->edge_faded)
        resize_by_faded_switches(g, sw, *rough);
    StepTone tone = step_tone(g, sw, *rough);
    propose_faded_repeat(g, *rough, tone);
    if (gated && gapped(g, *rough, tone))
        return std::nullopt;
    PhaseReading ph = phases_of(g, tone, reference, polarity_rad);
    std::optional<Sized> sized = borne_out_size(g, *rough, sw, tone, ph);
    if (!sized && gated)
        return std::nullopt;
    if (!sized)
        sized = Sized{rough->coarse, false};
    return placed_step(g, *rough, sw, tone, ph, *sized, reference, polarity_rad);
}

}  // namespace

std::optional<EdgelessStep>
edgeless_step(SampleView samples, double rate, const std::vector<Arrival>& arrivals,
              const ToneFittings& tones, const std::array<Timeline, 2>& timelines,
              const std::array<ReferenceTone, tone_count>& reference, bool inverted)
{
    const double polarity_rad = inverted ? pi : 0;
    for (const bool first_group : {true, false}) {
        const OuterGroup g(samples, rate, tones, timelines[before_step], first_group);
        if (std::optional<EdgelessStep> step =
                propose_in_group(g, arrivals, reference, polarity_rad))
            return step;
    }
    return std::nullopt;
}

std::vector<EdgelessStep>
edgeless_candidates(SampleView samples, double rate, const std::vector<Arrival>& arrivals,
                    const ToneFittings& tones, const std::array<Timeline, 2>& timelines,
                    const std::array<ReferenceTone, tone_count>& reference, bool inverted)
{
    const double polarity_rad = inverted ? pi : 0;
    std::vector<EdgelessStep> out;
    for (const bool first_group : {true, false}) {
        const OuterGroup g(samples, rate, tones, timelines[before_step], first_group);
        if (std::optional<EdgelessStep> step =
                propose_in_group(g, arrivals, reference, polarity_rad, false))
            out.push_back(*step);
    }
    return out;
}

Hypothesis edgeless_hypothesis(const Timeline& before, const EdgelessStep& step)
{
    // Whole periods of its tone leave the step anywhere in it alike: in its
    // middle both sides hold what is repeated, or what is left, of it.
    const double at =
        step.placed
            ? step.at
            : before.position_samples(tone_slot(step.tone).first_sample + block_samples / 2.0);
    Hypothesis h{before, {{at, step.shift_samples}}};
    // The first group's tones before the step moved with it: the timeline
    // starts shift_samples earlier there.
    if (step.tone < tones_per_group)
        h.timeline.start_samples -= step.shift_samples;
    return h;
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
