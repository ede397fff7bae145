#include "measure/analysis/analyse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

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
// ringing_s reads an echo's delay to within its 2 ms blocks; the tones'
// frequencies are measured again this much after it.
constexpr double ringing_margin_s = 0.004;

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
// fitted where the earlier timeline puts them.
FittedTones fit_rising(SampleView samples, const Located& located,
                       const std::array<Timeline, 2>& timelines)
{
    const TimingStep& step = located.step;
    FittedTones fitted;
    ToneFittings& tones = fitted.tones;
    std::array<bool, tone_count>& unsure = fitted.unsure;
    double running_ppm = located.timeline.clock_ppm;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const Slot& slot = tone_slot(k);
        if (step.present && slot.first_sample >= step.first_after_ladder)
            tones[k].side = after_step;
        unsure[k] = step.present && slot.first_sample + block_samples > step.last_before_ladder &&
                    slot.first_sample < step.first_after_ladder;
        Timeline running = timelines[tones[k].side];
        running.clock_ppm = running_ppm;
        fit_one(samples, running, slot, tones[k]);
        running_ppm = clock_of(tones, running_ppm);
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
};

// The start to a fraction of a sample, and the polarity, from phases: each
// side of a step on the tones surely on it.
Alignment align_sides(SampleView samples, const TimingStep& step, const FittedTones& fitted,
                      const std::array<ReferenceTone, tone_count>& reference, double rate,
                      std::array<Timeline, 2>& timelines)
{
    const ToneFittings& tones = fitted.tones;
    std::array<PhaseAlignment, 2> aligned{};
    std::array<std::size_t, 2> evidence_count{};
    std::array<double, 2> periods_hz{};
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
        const std::vector<PhaseEvidence> evidence =
            evidence_of(tones, timelines[side], reference, on_side);
        aligned[side] = align_phases(evidence, phase_search_s * rate);
        evidence_count[side] = evidence.size();
        if (aligned[side].coherence >= min_phase_coherence &&
            aligned[side].coherence < min_delay_coherence) {
            const PhaseAlignment leading = minimum_phase_alignment(
                evidence, gains_of(tones, timelines[side], reference, on_side),
                phase_search_s * rate);
            if (leading.coherence > aligned[side].coherence)
                aligned[side] = leading;
        }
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
    // The phases repeat every period of the tones' common frequency (4 ms
    // for the whole ladder): the onsets' first rise picks which.
    const std::array<LadderRange, 2> sides{
        LadderRange{0, step.present ? step.last_before_ladder : sample_count},
        LadderRange{step.present ? step.first_after_ladder : sample_count, sample_count}};
    for (const Side side : {before_step, after_step}) {
        // In a room every tone's phase is the room's: the start is then the
        // direct sound's arrival alone.
        if (aligned[side].coherence < min_phase_coherence)
            timelines[side].start_samples = arrival_start_samples(
                first_arrivals(samples, timelines[side], sides[side]), timelines[side]);
        else
            timelines[side].start_samples +=
                onset_steps(samples, timelines[side], sides[side], periods_hz[side]) *
                onset_step_samples(timelines[side], periods_hz[side]);
    }
    Alignment out;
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

// Each measured tone's figures, and the gaps inside every tone: a tone with
// one, or broken by the step, is measured on its longest clean part, under
// the timeline of the side of the step that part lies on.
void measure_tones(SampleView samples, double rate, ToneFittings tones, double step_at,
                   const std::array<Timeline, 2>& timelines,
                   const std::array<ReferenceTone, tone_count>& reference, ChannelReport& r)
{
    const std::vector<Dropout> steps = r.dropouts;
    std::array<std::optional<SplitFit>, tone_count> splits{};
    std::array<double, tone_count> onsets{};
    const std::array<bool, tone_count> suspect = suspects(tones);
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const Slot& slot = tone_slot(k);
        onsets[k] = timelines[tones[k].side].position_samples(slot.first_sample);
        if (tones[k].state == ToneState::measured || tones[k].state == ToneState::below_noise)
            splits[k] =
                split_of(samples, rate, slot, timelines, step_at, !steps.empty(), suspect[k]);
    }
    for (std::size_t k = 0; k < tones.size(); ++k) {
        ToneFitting& state = tones[k];
        r.tones[k].state = state.state;
        if (state.state != ToneState::measured && state.state != ToneState::below_noise)
            continue;
        const Slot& slot = tone_slot(k);
        const Side last_side = state.broken ? after_step : state.side;
        const ToneGlitches glitches =
            find_glitches(samples, rate, timelines[state.side].position_samples(slot.first_sample),
                          timelines[last_side].position_samples(slot.first_sample + block_samples),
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
            const auto step =
                std::find_if(r.dropouts.begin(), r.dropouts.end(), [&](const Dropout& s) {
                    return s.retimed_samples &&
                           std::fabs(s.time_s * rate - splice->at) < same_step_s * rate;
                });
            if (step != r.dropouts.end()) {
                step->time_s = splice->at / rate;
                step->tone = slot.tone;
                at_step = true;
            } else {
                r.dropouts.push_back({splice->at / rate, slot.tone, std::nullopt});
            }
        }
        // A whole number of the tone's periods moved leaves nothing inside
        // it to place the step by: it is in the tone, somewhere.
        if (state.broken && !splice && glitches.onsets.empty() && !steps.empty()) {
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
    for (const Slot& slot : schedule) {
        if (!slot.is_silence())
            continue;
        const Timeline& timeline =
            step.present && timelines[after_step].position_samples(slot.first_sample) >= step_at
                ? timelines[after_step]
                : timelines[before_step];
        const Span w = measuring_window(timeline, slot);
        const SilenceFigures f = silence_figures(
            samples,
            {std::llround(timeline.position_samples(slot.first_sample)),
             std::llround(timeline.position_samples(slot.first_sample + block_samples))},
            {w.first, w.first + w.count}, timeline.omega_rad(slot.after_tone), rate);
        SilenceResult& silence =
            r.silences[static_cast<std::size_t>(slot.after_tone / tones_per_group - 1)];
        silence.noise_dbfs = f.noise_dbfs;
        silence.dc_dbfs = f.dc_dbfs;
        silence.decay_ms = f.decay_ms;
    }
}

// `samples` measured, with `as_read` (the same but for its unusable
// samples, there as they were) for the bit-exact comparison alone.
ChannelReport analyse_usable(SampleView samples, SampleView as_read, const SampleFormat& format,
                             const Reference& ladder, std::int64_t take)
{
    ChannelReport r = unmeasured();
    r.clipped_samples = count_clipped(samples, format);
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
    const std::vector<Arrival> arrivals = first_arrivals(samples, located.timeline);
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
    if (std::fabs(arrival.start_samples - located.timeline.start_samples) > phase_search_s * rate)
        located.timeline = arrival;
    const TimingStep& step = located.step;
    // Without a step both timelines are the same.
    std::array<Timeline, 2> timelines{located.timeline, located.timeline};
    timelines[after_step].start_samples += step.shift_samples;
    const std::array<ReferenceTone, tone_count>& reference = ladder.tones;

    FittedTones fitted = fit_rising(samples, located, timelines);
    const double clock_ppm = clock_of(fitted.tones, std::numeric_limits<double>::quiet_NaN());
    if (!std::isfinite(clock_ppm)) {
        r.reason = "no tone found";
        return r;
    }
    for (Timeline& t : timelines)
        t.clock_ppm = clock_ppm;
    // An echo later than the measuring windows' guard pulls the tones'
    // frequencies: the clock is measured again where it has arrived.
    const double settled_clock =
        settled_clock_ppm(samples, timelines, fitted.tones,
                          ringing_s(samples, timelines[before_step]) + ringing_margin_s, clock_ppm);
    for (Timeline& t : timelines)
        t.clock_ppm = settled_clock;

    const Alignment alignment = align_sides(samples, step, fitted, reference, rate, timelines);
    r.inverted = alignment.inverted;

    double step_at = 0;
    if (step.present) {
        std::optional<std::int16_t> in_tone;
        step_at = place_step(samples, rate, step, fitted.tones, fitted.unsure, timelines, reference,
                             r.inverted, alignment.borrowed, in_tone);
        r.dropouts.push_back(
            {step_at / rate, in_tone,
             timelines[after_step].start_samples - timelines[before_step].start_samples});
    }

    measure_tones(samples, rate, fitted.tones, step_at, timelines, reference, r);
    measure_silences(samples, rate, step, step_at, timelines, r);

    Timeline& timeline = timelines[before_step];
    check_bit_exact(as_read, rate, ladder.codes, timeline, r);

    r.found = true;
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
    const std::int64_t unusable_count = count_unusable(samples, format);
    if (unusable_count == 0 || std::none_of(samples.begin(), samples.end(), unmeasurable)) {
        ChannelReport r = analyse_usable(samples, samples, format, reference, take);
        r.nonfinite_samples = unusable_count;
        return r;
    }
    // Left out as a gap of zeros: what sound is around them still
    // measures, and their count fails the limits.
    std::vector<float> usable(samples.begin(), samples.end());
    for (float& v : usable)
        v = unmeasurable(v) ? 0.0F : v;
    const SampleView as_read = samples;
    ChannelReport r = analyse_usable(usable, as_read, format, reference, take);
    r.nonfinite_samples = unusable_count;
    return r;
}

}  // namespace toneladder::measure
