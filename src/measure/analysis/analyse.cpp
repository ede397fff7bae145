// The model run over one channel: the proposers in turn, each choice made,
// then the tones and silences fitted under the chosen timeline and reported.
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

#include "measure/analysis/alignment.h"
#include "measure/analysis/bit_exact.h"
#include "measure/analysis/clock.h"
#include "measure/analysis/decay.h"
#include "measure/analysis/decibels.h"
#include "measure/analysis/dropouts.h"
#include "measure/analysis/edgeless_step.h"
#include "measure/analysis/fit.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/onset.h"
#include "measure/analysis/polarity.h"
#include "measure/analysis/reference.h"
#include "measure/analysis/sample_faults.h"
#include "measure/analysis/speed.h"
#include "measure/analysis/splices.h"
#include "measure/analysis/step.h"
#include "measure/analysis/summary.h"
#include "measure/analysis/tone_figures.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

namespace {

// ringing_s reads an echo's delay to within its 2 ms blocks: a path that
// rings this much past the windows' guard has its clock read again.
constexpr double ringing_margin_s = 0.004;
// The ladder's two halves read the clock of a room up to RT60 0.5 s within
// a few tenths of a ppm of each other; in a room ringing past the silences
// they part by ppm and more, and so is the whole off.
constexpr double max_clock_spread_ppm = 1;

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

// A dropout this close to one already reported in the same tone (the
// step's own) is that one.
constexpr double same_dropout_s = 0.003;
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

// A frame lost across the switch between two tones of a group, as a
// dropout in the tone it begins in, where no gap found in either is it.
void add_frames_lost_across_switches(SampleView samples, double rate, const ToneFittings& tones,
                                     const std::array<Timeline, 2>& timelines, ChannelReport& r)
{
    for (std::size_t k = 0; k + 1 < tones.size(); ++k) {
        if ((k + 1) % tones_per_group == 0 || (!tones[k].present && !tones[k + 1].present) ||
            tones[k].side != tones[k + 1].side || tones[k].broken || tones[k + 1].broken)
            continue;
        const double at =
            timelines[tones[k + 1].side].position_samples(tone_slot(k + 1).first_sample);
        const auto amplitude = [&](std::size_t j) {
            return tones[j].present ? tones[j].fit.sine.amplitude : 0.0;
        };
        const std::optional<double> held =
            held_across(samples, rate, at, std::max(amplitude(k), amplitude(k + 1)));
        const bool known =
            held && std::any_of(r.dropouts.begin(), r.dropouts.end(), [&](const Dropout& d) {
                return std::fabs(d.time_s * rate - *held) < same_dropout_s * rate;
            });
        if (held && !known)
            r.dropouts.push_back(
                {*held / rate, tone_slot(*held < at ? k : k + 1).tone, std::nullopt});
    }
}

// Each measured tone's figures, and the gaps inside every tone: a tone with
// one, or broken by the step, is measured on its longest clean part, under
// the timeline of the side of the step that part lies on.  In a capture that
// rings, a tone its window's noise refuses is judged again against the
// capture's floor (see admit_above_floor).
void measure_tones(SampleView samples, const SampleFormat& format, ToneFittings tones,
                   const TimingStep& step, double step_at, const std::array<Timeline, 2>& timelines,
                   std::optional<double> floor, double guard_s,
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
        const Span window = measuring_window(timelines[state.side], slot, guard_s);
        const bool window_clean =
            clean.first <= window.first && clean.first + clean.count >= window.first + window.count;
        const bool damaged = state.broken || splice || !glitches.onsets.empty();
        if (damaged && static_cast<double>(clean.count) >= min_clean_s * rate &&
            (!window_clean || state.fit.window.first != window.first))
            refit_on(samples, timelines[state.side], slot,
                     window_clean ? window : clean_window(clean, window, rate), state);
        else if (!damaged && state.fit.window.first != window.first)
            refit_on(samples, timelines[state.side], slot, window, state);
        refuse_outweighed(state);
        if (floor)
            admit_above_floor(samples, timelines[state.side], slot, *floor, state);
        r.tones[k].state = state.state;
        if (!state.present)
            continue;
        // A gap is reported in a tone that is there on the rest of its samples.
        for (const double onset : glitches.onsets) {
            const Dropout d{onset / rate, slot.tone, std::nullopt};
            // One gap across the switch from the tone before is in both.
            const bool known =
                std::any_of(steps.begin(), steps.end(),
                            [&](const Dropout& s) {
                                return s.tone == d.tone &&
                                       std::fabs(s.time_s - d.time_s) < same_dropout_s;
                            }) ||
                std::any_of(r.dropouts.begin(), r.dropouts.end(), [&](const Dropout& s) {
                    return !s.retimed_samples && s.tone && *s.tone == slot.tone - 1 &&
                           std::fabs(s.time_s - d.time_s) < same_dropout_s;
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
    add_frames_lost_across_switches(samples, rate, tones, timelines, r);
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
                      const std::array<Timeline, 2>& timelines, double guard_s, ChannelReport& r)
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
        const Span w = measuring_window(timeline, slot, guard_s);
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

// An echo or a room's build-up moves every edge late, by more than the
// phases choose among: the start is set where the direct sound's arrivals
// put it where they lie further than that from the edges', and a step the
// edges saw is dropped where the arrivals do not bear it out.  Returns
// whether the arrivals scatter, as a room ringing long scatters them.
bool place_on_arrivals(SampleView samples, double rate, const std::vector<Arrival>& arrivals,
                       Located& located)
{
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
    return scattered;
}

ChannelReport analyse_usable(SampleView samples, SampleView as_read, const SampleFormat& format,
                             const ReferenceSource& reference_source, std::int64_t take,
                             const RunJobs& run, std::int64_t clipped, bool follow_speed = true);

// The tones beyond the first and last the tracked time base follows are
// not measured: there it runs on at the speed of the track's ends, which a
// wow of 0.2 % at 0.5 Hz leaves tens of samples off within half a second;
// nor those the resampling onto it loses, near Nyquist.
void refuse_beyond(const Unwarped& steady, ChannelReport& r)
{
    bool refused = false;
    for (std::size_t k = 0; k < r.tones.size(); ++k) {
        ToneResult& t = r.tones[k];
        if (t.state == ToneState::not_captured || t.state == ToneState::above_nyquist ||
            steady.follows(k))
            continue;
        ToneResult beyond;
        beyond.tone = t.tone;
        beyond.nominal_hz = t.nominal_hz;
        beyond.state = ToneState::beyond_track;
        t = beyond;
        refused = true;
    }
    if (refused) {
        r.summary = Summary{};
        summarise(r);
    }
}

// The speed through the tones where the edges put them, into `speed`:
// where it varies, the capture is measured as played back at its mean
// speed along the track, every figure then against the tracked time base,
// and that report is returned.  Where the ladder is lost there, nothing
// is, and the capture is measured as it stands.
std::optional<ChannelReport>
along_the_track(SampleView samples, SampleView as_read, const SampleFormat& format,
                const ReferenceSource& reference_source, std::int64_t take, const RunJobs& run,
                std::int64_t clipped, const Located& located, std::optional<Speed>& speed)
{
    const double rate = format.sample_rate_hz;
    const SpeedTrack track = track_speed(samples, located.timeline, run);
    speed = speed_figures(track, 0);
    if (!speed->varies)
        return std::nullopt;
    const Unwarped steady = unwarp(samples, track);
    if (!steady.samples.empty()) {
        ChannelReport tracked = analyse_usable(steady.samples, as_read, format, reference_source,
                                               take, run, clipped, false);
        if (tracked.found) {
            refuse_beyond(steady, tracked);
            for (Dropout& d : tracked.dropouts)
                d.time_s = steady.at_file(d.time_s * rate) / rate;
            // Its figures' mean is the clock the channel is measured at.
            speed->mean_ppm = tracked.clock_ppm;
            tracked.speed = speed;
            return tracked;
        }
    }
    speed->varies = false;
    return std::nullopt;
}

// The clock the fitted tones agree on, set on both timelines, and in `r`
// whether it is resolved and how well; `rings_s` how long the path rings
// past each slot's start.  False where no tone reads one.
bool read_clock(SampleView samples, const TimingStep& step, const ToneFittings& tones,
                std::array<Timeline, 2>& timelines, double& rings_s, ChannelReport& r)
{
    const double clock_ppm = clock_of(tones, std::numeric_limits<double>::quiet_NaN());
    if (!std::isfinite(clock_ppm))
        return false;
    for (Timeline& t : timelines)
        t.clock_ppm = clock_ppm;
    // An echo or a room ringing past the measuring windows' guard turns
    // the tones' phases as they build up: the clock is read again from
    // each group's slots summed, where the tones are steady.
    rings_s = step.beyond_edges ? ringing_s(samples, timelines[before_step], timelines[after_step],
                                            step.last_before_ladder, step.first_after_ladder)
                                : ringing_s(samples, timelines[before_step]);
    const double settled_clock =
        settled_clock_ppm(samples, timelines, tones, rings_s + ringing_margin_s, clock_ppm);
    const double halves_ppm = rings_s < room_ringing_s
                                  ? 0
                                  : settled_clock_spread_ppm(samples, timelines, tones,
                                                             rings_s + ringing_margin_s, clock_ppm);
    const bool room_settles = halves_ppm <= max_clock_spread_ppm;
    for (Timeline& t : timelines)
        t.clock_ppm = settled_clock;
    const ClockSpread spread =
        clock_spread(samples, timelines, tones, rings_s + ringing_margin_s, settled_clock);
    r.clock_resolved = room_settles && spread.agreed;
    r.clock_tones_disagree = room_settles && !spread.agreed;
    // A room's groups read the clock with a bias of their own, which the
    // tones within each share: the halves' two clocks, apart by
    // halves_ppm, put their mean's standard uncertainty at half that.
    r.clock_uncertainty_ppm = spread.uncertainty_ppm;
    if (spread.uncertainty_ppm)
        r.clock_uncertainty_ppm = std::max(*spread.uncertainty_ppm, halves_ppm / 2);
    return true;
}

// `samples` measured, with `as_read` (the same but for its unusable
// samples, there as they were) for the bit-exact comparison alone;
// `clipped` of them clipped.
ChannelReport analyse_usable(SampleView samples, SampleView as_read, const SampleFormat& format,
                             const ReferenceSource& reference_source, std::int64_t take,
                             const RunJobs& run, std::int64_t clipped, bool follow_speed)
{
    ChannelReport r = unmeasured();
    r.clipped_samples = clipped;
    const double rate = format.sample_rate_hz;

    const Ladders ladders = locate_ladders(samples, rate);
    r.ladders_found = ladders.complete();
    Located located = choose_take(ladders, take);
    if (!located.found) {
        r.reason = reason_text(located.not_found.value_or(NotFound::no_tone), r.ladders_found);
        return r;
    }
    std::optional<Speed> speed;
    if (follow_speed && !located.step.present) {
        if (std::optional<ChannelReport> tracked = along_the_track(
                samples, as_read, format, reference_source, take, run, clipped, located, speed))
            return *tracked;
    }
    // An echo or a room's build-up moves every edge late, by more than the
    // phases choose among: the direct sound's arrival places the start then.
    const std::vector<Arrival> arrivals = arrivals_of(samples, located);
    const bool scattered = place_on_arrivals(samples, rate, arrivals, located);
    TimingStep& step = located.step;
    // Without a step both timelines are the same.
    std::array<Timeline, 2> timelines{};
    FittedTones fitted;
    const Reference* ladder = nullptr;
    Alignment alignment;
    double rings_s = 0;
    const auto fit_and_align = [&](bool align) {
        timelines = {located.timeline, located.timeline};
        timelines[after_step].start_samples += step.shift_samples;
        fitted = fit_rising(samples, located, timelines, run);
        if (!read_clock(samples, step, fitted.tones, timelines, rings_s, r))
            return false;
        if (ladder == nullptr)
            ladder = &reference_source();
        if (align)
            alignment = align_sides(samples, step, fitted, ladder->tones, rate, rings_s, timelines);
        return true;
    };
    if (!fit_and_align(true)) {
        r.reason = reason_text(scattered ? NotFound::lost_in_room : NotFound::no_tone);
        return r;
    }
    if (alignment.unplaced) {
        r.reason = reason_text(NotFound::lost_in_room);
        return r;
    }
    if (!step.present && alignment.moved_s > phase_search_s) {
        // The tones were fitted where the edges put them, a room's build-up
        // late: every tone is fitted again where its direct sound arrives.
        located.timeline = timelines[before_step];
        if (!fit_and_align(true)) {
            r.reason = reason_text(NotFound::lost_in_room);
            return r;
        }
        if (alignment.unplaced) {
            r.reason = reason_text(NotFound::lost_in_room);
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
            r.reason = reason_text(NotFound::no_tone);
            return r;
        }
    }
    const std::array<ReferenceTone, tone_count>& reference = ladder->tones;
    r.inverted = alignment.inverted;
    r.polarity_resolved = alignment.polarity_resolved;

    // A splice in the first or last group moves the tones beyond it as
    // samples lost in a silence would: it is sought first.
    const std::optional<EdgelessStep> edgeless =
        step.present ? std::nullopt
                     : edgeless_step(samples, rate, arrivals, fitted.tones, timelines, reference,
                                     r.inverted);
    if (!step.present && !edgeless) {
        // A few samples lost or added in a silence move no edge far enough
        // to see, but every tone after it: each side is fitted and aligned
        // again on its own timeline, as for a step the edges saw.
        if (const std::optional<SilentStep> silent =
                silent_step(fitted.tones, timelines[before_step], reference)) {
            step = silent->step;
            located.timeline = timelines[before_step];
            located.timeline.start_samples += silent->before_shift_samples;
            if (!fit_and_align(true)) {
                r.reason = reason_text(NotFound::no_tone);
                return r;
            }
            r.inverted = alignment.inverted;
            r.polarity_resolved = alignment.polarity_resolved;
        }
    }
    double step_at = 0;
    if (step.present) {
        std::optional<std::int16_t> in_tone;
        step_at = place_step(samples, rate, step, fitted.tones, fitted.unsure, timelines, reference,
                             r.inverted, alignment.borrowed, in_tone);
        r.dropouts.push_back(
            {step_at / rate, in_tone,
             timelines[after_step].start_samples - timelines[before_step].start_samples});
    } else if (const std::optional<EdgelessStep>& found = edgeless) {
        step_at = found->at;
        // The silences after it are measured where it moved them.
        step.present = true;
        apply_edgeless_step(samples, *found, fitted.tones, timelines);
        r.dropouts.push_back(
            {step_at / rate, tone_slot(found->tone).tone, found->shift_samples, found->placed});
    }

    // An echo later than the windows' guard fills each window's start with
    // the slot before: tones and silences are measured after it.  A room
    // ringing longer (room_ringing_s) leaves no window clear of it, and is
    // measured as a room.
    const double guard_s =
        rings_s < room_ringing_s ? settled_guard_s(rings_s + ringing_margin_s) : window_guard_s;
    if (guard_s > window_guard_s)
        r.window_from_ms = guard_s * 1000;
    measure_silences(samples, rate, step, step_at, timelines, guard_s, r);
    measure_tones(samples, format, fitted.tones, step, step_at, timelines, ringing_floor_dbfs(r),
                  guard_s, reference, r);

    Timeline& timeline = timelines[before_step];
    check_bit_exact(as_read, rate, ladder->codes, timeline, r);

    r.found = true;
    r.timeline_score = located.score;
    r.runner_up_score = located.runner_up_score;
    r.start_samples = timeline.start_samples;
    r.start_s = timeline.start_samples / rate;
    r.clock_ppm = timeline.clock_ppm;
    if (speed) {
        speed->mean_ppm = r.clock_ppm;
        r.speed = speed;
    }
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
