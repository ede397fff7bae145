#include "measure/analysis/analyse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "measure/analysis/bit_exact.h"
#include "measure/analysis/clock.h"
#include "measure/analysis/decay.h"
#include "measure/analysis/decibels.h"
#include "measure/analysis/dropouts.h"
#include "measure/analysis/fit.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/onset.h"
#include "measure/analysis/polarity.h"
#include "measure/analysis/reference.h"
#include "measure/analysis/sample_faults.h"
#include "measure/analysis/step.h"
#include "measure/analysis/summary.h"
#include "measure/analysis/tone_figures.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

namespace {

// Phases choose among the start's 4 ms alternatives within this of the
// edges' estimate.
constexpr double phase_search_s = 0.002;
// Phases that agree less than this (a room's: its diffuse tail gives every
// tone a phase of its own) say nothing of the start; an echo as loud as 0.8
// of the direct sound leaves them above 0.7.
constexpr double min_phase_coherence = 0.6;
// A pure delay's phases (a wire's, a codec's, a resampler's) agree better
// than this; a path that leads by frequency (a high-pass) agrees less, and
// its phases are read as a minimum-phase path's where that explains them
// better.
constexpr double min_delay_coherence = 0.99;
// A channel's harmonics are shared out as this many jobs, each a fixed
// share of the tones: a job a tone starts a thread a tone where the caller
// has threads, which costs more than a tone's harmonics take (a 10 s 48 kHz
// stereo run then took a fifth longer; with four, as long as ever).
constexpr std::size_t harmonic_jobs = 4;
// ringing_s reads an echo's delay to within its 2 ms blocks: a path that
// rings this much past the windows' guard has its clock read again.
constexpr double ringing_margin_s = 0.004;
// A room's onsets at their own frequencies are sought from this long
// before where the edges put them (a build-up of RT60 1.2 s moves them
// 110 ms late; the silence before is 200 ms) to this long after.
constexpr double room_search_before_s = 0.150;
constexpr double room_search_after_s = 0.055;
// A path ringing this long is a room's (an echo's ringing is its delay,
// 50 ms at most): its onsets are checked where the phases chose a start.
constexpr double room_ringing_s = 0.060;
// The ladder's two halves read the clock of a room up to RT60 0.5 s within
// a few tenths of a ppm of each other; in a room ringing past the silences
// they part by ppm and more, and so is the whole off.
constexpr double max_clock_spread_ppm = 1;
// Why a ladder whose onsets the room's reverberation hides is not found.
constexpr const char* lost_in_room = "onsets lost in the room's reverberation";

// Every tone and silence named, nothing measured.
ChannelReport unmeasured()
{
    ChannelReport r;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        r.tones[static_cast<std::size_t>(t - 1)].tone = t;
        r.tones[static_cast<std::size_t>(t - 1)].nominal_hz = frequency(t);
    }
    for (std::size_t i = 0; i < r.silences.size(); ++i)
        r.silences[i].after_tone = static_cast<std::int16_t>((i + 1) * tones_per_group);
    return r;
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
                       const std::array<Timeline, 2>& timelines, const RunJobs& run)
{
    const TimingStep& step = located.step;
    FittedTones fitted;
    ToneFittings& tones = fitted.tones;
    std::array<bool, tone_count>& unsure = fitted.unsure;
    std::array<FundamentalFit, tone_count> fundamentals{};
    std::array<Timeline, tone_count> fitted_under{};
    std::array<double, tone_count> started_ppm{};
    const auto fit_from = [&](std::size_t k, double running_ppm, bool ahead) {
        const Slot& slot = tone_slot(k);
        if (step.present && slot.first_sample >= step.first_after_ladder)
            tones[k].side = after_step;
        unsure[k] = step.present && slot.first_sample + block_samples > step.last_before_ladder &&
                    slot.first_sample < step.first_after_ladder;
        Timeline& running = fitted_under[k];
        running = timelines[tones[k].side];
        running.clock_ppm = running_ppm;
        started_ppm[k] = running_ppm;
        bool due = false;
        if (ahead)
            due = fit_one_ahead(samples, running, slot, tones[k], fundamentals[k]);
        else
            fit_one(samples, running, slot, tones[k]);
        return std::pair<double, bool>{clock_of(tones, running_ppm), due};
    };
    std::vector<std::size_t> due;
    double running_ppm = located.timeline.clock_ppm;
    for (std::size_t k = 0; k < tone_count; ++k) {
        const auto [clock_ppm, harmonics_due] = fit_from(k, running_ppm, true);
        running_ppm = clock_ppm;
        if (harmonics_due)
            due.push_back(k);
    }
    // Each job writes its own tones and reads nothing another writes.
    std::array<bool, tone_count> agreed{};
    agreed.fill(true);
    const std::size_t jobs = std::min(due.size(), harmonic_jobs);
    run(jobs, [&](std::size_t job) {
        for (std::size_t i = job; i < due.size(); i += jobs) {
            const std::size_t k = due[i];
            agreed[k] =
                finish_ahead(samples, fitted_under[k], tone_slot(k), fundamentals[k], tones[k]);
        }
    });
    auto* const first_off = std::find(agreed.begin(), agreed.end(), false);
    if (first_off != agreed.end()) {
        const auto k = static_cast<std::size_t>(first_off - agreed.begin());
        std::fill(tones.begin() + static_cast<std::ptrdiff_t>(k) + 1, tones.end(), ToneFitting{});
        running_ppm = clock_of(tones, started_ppm[k]);
        for (std::size_t j = k + 1; j < tone_count; ++j)
            running_ppm = fit_from(j, running_ppm, false).first;
    }
    return fitted;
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

// The polarity, and whether the earlier timeline borrowed the later one's
// alignment for want of a tone surely before the step.
struct Alignment {
    bool inverted = false;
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
                      double rings_s, std::array<Timeline, 2>& timelines)
{
    const ToneFittings& tones = fitted.tones;
    std::array<PhaseAlignment, 2> aligned{};
    std::array<std::size_t, 2> evidence_count{};
    std::array<double, 2> periods_hz{};
    std::array<std::vector<PhaseEvidence>, 2> evidence_on{};
    std::array<double, 2> search_samples{};
    for (const Side side : {before_step, after_step}) {
        const auto on_side = [&](std::size_t k) {
            return !fitted.unsure[k] && tones[k].side == side;
        };
        std::vector<std::int16_t> evidence_tones;
        for (std::size_t k = 0; k < tones.size(); ++k) {
            if (tones[k].present && on_side(k))
                evidence_tones.push_back(tone_slot(k).tone);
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
        if (aligned[side].coherence >= min_phase_coherence &&
            aligned[side].coherence < min_delay_coherence) {
            const PhaseAlignment leading = minimum_phase_alignment(
                evidence, gains_of(tones, timelines[side], reference, on_side),
                search_samples[side]);
            if (leading.coherence > aligned[side].coherence)
                aligned[side] = leading;
        }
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
            timelines[side].start_samples +=
                onset_steps(samples, timelines[side], sides[side], periods_hz[side]) *
                onset_step_samples(timelines[side], periods_hz[side]);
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
    out.inverted = evidence_count[before_step] >= evidence_count[after_step]
                       ? aligned[before_step].inverted
                       : aligned[after_step].inverted;
    out.borrowed = evidence_count[before_step] == 0;
    return out;
}

// A dropout this close to one already reported in the same tone (the
// step's own) is that one.
constexpr double same_dropout_s = 0.003;
// A splice this close to the step the edges saw is where that step lies.
constexpr double same_step_s = 0.010;
// A tone refitted on its clean part needs at least this much of it.
constexpr double min_clean_s = 0.020;

// The part of `clean` inside `window`, or all of `clean` where too little
// of it lies inside.
Span clean_window(const Span& clean, const Span& window, double rate)
{
    const std::int64_t first = std::max(clean.first, window.first);
    const std::int64_t last = std::min(clean.first + clean.count, window.first + window.count);
    if (static_cast<double>(last - first) >= min_clean_s * rate)
        return {first, last - first};
    return clean;
}

// The longer side of `clean` about the step at file sample step_at, kept
// clear of where it was placed.
Span side_of_step(const Span& clean, double step_at, double rate)
{
    const std::int64_t before_end = std::min<std::int64_t>(
        clean.first + clean.count, std::llround(step_at - dropout_edge_guard_s * rate));
    const std::int64_t after_first =
        std::max<std::int64_t>(clean.first, std::llround(step_at + dropout_edge_guard_s * rate));
    const std::int64_t before = before_end - clean.first;
    const std::int64_t after = clean.first + clean.count - after_first;
    if (before >= after)
        return {clean.first, std::max<std::int64_t>(0, before)};
    return {after_first, after};
}

// The noise floor of a capture that rings: the median of the silences'
// noise, each measured where the decay has reached the floor (in a room
// whose tones stand 50 dB above it some decays have not quite reached it by
// the next tone).  Absent where most silences do not ring: there no earlier
// tone's sound lies in a tone's window, and what its fit leaves is the
// path's own doing (a codec near its low-pass turns a tone into noise about
// its frequency), so the window's noise alone judges the tone; absent too
// where a silence is digital silence.  A silence whose floor the decay
// still masks says nothing of it.
std::optional<double> ringing_floor_dbfs(const ChannelReport& r)
{
    std::vector<double> noise_dbfs;
    std::size_t ringing = 0;
    for (const SilenceResult& q : r.silences) {
        ringing += q.decay_state == DecayState::measured || q.decay_state == DecayState::unreadable;
        if (q.noise_state == NoiseState::masked)
            continue;
        if (!q.noise_dbfs)
            return std::nullopt;
        noise_dbfs.push_back(*q.noise_dbfs);
    }
    if (2 * ringing <= r.silences.size() || noise_dbfs.empty())
        return std::nullopt;
    std::sort(noise_dbfs.begin(), noise_dbfs.end());
    const std::size_t m = noise_dbfs.size() / 2;
    return noise_dbfs.size() % 2 == 1 ? noise_dbfs[m] : (noise_dbfs[m - 1] + noise_dbfs[m]) / 2;
}

// The best split of the tone of `slot`: where a step lies near it (at file
// sample step_at, when `stepped`) over all the samples either timeline
// gives the tone; elsewhere over its own, and only in a tone `suspect`.
std::optional<SplitFit> split_of(SampleView samples, double rate, const Slot& slot,
                                 const std::array<Timeline, 2>& timelines, double step_at,
                                 bool stepped, bool suspect)
{
    const double first = timelines[before_step].position_samples(slot.first_sample);
    const double last = timelines[before_step].position_samples(slot.first_sample + block_samples);
    const double later_first = timelines[after_step].position_samples(slot.first_sample);
    const double later_last =
        timelines[after_step].position_samples(slot.first_sample + block_samples);
    const double omega = timelines[before_step].omega_rad(slot.tone);
    const double span_first = std::min(first, later_first);
    const double span_last = std::max(last, later_last);
    const double near = same_step_s * rate;
    if (stepped && step_at >= span_first - near && step_at <= span_last + near)
        return best_split(samples, rate, span_first, span_last, omega);
    if (!suspect)
        return std::nullopt;
    const bool later = stepped && step_at <= first;
    return best_split(samples, rate, later ? later_first : first, later ? later_last : last, omega);
}

// A splice inside a tone's measuring window leaves its fit this many times
// the noise the other tones' fits leave, or (a jump near half a period
// halfway through) no tone above the noise though the window holds this
// fraction of its neighbours' power: only then is the tone searched for
// one, since a search costs a pass over it.  A tone a low-pass took away
// holds only the noise.
constexpr double suspect_noise_factor = 2;
constexpr double suspect_power_fraction = 0.25;

// Which tones are worth searching for a splice away from a step.
std::array<bool, tone_count> suspects(const ToneFittings& tones)
{
    std::vector<double> relative;
    for (const ToneFitting& t : tones) {
        if (t.state == ToneState::measured)
            relative.push_back(t.fit.sine.noise_rms / t.fit.sine.amplitude);
    }
    std::array<bool, tone_count> out{};
    if (relative.empty())
        return out;
    const auto middle = relative.begin() + static_cast<std::ptrdiff_t>(relative.size() / 2);
    std::nth_element(relative.begin(), middle, relative.end());
    const double median = *middle;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const SineFit& f = tones[k].fit.sine;
        const double neighbour = level_near(tones, k);
        if (tones[k].state == ToneState::measured)
            out[k] = f.noise_rms / f.amplitude > suspect_noise_factor * median;
        else if (tones[k].state == ToneState::below_noise)
            out[k] = f.residual_rms * f.residual_rms + f.amplitude * f.amplitude / 2 >
                     suspect_power_fraction * neighbour * neighbour / 2;
    }
    return out;
}

// An echo or a room changes every tone the same time after its onset; a
// splice changes one.  A split this close to where this many other tones
// change is the path's.
constexpr double same_offset_s = 0.001;
constexpr int path_tones = 2;

// The splice in tone k among every tone's best split (`onsets` in file
// samples): a split that is one, where no other tones change as far into
// themselves.
std::optional<SplitFit> splice_among(const std::array<std::optional<SplitFit>, tone_count>& splits,
                                     const std::array<double, tone_count>& onsets, std::size_t k,
                                     double rate)
{
    if (!splits[k] || !is_splice(*splits[k]))
        return std::nullopt;
    const double offset = splits[k]->at - onsets[k];
    int alike = 0;
    for (std::size_t j = 0; j < splits.size(); ++j) {
        if (j != k && splits[j] && split_changes(*splits[j]) &&
            std::fabs(splits[j]->at - onsets[j] - offset) < same_offset_s * rate)
            ++alike;
    }
    if (alike >= path_tones)
        return std::nullopt;
    return splits[k];
}

// A splice in the first or last group of four tones, where the edges lack
// two on a side to show the step it makes in the timeline: in tone index
// `tone`, at file sample `at`, the tones after it shift_samples later.
struct EdgelessStep {
    std::size_t tone = 0;
    double at = 0;
    double shift_samples = 0;
    bool placed = true;  // false where nothing inside the tone says where
};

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

// The step samples repeated or missing in the first or the last group of
// four tones make: its size roughly from the group's outer edge (the
// ladder's first arrival, or the fall of its last tone), the tone it lies in
// from where the tones switch inside the group (before it as the timeline
// has them, after it moved), its place from the splice inside that tone or
// else from the tone's phase (moved with the tones after it: the step is at
// its onset; with those before it: at its end; with either, a whole number
// of its periods: not placed), and its size exactly from the phases of the
// splice's jump and of the tones it moved.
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

// The timelines either side of an edgeless step, and the tones it moved
// fitted again where it moved them.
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

// The file samples [first, last) that hold the tone of `slot` where a step
// beyond the edges (at file sample step_at) leaves it: its slot on its own
// side, but for a tone the step broke its head before the step, or its
// tail after it.
std::pair<double, double> own_samples(const ToneFitting& tone, const Slot& slot,
                                      const std::array<Timeline, 2>& timelines, double step_at)
{
    const Timeline& timeline = timelines[tone.side];
    double first = timeline.position_samples(slot.first_sample);
    double last = timeline.position_samples(slot.first_sample + block_samples);
    if (tone.broken && tone.side == before_step)
        last = std::min(last, step_at);
    else if (tone.broken)
        first = std::max(first, step_at);
    return {first, last};
}

// Each measured tone's figures, and the gaps inside every tone: a tone with
// one, or broken by the step, is measured on its longest clean part, under
// the timeline of the side of the step that part lies on.  In a capture that
// rings, a tone its window's noise refuses is judged again against the
// capture's floor (see admit_above_floor).
void measure_tones(SampleView samples, const SampleFormat& format, ToneFittings tones,
                   const TimingStep& step, double step_at, const std::array<Timeline, 2>& timelines,
                   std::optional<double> floor,
                   const std::array<ReferenceTone, tone_count>& reference, ChannelReport& r)
{
    const double rate = format.sample_rate_hz;
    const std::vector<Dropout> steps = r.dropouts;
    std::array<std::optional<SplitFit>, tone_count> splits{};
    std::array<double, tone_count> onsets{};
    const std::array<bool, tone_count> suspect = suspects(tones);
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const Slot& slot = tone_slot(k);
        onsets[k] = timelines[tones[k].side].position_samples(slot.first_sample);
        if (tones[k].state != ToneState::measured && tones[k].state != ToneState::below_noise)
            continue;
        if (!step.beyond_edges) {
            splits[k] =
                split_of(samples, rate, slot, timelines, step_at, !steps.empty(), suspect[k]);
        } else if (suspect[k]) {
            const std::pair<double, double> span = own_samples(tones[k], slot, timelines, step_at);
            splits[k] = best_split(samples, rate, span.first, span.second,
                                   timelines[tones[k].side].omega_rad(slot.tone));
        }
    }
    for (std::size_t k = 0; k < tones.size(); ++k) {
        ToneFitting& state = tones[k];
        r.tones[k].state = state.state;
        if (state.state != ToneState::measured && state.state != ToneState::below_noise)
            continue;
        const Slot& slot = tone_slot(k);
        const Side last_side = state.broken ? after_step : state.side;
        const std::pair<double, double> span =
            step.beyond_edges
                ? own_samples(state, slot, timelines, step_at)
                : std::make_pair(
                      timelines[state.side].position_samples(slot.first_sample),
                      timelines[last_side].position_samples(slot.first_sample + block_samples));
        const ToneGlitches glitches =
            find_glitches(samples, rate, span.first, span.second,
                          timelines[state.side].omega_rad(slot.tone), state.fit.sine.amplitude);
        Span clean = glitches.clean;
        // A stretch repeated or deleted inside the tone: the step the edges
        // saw near it is placed there, or where they saw none it is one.
        const std::optional<SplitFit> splice =
            glitches.onsets.empty() ? splice_among(splits, onsets, k, rate) : std::nullopt;
        double broken_at = step_at;
        bool at_step = state.broken;
        if (splice) {
            broken_at = splice->at;
            const auto dropout =
                std::find_if(r.dropouts.begin(), r.dropouts.end(), [&](const Dropout& s) {
                    return s.retimed_samples &&
                           std::fabs(s.time_s * rate - splice->at) < same_step_s * rate;
                });
            if (dropout != r.dropouts.end()) {
                dropout->time_s = splice->at / rate;
                // Beyond the edges the tones either side differ: the step
                // is in the one it began in.
                if (!step.beyond_edges)
                    dropout->tone = slot.tone;
                at_step = true;
            } else {
                r.dropouts.push_back({splice->at / rate, slot.tone, std::nullopt});
            }
        }
        // A whole number of the tone's periods moved leaves nothing inside
        // it to place the step by: it is in the tone, somewhere.
        if (state.broken && !step.beyond_edges && !splice && glitches.onsets.empty() &&
            !steps.empty()) {
            const double shift = *steps.front().retimed_samples;
            const double jump =
                std::remainder(timelines[before_step].omega_rad(slot.tone) * shift, 2 * pi);
            if (std::fabs(jump) < min_splice_jump_rad) {
                for (Dropout& d : r.dropouts) {
                    if (d.retimed_samples && d.tone == slot.tone) {
                        d.time_s =
                            timelines[before_step].position_samples(slot.first_sample) / rate;
                        d.placed = false;
                    }
                }
            }
        }
        if (state.broken || splice) {
            clean = side_of_step(clean, broken_at, rate);
            if (at_step)
                state.side =
                    static_cast<double>(clean.first) >= broken_at ? after_step : before_step;
        }
        const Span window = measuring_window(timelines[state.side], slot);
        const bool window_clean =
            clean.first <= window.first && clean.first + clean.count >= window.first + window.count;
        if ((state.broken || splice || !glitches.onsets.empty()) &&
            static_cast<double>(clean.count) >= min_clean_s * rate &&
            (!window_clean || state.fit.window.first != window.first))
            refit_on(samples, timelines[state.side], slot,
                     window_clean ? window : clean_window(clean, window, rate), state);
        if (floor)
            admit_above_floor(samples, timelines[state.side], slot, *floor, state);
        r.tones[k].state = state.state;
        if (!state.present)
            continue;
        // A gap is reported in a tone that is there on the rest of its samples.
        for (const double onset : glitches.onsets) {
            const Dropout d{onset / rate, slot.tone, std::nullopt};
            const bool known = std::any_of(steps.begin(), steps.end(), [&](const Dropout& s) {
                return s.tone == d.tone && std::fabs(s.time_s - d.time_s) < same_dropout_s;
            });
            if (!known)
                r.dropouts.push_back(d);
        }
        const Timeline& timeline = timelines[state.side];
        r.tones[k] = tone_figures(slot, state.fit.sine, rate,
                                  onset_offset_rad(state, timeline, slot, reference[k]) -
                                      (r.inverted ? pi : 0),
                                  reference[k]);
        const Span& w = state.fit.window;
        const auto first = static_cast<std::size_t>(std::max<std::int64_t>(0, w.first));
        const auto last = static_cast<std::size_t>(std::clamp<std::int64_t>(
            w.first + w.count, 0, static_cast<std::int64_t>(samples.size())));
        r.tones[k].clipped =
            r.tones[k].level_dbfs && first < last &&
            driven_past_full_scale(SampleView(samples.data() + first, last - first),
                                   *r.tones[k].level_dbfs, format);
    }
    std::sort(r.dropouts.begin(), r.dropouts.end(),
              [](const Dropout& a, const Dropout& b) { return a.time_s < b.time_s; });
    for (const Dropout& d : r.dropouts) {
        if (d.tone && !r.tones[static_cast<std::size_t>(*d.tone - 1)].missing)
            r.tones[static_cast<std::size_t>(*d.tone - 1)].dropout = true;
    }
}

// Each silence's noise, where the timeline of its side of the step (at file
// sample step_at) puts it.
void measure_silences(SampleView samples, double rate, const TimingStep& step, double step_at,
                      const std::array<Timeline, 2>& timelines, ChannelReport& r)
{
    std::vector<SilenceFigures> figures;
    for (const Slot& slot : schedule) {
        if (!slot.is_silence())
            continue;
        const bool after =
            step.present && timelines[after_step].position_samples(slot.first_sample) >= step_at;
        // Lost with the stretch, or broken by it, beyond the block the
        // step is placed to: not measured.
        if (step.beyond_edges && !after &&
            timelines[before_step].position_samples(slot.first_sample + block_samples) >
                step_at + dropout_block_s * rate) {
            figures.emplace_back();
            continue;
        }
        const Timeline& timeline = after ? timelines[after_step] : timelines[before_step];
        const Span w = measuring_window(timeline, slot);
        figures.push_back(silence_figures(
            samples,
            {std::llround(timeline.position_samples(slot.first_sample)),
             std::llround(timeline.position_samples(slot.first_sample + block_samples))},
            {w.first, w.first + w.count}, timeline.omega_rad(slot.after_tone), rate));
    }
    judge_floors(figures);
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const SilenceFigures& f = figures[i];
        SilenceResult& silence = r.silences[i];
        silence.noise_state = f.noise_state;
        silence.noise_dbfs = f.noise_dbfs;
        silence.dc_dbfs = f.dc_dbfs;
        silence.decay_state = f.decay_state;
        silence.decay_ms = f.decay_ms;
    }
}

// The first arrivals of the onsets, each where its side of a step beyond
// the edges puts it (the later side's lie the step later); elsewhere where
// the located timeline puts them, a step the edges saw being within their
// search.
std::vector<Arrival> arrivals_of(SampleView samples, const Located& located)
{
    const TimingStep& step = located.step;
    if (!step.beyond_edges)
        return first_arrivals(samples, located.timeline);
    Timeline later = located.timeline;
    later.start_samples += step.shift_samples;
    std::vector<Arrival> arrivals =
        first_arrivals(samples, located.timeline, {0, step.last_before_ladder});
    const std::vector<Arrival> after =
        first_arrivals(samples, later, {step.first_after_ladder, sample_count});
    arrivals.insert(arrivals.end(), after.begin(), after.end());
    return arrivals;
}

// `samples` measured, with `as_read` (the same but for its unusable
// samples, there as they were) for the bit-exact comparison alone;
// `clipped` of them clipped.
ChannelReport analyse_usable(SampleView samples, SampleView as_read, const SampleFormat& format,
                             const ReferenceSource& reference_source, std::int64_t take,
                             const RunJobs& run, std::int64_t clipped)
{
    ChannelReport r = unmeasured();
    r.clipped_samples = clipped;
    const double rate = format.sample_rate_hz;

    const Ladders ladders = locate_ladders(samples, rate);
    r.ladders_found = ladders.complete();
    Located located = choose_take(ladders, take);
    if (!located.found) {
        r.reason = located.reason;
        return r;
    }
    // An echo or a room's build-up moves every edge late, by more than the
    // phases choose among: the direct sound's arrival places the start then.
    const std::vector<Arrival> arrivals = arrivals_of(samples, located);
    Timeline arrival = arrival_timeline(arrivals, located.timeline);
    // An echo in a silence can move the edges around it enough to read as
    // samples missing; the arrivals on either side then agree.
    if (located.step.present &&
        !arrivals_show_step(arrivals, located.timeline, located.step.last_before_ladder,
                            located.step.first_after_ladder, located.step.shift_samples)) {
        located.step = TimingStep{};
        located.timeline = arrival;
    } else if (located.step.present) {
        // The arrivals after a step the arrivals bear out lie the step
        // later: read as a clock, a long one would pull the line through
        // them off.
        std::vector<Arrival> unstepped = arrivals;
        for (Arrival& a : unstepped) {
            if (a.ladder_samples >= located.step.first_after_ladder)
                a.file_samples -= located.step.shift_samples;
        }
        arrival = arrival_timeline(unstepped, located.timeline);
    }
    const bool scattered =
        !located.step.present && !arrivals.empty() && !arrivals_agree(arrivals, arrival);
    if (scattered) {
        // In a room ringing long the arrivals scatter by tens of
        // milliseconds, and a line through them (or through the edges)
        // tilts by thousands of ppm, beyond where a tone's fit still finds
        // it: the line through the onsets at their own frequencies, where
        // they agree, else the edges' clock and the arrivals' median.
        const std::vector<Arrival> at_tones =
            tone_arrivals(samples, located.timeline, {}, room_search_before_s, room_search_after_s);
        const Timeline tones_line = arrival_timeline(at_tones, located.timeline);
        arrival = located.timeline;
        arrival.start_samples = arrival_start_samples(arrivals, located.timeline);
        if (arrivals_agree(at_tones, tones_line))
            arrival = tones_line;
    }
    if (std::fabs(arrival.start_samples - located.timeline.start_samples) > phase_search_s * rate)
        located.timeline = arrival;
    TimingStep& step = located.step;
    // Without a step both timelines are the same.
    std::array<Timeline, 2> timelines{};
    FittedTones fitted;
    const Reference* ladder = nullptr;
    Alignment alignment;
    const auto fit_and_align = [&](bool align) {
        timelines = {located.timeline, located.timeline};
        timelines[after_step].start_samples += step.shift_samples;
        fitted = fit_rising(samples, located, timelines, run);
        const double clock_ppm = clock_of(fitted.tones, std::numeric_limits<double>::quiet_NaN());
        if (!std::isfinite(clock_ppm))
            return false;
        for (Timeline& t : timelines)
            t.clock_ppm = clock_ppm;
        // An echo or a room ringing past the measuring windows' guard turns
        // the tones' phases as they build up: the clock is read again from
        // each group's slots summed, where the tones are steady.
        const double rings_s =
            step.beyond_edges ? ringing_s(samples, timelines[before_step], timelines[after_step],
                                          step.last_before_ladder, step.first_after_ladder)
                              : ringing_s(samples, timelines[before_step]);
        const double settled_clock = settled_clock_ppm(samples, timelines, fitted.tones,
                                                       rings_s + ringing_margin_s, clock_ppm);
        r.clock_resolved =
            rings_s < room_ringing_s ||
            settled_clock_spread_ppm(samples, timelines, fitted.tones, rings_s + ringing_margin_s,
                                     clock_ppm) <= max_clock_spread_ppm;
        for (Timeline& t : timelines)
            t.clock_ppm = settled_clock;
        if (ladder == nullptr)
            ladder = &reference_source();
        if (align)
            alignment = align_sides(samples, step, fitted, ladder->tones, rate, rings_s, timelines);
        return true;
    };
    if (!fit_and_align(true)) {
        r.reason = scattered ? lost_in_room : "no tone found";
        return r;
    }
    if (alignment.unplaced) {
        r.reason = lost_in_room;
        return r;
    }
    if (!step.present && alignment.moved_s > phase_search_s) {
        // The tones were fitted where the edges put them, a room's build-up
        // late: every tone is fitted again where its direct sound arrives.
        located.timeline = timelines[before_step];
        if (!fit_and_align(true)) {
            r.reason = lost_in_room;
            return r;
        }
        if (alignment.unplaced) {
            r.reason = lost_in_room;
            return r;
        }
    }
    if (!alignment.step_borne_out) {
        // The start stands where the earlier side's tones put it (the later
        // ones, garbled, say nothing of it): every tone is fitted again
        // there.
        step = TimingStep{};
        located.timeline = timelines[before_step];
        if (!fit_and_align(false)) {
            r.reason = "no tone found";
            return r;
        }
    }
    const std::array<ReferenceTone, tone_count>& reference = ladder->tones;
    r.inverted = alignment.inverted;

    double step_at = 0;
    if (step.present) {
        std::optional<std::int16_t> in_tone;
        step_at = place_step(samples, rate, step, fitted.tones, fitted.unsure, timelines, reference,
                             r.inverted, alignment.borrowed, in_tone);
        r.dropouts.push_back(
            {step_at / rate, in_tone,
             timelines[after_step].start_samples - timelines[before_step].start_samples});
    } else if (const std::optional<EdgelessStep> found = edgeless_step(
                   samples, rate, arrivals, fitted.tones, timelines, reference, r.inverted)) {
        step_at = found->at;
        // The silences after it are measured where it moved them.
        step.present = true;
        apply_edgeless_step(samples, *found, fitted.tones, timelines);
        r.dropouts.push_back(
            {step_at / rate, tone_slot(found->tone).tone, found->shift_samples, found->placed});
    }

    measure_silences(samples, rate, step, step_at, timelines, r);
    measure_tones(samples, format, fitted.tones, step, step_at, timelines, ringing_floor_dbfs(r),
                  reference, r);

    Timeline& timeline = timelines[before_step];
    check_bit_exact(as_read, rate, ladder->codes, timeline, r);

    r.found = true;
    r.timeline_score = located.score;
    r.runner_up_score = located.runner_up_score;
    r.start_samples = timeline.start_samples;
    r.start_s = timeline.start_samples / rate;
    r.clock_ppm = timeline.clock_ppm;
    summarise(r);
    return r;
}

}  // namespace

ChannelReport analyse_channel(SampleView samples, const SampleFormat& format,
                              const Reference& reference, std::int64_t take)
{
    return analyse_channel(
        samples, format, [&reference]() -> const Reference& { return reference; }, take);
}

ChannelReport analyse_channel(SampleView samples, const SampleFormat& format,
                              const ReferenceSource& reference, std::int64_t take,
                              const RunJobs& run)
{
    const SampleFaults faults = count_faults(samples, format);
    const std::int64_t unusable_count = faults.unusable;
    if (unusable_count == 0 || std::none_of(samples.begin(), samples.end(), unmeasurable)) {
        ChannelReport r =
            analyse_usable(samples, samples, format, reference, take, run, faults.clipped);
        r.nonfinite_samples = unusable_count;
        return r;
    }
    // Left out as a gap of zeros: what sound is around them still
    // measures, and their count fails the limits.
    std::vector<float> usable(samples.begin(), samples.end());
    for (float& v : usable)
        v = unmeasurable(v) ? 0.0F : v;
    const SampleView as_read = samples;
    ChannelReport r = analyse_usable(usable, as_read, format, reference, take, run,
                                     count_clipped(usable, format));
    r.nonfinite_samples = unusable_count;
    return r;
}

}  // namespace toneladder::measure
