#include "measure/analysis/analyse.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "measure/analysis/decay.h"
#include "measure/analysis/fit.h"
#include "measure/analysis/locate.h"
#include "measure/analysis/reference.h"

namespace toneladder::measure {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double sqrt2 = 1.41421356237309504880;

// A tone must stand this far above the noise its fit leaves (what is not
// the tone, its DC or its harmonics) to be measured; below, it is missing.
// Distortion alone does not make a tone missing: a clipped tone is there.
constexpr double min_tone_above_noise_db = 10;
constexpr std::size_t steady_noise_parts = 8;
// A fit more than this far from the nominal frequency found something else.
constexpr double max_tone_deviation_ppm = 3000;
// The running clock weighs each tone by f^2 SNR (the inverse variance of
// its relative frequency); this caps the SNR of a noiseless fit.
constexpr double max_weight_snr = 1e12;
// Tones whose frequency disagrees with the others' clock by more than this
// are left out of it (a dropout, a codec artefact).
constexpr double clock_outlier_ppm = 20;
// Phases choose among the start's 4 ms alternatives within this of the
// edges' estimate.
constexpr double phase_search_s = 0.002;
// A start this close to a whole sample is checked sample for sample.
constexpr double whole_sample_tolerance = 0.01;
// Dropouts: the envelope in 1.5 ms blocks below 0.6 x the tone's fitted
// level, 5 ms in from the tone's edges where filters smear it.
constexpr double dropout_block_s = 0.0015;
constexpr double dropout_level_fraction = 0.6;
constexpr double dropout_edge_guard_s = 0.005;
// A collapse shorter than four blocks (6 ms) is a codec's transient (an MP3
// frame's pre-echo dips a tone for 4.5 ms), not samples gone missing.
constexpr int dropout_min_blocks = 4;

double db(double ratio) { return 20 * std::log10(ratio); }

double wrap_deg(double rad)
{
    double deg = std::remainder(rad * 180 / pi, 360.0);
    if (deg <= -180)
        deg += 360;
    return deg;
}

std::int64_t count_clipped(SampleView x, const SampleFormat& format)
{
    // The same tests on floats: v >= positive exactly when v reaches the
    // least float at or above it, v <= negative the greatest at or below.
    auto positive = static_cast<float>(format.clip_positive);
    if (positive < format.clip_positive)
        positive = std::nextafter(positive, HUGE_VALF);
    auto negative = static_cast<float>(format.clip_negative);
    if (negative > format.clip_negative)
        negative = std::nextafter(negative, -HUGE_VALF);
    // Integer sums may be reordered, so the compiler adds up several
    // samples at a time (a floating-point sum would be one long chain).
    std::int64_t count = 0;
    for (const float v : x)
        count += static_cast<int>(v >= positive) | static_cast<int>(v <= negative);
    return count;
}

// Dropouts inside one tone, between file samples first and last: the onset
// of each run of four or more 1.5 ms blocks (longer close to Nyquist) whose
// envelope (sqrt(2) x RMS) falls below 0.6 x the tone's fitted amplitude
// while the samples depart from the fitted sine by more than 0.4 x its RMS.
// The second test keeps a tone near Nyquist, whose samples beat though the
// tone does not, from reading as gaps.
void find_dropouts(SampleView x, double rate_hz, double first, double last, const SineFit& fit,
                   const Span& window, std::int16_t tone, std::vector<Dropout>& out)
{
    // Near Nyquist the samples of a steady tone beat at twice its distance
    // from Nyquist: a block must span two of those beats to see its level.
    const double from_nyquist_hz = rate_hz / 2 - fit.omega_rad * rate_hz / (2 * pi);
    const double block_s = std::max(dropout_block_s, 1 / from_nyquist_hz);
    const std::int64_t block = std::max<std::int64_t>(1, std::llround(block_s * rate_hz));
    const auto n = static_cast<std::int64_t>(x.size());
    const double centre =
        static_cast<double>(window.first) + (static_cast<double>(window.count) - 1) / 2;
    const double level = dropout_level_fraction * fit.amplitude;
    const double departure = (1 - dropout_level_fraction) * fit.amplitude / sqrt2;
    int run = 0;  // broken blocks in a row
    std::int64_t onset = 0;
    for (auto b = static_cast<std::int64_t>(std::ceil(first)); b + block <= std::llround(last);
         b += block) {
        // Beyond the file's ends nothing was recorded to collapse.
        bool broken = false;
        if (b >= 0 && b + block <= n) {
            const double energy = sum_of_squares(x, b, b + block);
            broken = std::sqrt(2 * energy / static_cast<double>(block)) < level;
            if (broken) {
                double miss = 0;
                for (std::int64_t i = b; i < b + block; ++i) {
                    const double u = static_cast<double>(i) - centre;
                    const double model =
                        fit.amplitude * std::sin(fit.omega_rad * u + fit.phase_rad) + fit.dc;
                    const double d = x[static_cast<std::size_t>(i)] - model;
                    miss += d * d;
                }
                broken = std::sqrt(miss / static_cast<double>(block)) > departure;
            }
        }
        if (broken && run == 0)
            onset = b;
        run = broken ? run + 1 : 0;
        if (run == dropout_min_blocks)
            out.push_back({static_cast<double>(onset) / rate_hz, tone});
    }
}

void summarise(ChannelReport& r)
{
    Summary& s = r.summary;
    std::vector<double> levels;
    for (const ToneResult& t : r.tones) {
        if (t.missing)
            continue;
        levels.push_back(*t.level_dbfs);
        s.gain_min_db = std::min(s.gain_min_db.value_or(*t.gain_db), *t.gain_db);
        s.gain_max_db = std::max(s.gain_max_db.value_or(*t.gain_db), *t.gain_db);
        if (t.thd_db)
            s.worst_thd_db = std::max(s.worst_thd_db.value_or(*t.thd_db), *t.thd_db);
        s.worst_thdn_db = std::max(s.worst_thdn_db.value_or(*t.thdn_db), *t.thdn_db);
    }
    if (s.gain_min_db)
        s.ripple_db = (*s.gain_max_db - *s.gain_min_db) / 2;
    for (const SilenceResult& q : r.silences) {
        if (q.noise_dbfs)
            s.noise_dbfs = std::max(s.noise_dbfs.value_or(*q.noise_dbfs), *q.noise_dbfs);
    }
    if (!levels.empty() && s.noise_dbfs) {
        std::sort(levels.begin(), levels.end());
        const std::size_t m = levels.size() / 2;
        const double median = levels.size() % 2 ? levels[m] : (levels[m - 1] + levels[m]) / 2;
        s.snr_db = median - *s.noise_dbfs;
    }
}

}  // namespace

namespace {

enum Side : std::size_t { before_step = 0, after_step = 1 };

struct ToneState {
    ToneFit fit;
    bool present = false;
    double relative = 0;  // fitted frequency / nominal - 1
    double weight = 0;    // of its relative frequency in the clock
    Side side = before_step;
    bool broken = false;  // the tone the samples went missing from
};

// Fits one tone where `timeline` puts it, and judges whether it is there.
// The noise of a tone as most of its window has it: the median over eight
// parts of the window of what the fitted fundamental and DC leave, less the
// fitted harmonics' power.  A gap inside the tone raises the noise of the
// window as a whole but not of most of its parts: the tone is there, with a
// dropout to report.  Only asked for a tone the whole window's noise would
// call missing.
double steady_noise_rms(SampleView x, const ToneFit& fit)
{
    const SineFit& f = fit.sine;
    double harmonic_power = 0;
    for (int h = 2; h <= f.harmonics + 1; ++h)
        harmonic_power += f.harmonic_amplitude[static_cast<std::size_t>(h)] *
                          f.harmonic_amplitude[static_cast<std::size_t>(h)] / 2;
    const double centre =
        static_cast<double>(fit.window.first) + (static_cast<double>(fit.window.count) - 1) / 2;
    std::array<double, steady_noise_parts> power{};
    for (std::size_t part = 0; part < power.size(); ++part) {
        const std::int64_t lo = fit.window.first + fit.window.count *
                                                       static_cast<std::int64_t>(part) /
                                                       static_cast<std::int64_t>(power.size());
        const std::int64_t hi = fit.window.first + fit.window.count *
                                                       static_cast<std::int64_t>(part + 1) /
                                                       static_cast<std::int64_t>(power.size());
        double sum = 0;
        for (std::int64_t i = lo; i < hi; ++i) {
            const double u = static_cast<double>(i) - centre;
            const double d = x[static_cast<std::size_t>(i)] -
                             (f.amplitude * std::sin(f.omega_rad * u + f.phase_rad) + f.dc);
            sum += d * d;
        }
        power[part] =
            hi > lo ? std::max(sum / static_cast<double>(hi - lo) - harmonic_power, 0.0) : 0;
    }
    std::sort(power.begin(), power.end());
    return std::sqrt((power[power.size() / 2 - 1] + power[power.size() / 2]) / 2);
}

void fit_one(SampleView samples, const Timeline& timeline, const Slot& slot, ToneState& t)
{
    t.present = false;
    const double omega0 = timeline.omega_rad(slot.tone);
    // Above the file's Nyquist frequency, or within one window's resolution
    // of it, where a sine's samples no longer tell its amplitude from its
    // phase.
    const auto window = static_cast<double>(measuring_window(timeline, slot).count);
    if (!(omega0 < pi - 2 * pi / window))
        return;
    t.fit = fit_tone(samples, timeline, slot, omega0);
    const SineFit& f = t.fit.sine;
    const double nominal = 2 * pi * frequency(slot.tone) / timeline.rate_hz;
    t.relative = f.omega_rad / nominal - 1;
    const auto above_noise = [&](double noise_rms) {
        return db(noise_rms * sqrt2 / f.amplitude) < -min_tone_above_noise_db;
    };
    t.present = f.converged && f.amplitude > 0 &&
                std::fabs(t.relative) < max_tone_deviation_ppm * ppm &&
                (above_noise(f.noise_rms) || above_noise(steady_noise_rms(samples, t.fit)));
    if (!t.present)
        return;
    const double snr = f.residual_rms > 0
                           ? std::min(max_weight_snr, f.amplitude * f.amplitude /
                                                          (2 * f.residual_rms * f.residual_rms))
                           : max_weight_snr;
    t.weight = static_cast<double>(frequency(slot.tone)) * frequency(slot.tone) * snr;
}

// The weighted mean of the tones' relative frequencies, in ppm, again
// without those that disagree with it by more than clock_outlier_ppm.
double clock_of(const std::array<ToneState, tone_count>& tones, double fallback_ppm)
{
    double first = 0;
    for (int round = 0; round < 2; ++round) {
        double weight_sum = 0;
        double weighted_sum = 0;
        for (const ToneState& t : tones) {
            if (t.present &&
                (round == 0 || std::fabs(t.relative - first) < clock_outlier_ppm * ppm)) {
                weight_sum += t.weight;
                weighted_sum += t.weight * t.relative;
            }
        }
        if (!(weight_sum > 0))
            return round == 0 ? fallback_ppm : first / ppm;
        first = weighted_sum / weight_sum;
    }
    return first / ppm;
}

double onset_offset_rad(const ToneState& t, const Timeline& timeline, const Slot& slot,
                        const ReferenceTone& reference)
{
    return onset_phase_rad(t.fit, timeline, slot) - reference.onset_phase_rad;
}

const Slot& tone_slot(std::size_t k)
{
    const std::size_t index = k + k / tones_per_group;
    return schedule[index];
}

// The ladder sample under `timeline` of file sample n.
double ladder_position(const Timeline& timeline, double n)
{
    return (n - timeline.start_samples) * ladder_rate_hz * (1 + timeline.clock_ppm * ppm) /
           timeline.rate_hz;
}

// Tone k's fitted amplitude, or where it was not measured (the tone the
// samples went missing from fits badly) the nearest measured tone's.
double level_near(const std::array<ToneState, tone_count>& tones, std::size_t k)
{
    for (std::size_t d = 0; d < tones.size(); ++d) {
        if (k >= d && tones[k - d].present)
            return tones[k - d].fit.sine.amplitude;
        if (k + d < tones.size() && tones[k + d].present)
            return tones[k + d].fit.sine.amplitude;
    }
    return 0;
}

// The ladder as the fitted tones say it sounds at file sample n under
// `timeline`: 0 in a silence or where a tone was not measured.
double model_at(const std::array<ToneState, tone_count>& tones, const Timeline& timeline,
                const std::array<ReferenceTone, tone_count>& reference, double polarity, double n)
{
    const double ladder = ladder_position(timeline, n);
    if (ladder < 0 || ladder >= sample_count)
        return 0;
    const Slot& slot = schedule[static_cast<std::size_t>(ladder / block_samples)];
    if (slot.is_silence())
        return 0;
    const auto k = static_cast<std::size_t>(slot.tone - 1);
    const double amplitude = level_near(tones, k);
    const double since_onset = n - timeline.position_samples(slot.first_sample);
    return polarity * amplitude *
           std::sin(timeline.omega_rad(slot.tone) * since_onset + reference[k].onset_phase_rad);
}

// Where, between first and last, the samples stop following the ladder as
// `early` places it and start following it as `late` does: the block
// boundary that minimises the misfit of the one before it and of the other
// after it.
double find_step(SampleView x, double rate_hz, double first, double last,
                 const std::array<ToneState, tone_count>& tones,
                 const std::array<Timeline, 2>& timelines,
                 const std::array<ReferenceTone, tone_count>& reference, double polarity)
{
    const std::int64_t block = std::max<std::int64_t>(1, std::llround(dropout_block_s * rate_hz));
    const auto lo = std::max<std::int64_t>(0, std::llround(first));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(x.size()), std::llround(last));
    std::vector<double> early;
    std::vector<double> late;
    for (std::int64_t b = lo; b + block <= hi; b += block) {
        double e = 0;
        double l = 0;
        for (std::int64_t i = b; i < b + block; ++i) {
            const double v = x[static_cast<std::size_t>(i)];
            const auto n = static_cast<double>(i);
            const double de = v - model_at(tones, timelines[before_step], reference, polarity, n);
            const double dl = v - model_at(tones, timelines[after_step], reference, polarity, n);
            e += de * de;
            l += dl * dl;
        }
        early.push_back(e);
        late.push_back(l);
    }
    double late_total = 0;
    for (const double v : late)
        late_total += v;
    double best = late_total;
    std::size_t best_at = 0;
    double early_sum = 0;
    double late_sum = late_total;
    for (std::size_t b = 0; b < early.size(); ++b) {
        early_sum += early[b];
        late_sum -= late[b];
        if (early_sum + late_sum < best) {
            best = early_sum + late_sum;
            best_at = b + 1;
        }
    }
    return static_cast<double>(lo + static_cast<std::int64_t>(best_at) * block);
}

// One tone's figures from its fit: frequency in the file's time base;
// level (AES17: 20 log10 of the peak amplitude, full scale 1.0); gain
// against the reference's fitted amplitude; phase against the reference's
// onset phase once the common delay and polarity are removed (`phase_rad`),
// wrapped to (-180, 180]; THD_F over the harmonics the fit counted below
// 0.95 x Nyquist (absent when none is); THD+N from the residual of
// fundamental and DC, against the fundamental's RMS.
ToneResult tone_figures(const Slot& slot, const SineFit& f, double rate_hz, double phase_rad,
                        const ReferenceTone& reference)
{
    ToneResult t;
    t.tone = slot.tone;
    t.nominal_hz = slot.frequency_hz;
    t.missing = false;
    t.frequency_hz = f.omega_rad * rate_hz / (2 * pi);
    t.level_dbfs = db(f.amplitude);
    t.gain_db = db(f.amplitude / reference.amplitude);
    t.phase_deg = wrap_deg(phase_rad);
    t.harmonics = f.harmonics;
    if (f.harmonics > 0) {
        double sum = 0;
        for (int h = 2; h <= f.harmonics + 1; ++h)
            sum += f.harmonic_amplitude[static_cast<std::size_t>(h)] *
                   f.harmonic_amplitude[static_cast<std::size_t>(h)];
        t.thd_db = db(std::sqrt(sum) / f.amplitude);
    }
    t.thdn_db = db(f.residual_rms * sqrt2 / f.amplitude);
    return t;
}

// How many of the reference's samples, laid from file sample `first` on,
// the file does not hold exactly as 16-bit codes (missing ones count).
std::int64_t differing_samples(SampleView x, std::int64_t first)
{
    const std::vector<std::int16_t>& codes = reference_codes();
    std::int64_t differing = 0;
    for (std::int32_t i = 0; i < sample_count; ++i) {
        const std::int64_t at = first + i;
        const bool same = at >= 0 && at < static_cast<std::int64_t>(x.size()) &&
                          x[static_cast<std::size_t>(at)] * reference_full_scale_codes ==
                              codes[static_cast<std::size_t>(i)];
        differing += same ? 0 : 1;
    }
    return differing;
}

// Phase evidence of the measured tones `take(k)` accepts, under `timeline`.
template <typename Take>
std::vector<PhaseEvidence>
evidence_of(const std::array<ToneState, tone_count>& tones, const Timeline& timeline,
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

// Where exactly samples went missing (or were added) around a step: which
// of the unsure tones lie after it (refitted there) and which one it broke.
// Returns the file sample of the gap's onset; `in_tone` the tone, absent
// inside a silence.  With no tone surely before the step, the earlier
// timeline borrowed the later one's alignment: the tones that turn out to
// be before it align it again.
double place_step(SampleView samples, double rate, const TimingStep& step,
                  std::array<ToneState, tone_count>& tones,
                  const std::array<bool, tone_count>& unsure, std::array<Timeline, 2>& timelines,
                  const std::array<ReferenceTone, tone_count>& reference, bool inverted,
                  bool borrowed, std::optional<std::int16_t>& in_tone)
{
    double step_at =
        find_step(samples, rate, timelines[before_step].position_samples(step.last_before_ladder),
                  timelines[after_step].position_samples(step.first_after_ladder), tones, timelines,
                  reference, inverted ? -1 : 1);
    for (std::size_t k = 0; k < tones.size(); ++k) {
        if (!unsure[k])
            continue;
        const Slot& slot = tone_slot(k);
        if (timelines[after_step].position_samples(slot.first_sample) >= step_at) {
            tones[k].side = after_step;
            fit_one(samples, timelines[after_step], slot, tones[k]);
        } else if (timelines[before_step].position_samples(slot.first_sample + block_samples) >
                   step_at) {
            tones[k].broken = true;
            in_tone = slot.tone;
        }
    }
    // Samples added as zeros (a buffer running dry) follow neither
    // timeline: the gap begins where the envelope collapsed.
    if (in_tone) {
        const auto k = static_cast<std::size_t>(*in_tone - 1);
        const std::int64_t block = std::max<std::int64_t>(1, std::llround(dropout_block_s * rate));
        const double level = dropout_level_fraction * level_near(tones, k);
        const double earliest = timelines[before_step].position_samples(tone_slot(k).first_sample);
        auto at = static_cast<std::int64_t>(step_at);
        while (static_cast<double>(at - block) >= earliest &&
               std::sqrt(2 * sum_of_squares(samples, at - block, at) / static_cast<double>(block)) <
                   level)
            at -= block;
        step_at = static_cast<double>(at);
    }
    if (borrowed) {
        const std::vector<PhaseEvidence> evidence =
            evidence_of(tones, timelines[before_step], reference, [&](std::size_t k) {
                return !tones[k].broken && tones[k].side == before_step;
            });
        // Few tones fix the start only modulo their periods: the search
        // stays within half the shortest of them, around the borrowed
        // alignment.
        double omega_max = 0;
        for (const PhaseEvidence& e : evidence)
            omega_max = std::max(omega_max, e.omega_rad);
        if (!evidence.empty())
            timelines[before_step].start_samples +=
                align_phases(evidence, pi / omega_max, inverted).shift_samples;
    }
    return step_at;
}

}  // namespace

namespace {

// Samples no sound could have made: not a number, infinite, or in a float
// format beyond full scale, where no converter puts a sample.
bool unusable(float v, const SampleFormat& format)
{
    return !std::isfinite(v) || (format.float_samples && std::fabs(v) > 1.0F);
}

std::int64_t count_unusable(SampleView x, const SampleFormat& format)
{
    std::int64_t count = 0;
    for (const float v : x)
        count += static_cast<int>(unusable(v, format));
    return count;
}

// `samples` measured, with `as_read` (the same but for its unusable
// samples, there as they were) for the bit-exact comparison alone.
ChannelReport analyse_usable(SampleView samples, SampleView as_read, const SampleFormat& format)
{
    if (format.sample_rate_hz == ladder_rate_hz)
        start_reference_codes();
    start_reference(format.sample_rate_hz);
    ChannelReport r;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        r.tones[static_cast<std::size_t>(t - 1)].tone = t;
        r.tones[static_cast<std::size_t>(t - 1)].nominal_hz = frequency(t);
    }
    for (std::size_t i = 0; i < r.silences.size(); ++i)
        r.silences[i].after_tone = static_cast<std::int16_t>((i + 1) * tones_per_group);
    r.clipped_samples = count_clipped(samples, format);
    const double rate = format.sample_rate_hz;

    const Located located = locate_ladder(samples, rate);
    if (!located.found) {
        r.reason = located.reason;
        return r;
    }
    const TimingStep& step = located.step;
    // Before a step in the timing (samples missing) one timeline holds,
    // after it the same shifted; without a step both are the same.
    std::array<Timeline, 2> timelines{located.timeline, located.timeline};
    timelines[after_step].start_samples += step.shift_samples;
    const std::array<ReferenceTone, tone_count>& reference = reference_tones(rate);

    // Tones in rising order, each started at the clock the tones before it
    // agree on: the edges' clock is good to tens of ppm, a fitted tone's to
    // a small fraction of one.  Tones between the edges around a step are
    // first fitted where the earlier timeline puts them.
    std::array<ToneState, tone_count> tones{};
    std::array<bool, tone_count> unsure{};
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
    running_ppm = clock_of(tones, std::numeric_limits<double>::quiet_NaN());
    if (!std::isfinite(running_ppm)) {
        r.reason = "no tone found";
        return r;
    }
    for (Timeline& t : timelines)
        t.clock_ppm = running_ppm;

    // The start to a fraction of a sample, and the polarity, from phases:
    // each side of a step on the tones surely on it.
    std::array<PhaseAlignment, 2> aligned{};
    std::array<std::size_t, 2> evidence_count{};
    for (const Side side : {before_step, after_step}) {
        const std::vector<PhaseEvidence> evidence =
            evidence_of(tones, timelines[side], reference,
                        [&](std::size_t k) { return !unsure[k] && tones[k].side == side; });
        aligned[side] = align_phases(evidence, phase_search_s * rate);
        evidence_count[side] = evidence.size();
    }
    if (evidence_count[before_step] == 0)
        aligned[before_step] = aligned[after_step];
    if (evidence_count[after_step] == 0)
        aligned[after_step] = aligned[before_step];
    for (const Side side : {before_step, after_step})
        timelines[side].start_samples += aligned[side].shift_samples;
    r.inverted = evidence_count[before_step] >= evidence_count[after_step]
                     ? aligned[before_step].inverted
                     : aligned[after_step].inverted;

    double step_at = 0;
    if (step.present) {
        std::optional<std::int16_t> in_tone;
        step_at = place_step(samples, rate, step, tones, unsure, timelines, reference, r.inverted,
                             evidence_count[before_step] == 0, in_tone);
        r.dropouts.push_back({step_at / rate, in_tone});
    }

    for (std::size_t k = 0; k < tones.size(); ++k) {
        const ToneState& state = tones[k];
        if (!state.present)
            continue;
        const Slot& slot = tone_slot(k);
        const Timeline& timeline = timelines[state.side];
        const SineFit& f = state.fit.sine;
        r.tones[k] = tone_figures(slot, f, rate,
                                  onset_offset_rad(state, timeline, slot, reference[k]) -
                                      (r.inverted ? pi : 0),
                                  reference[k]);
        if (!state.broken) {
            const double guard = dropout_edge_guard_s * ladder_rate_hz;
            find_dropouts(samples, rate, timeline.position_samples(slot.first_sample + guard),
                          timeline.position_samples(slot.first_sample + block_samples - guard), f,
                          state.fit.window, slot.tone, r.dropouts);
        }
    }
    std::sort(r.dropouts.begin(), r.dropouts.end(),
              [](const Dropout& a, const Dropout& b) { return a.time_s < b.time_s; });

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

    Timeline& timeline = timelines[before_step];
    // Bit-exactness: only at the ladder's own rate and a whole start.
    const double whole = std::round(timeline.start_samples);
    if (rate == ladder_rate_hz &&
        std::fabs(timeline.start_samples - whole) <= whole_sample_tolerance) {
        r.differing_samples = differing_samples(as_read, static_cast<std::int64_t>(whole));
        r.bit_exact = r.differing_samples == 0;
        if (r.bit_exact)
            timeline.start_samples = whole;  // the ladder is there verbatim
    }

    r.found = true;
    r.start_samples = timeline.start_samples;
    r.start_s = timeline.start_samples / rate;
    r.clock_ppm = timeline.clock_ppm;
    summarise(r);
    return r;
}

}  // namespace

ChannelReport analyse_channel(SampleView samples, const SampleFormat& format)
{
    const std::int64_t unusable_count = count_unusable(samples, format);
    if (unusable_count == 0)
        return analyse_usable(samples, samples, format);
    // Left out as a gap of zeros: what sound is around them still
    // measures, and their count fails the limits.
    std::vector<float> usable(samples.begin(), samples.end());
    for (float& v : usable)
        v = unusable(v, format) ? 0.0F : v;
    const SampleView as_read = samples;
    ChannelReport r = analyse_usable(usable, as_read, format);
    r.nonfinite_samples = unusable_count;
    return r;
}

}  // namespace toneladder::measure
