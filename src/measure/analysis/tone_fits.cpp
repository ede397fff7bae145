// Fit: the tones where a timeline puts them, judged there or missing.
#include "measure/analysis/tone_fits.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "core/portable_math.h"
#include "measure/analysis/clock.h"
#include "measure/analysis/decibels.h"
#include "measure/analysis/fit.h"
#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

// A channel's harmonics are shared out as this many jobs, each a fixed
// share of the tones: a job a tone starts a thread a tone where the caller
// has threads, which costs more than a tone's harmonics take (a 10 s 48 kHz
// stereo run then took a fifth longer; with four, as long as ever).
constexpr std::size_t harmonic_jobs = 4;

// A tone must stand this far above the noise its fit leaves (what is not
// the tone, its DC or its harmonics) to be measured; below, it is missing.
// Distortion alone does not make a tone missing: a clipped tone is there.
constexpr double min_tone_above_noise_db = 10;
constexpr std::size_t steady_noise_parts = 8;
// A fit more than this far from the nominal frequency found something else.
constexpr double max_tone_deviation_ppm = 3000;
// A tone refused by its window's noise is still measured this far above the
// capture's floor, as far as the window's noise asks: a fit to the floor's
// noise alone, over a 160 ms window, stays 23 dB or more below it (at odds
// of 1e-4), and the reverberation of a tone 250 Hz away, which a fit at the
// clock's frequency sees only through its decay's spectrum, 15 dB or more.
constexpr double min_tone_above_floor_db = min_tone_above_noise_db;
// What the fit leaves of a tone's window, harmonics and all, may hold at
// most this much more power than the fundamental: a gap or a splice leaves
// at most the tone's own samples there, twice the tone in their parts (a
// phase turned over), while a window the tone is a trace in holds
// something else (a codec's transients around a tone at -128 dBFS once
// left its window's SNR at -22 dB, most of its parts quiet).
constexpr double max_rest_over_tone_db = 6;
// A tone whose noise is this share or more its harmonics' aliases is judged
// by the rest of its noise: a tone clipped hard is nearly a square wave, and
// its aliases hold a tenth of its power.
constexpr double min_alias_share = 0.9;
// The running clock weighs each tone by f^2 SNR (the inverse variance of
// its relative frequency); this caps the SNR of a noiseless fit.
constexpr double max_weight_snr = 1e12;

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
                             (f.amplitude * portable::sin(f.omega_rad * u + f.phase_rad) + f.dc);
            sum += d * d;
        }
        power[part] =
            hi > lo ? std::max(sum / static_cast<double>(hi - lo) - harmonic_power, 0.0) : 0;
    }
    std::sort(power.begin(), power.end());
    return std::sqrt((power[power.size() / 2 - 1] + power[power.size() / 2]) / 2);
}

// The power (mean square, in the samples' units squared) that what the
// fundamental and DC leave holds on the aliases of the uncounted harmonics
// (orders harmonics + 2 to highest_alias_order folded into (0, pi), each
// line once and a bin or more from DC, Nyquist, the fundamental and the
// counted harmonics), projected over the fit's window.  At the rates
// captures use, a tone, its harmonics and their aliases lie on a 50 Hz grid
// whose whole cycles the 160 ms window holds: there the projections part
// the lines.
double alias_power(SampleView x, const ToneFit& fit)
{
    const SineFit& f = fit.sine;
    const auto n = static_cast<std::size_t>(fit.window.count);
    const double centre = (static_cast<double>(n) - 1) / 2;
    std::vector<float> left(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(i) - centre;
        left[i] =
            static_cast<float>(x[static_cast<std::size_t>(fit.window.first) + i] -
                               (f.amplitude * portable::sin(f.omega_rad * u + f.phase_rad) + f.dc));
    }
    const double bin = 2 * pi / static_cast<double>(n);
    std::vector<double> lines{0, pi};
    for (int h = 1; h <= f.harmonics + 1; ++h)
        lines.push_back(alias_rad(h, f.omega_rad));
    double power = 0;
    const std::size_t whole = n - n % phasor_lanes;
    for (int k = f.harmonics + 2; k <= highest_alias_order; ++k) {
        const double at = alias_rad(k, f.omega_rad);
        if (std::any_of(lines.begin(), lines.end(),
                        [&](double line) { return std::fabs(at - line) < bin; }))
            continue;
        lines.push_back(at);
        LanePhasor phasor(at);
        phasor.anchor(-centre, 0);
        Lanes c{};
        Lanes s{};
        for (std::size_t i = 0; i < whole; i += phasor_lanes) {
            for (std::size_t l = 0; l < phasor_lanes; ++l) {
                c[l] += left[i + l] * phasor.cos_u[l];
                s[l] += left[i + l] * phasor.sin_u[l];
            }
            phasor.turn();
        }
        for (std::size_t i = whole; i < n; ++i) {
            c[i - whole] += left[i] * phasor.cos_u[i - whole];
            s[i - whole] += left[i] * phasor.sin_u[i - whole];
        }
        const double cs = (c[0] + c[1]) + (c[2] + c[3]);
        const double sn = (s[0] + s[1]) + (s[2] + s[3]);
        power += 2 * (cs * cs + sn * sn) / (static_cast<double>(n) * static_cast<double>(n));
    }
    return power;
}

// The tone t there or not, and its weight in the clock.
void settle(ToneFitting& t, const Slot& slot, bool present)
{
    const SineFit& f = t.fit.sine;
    t.present = present;
    t.state = t.present ? ToneState::measured : ToneState::below_noise;
    if (!t.present)
        return;
    const double snr = f.residual_rms > 0
                           ? std::min(max_weight_snr, f.amplitude * f.amplitude /
                                                          (2 * f.residual_rms * f.residual_rms))
                           : max_weight_snr;
    t.weight = static_cast<double>(frequency(slot.tone)) * frequency(slot.tone) * snr;
}

// Whether the tone t's fit says it is there, and its weight in the clock.
void judge(SampleView samples, const Timeline& timeline, const Slot& slot, ToneFitting& t)
{
    const SineFit& f = t.fit.sine;
    const double nominal = 2 * pi * frequency(slot.tone) / timeline.rate_hz;
    t.relative = f.omega_rad / nominal - 1;
    const auto above_noise = [&](double noise_rms) {
        return db(noise_rms * sqrt2 / f.amplitude) < -min_tone_above_noise_db;
    };
    // A tone must outweigh its own harmonics: the noise tests below take
    // them off the noise, and where they outweigh the fundamental, the
    // window holds something else whose leakage the fundamental is.  A tone
    // clipped hard, nearly a square wave, has a THD of -13 dB.  The
    // harmonics hold no more than the fit leaves (their fit on the central
    // half, beside aliases a few bins off, can read them larger: a tone in
    // a room at 48 kHz read a THD of +6 dB over a residual 9 dB below it).
    double harmonic_power = 0;
    for (int h = 2; h <= f.harmonics + 1; ++h)
        harmonic_power += f.harmonic_amplitude[static_cast<std::size_t>(h)] *
                          f.harmonic_amplitude[static_cast<std::size_t>(h)] / 2;
    const bool outweighs_harmonics =
        std::min(harmonic_power, f.residual_rms * f.residual_rms) < f.amplitude * f.amplitude / 2;
    // Only a tone that outweighs all the rest can be a clipped one, and only
    // where its harmonics' aliases hold nearly all its noise: a gap or a
    // splice leaves a noise of its own.
    const auto above_aliases = [&]() {
        if (!(f.amplitude * f.amplitude / 2 > f.residual_rms * f.residual_rms))
            return false;
        const double noise_power = f.noise_rms * f.noise_rms;
        const double aliases = alias_power(samples, t.fit);
        return aliases >= min_alias_share * noise_power &&
               above_noise(std::sqrt(std::max(noise_power - aliases, 0.0)));
    };
    settle(t, slot,
           f.converged && f.amplitude > 0 && std::fabs(t.relative) < max_tone_deviation_ppm * ppm &&
               outweighs_harmonics &&
               (above_noise(f.noise_rms) || above_noise(steady_noise_rms(samples, t.fit)) ||
                above_aliases()));
}

// What judge says of a tone from its fundamental alone, where that is
// already sure: a tone standing clear of the residual, harmonics and all,
// stands clear of the noise they leave, provided fitting them succeeds
// (finish_ahead checks).  Unsure, the harmonics are fitted here.  Whether
// they are still to fit.
bool judge_ahead(SampleView samples, const Timeline& timeline, const Slot& slot,
                 const FundamentalFit& fundamental, ToneFitting& t)
{
    const SineFit& f = t.fit.sine;
    const double nominal = 2 * pi * frequency(slot.tone) / timeline.rate_hz;
    t.relative = f.omega_rad / nominal - 1;
    if (f.converged && f.amplitude > 0 && std::fabs(t.relative) < max_tone_deviation_ppm * ppm &&
        db(f.residual_rms * sqrt2 / f.amplitude) < -min_tone_above_noise_db) {
        settle(t, slot, true);
        return true;
    }
    t.fit.sine = with_harmonics(samples.data() + t.fit.window.first,
                                static_cast<std::size_t>(t.fit.window.count), fundamental);
    judge(samples, timeline, slot, t);
    return false;
}

}  // namespace

void fit_one(SampleView samples, const Timeline& timeline, const Slot& slot, ToneFitting& t)
{
    t.present = false;
    const double omega0 = timeline.omega_rad(slot.tone);
    // Above the file's Nyquist frequency, or within one window's resolution
    // of it, where a sine's samples no longer tell its amplitude from its
    // phase.
    const Span w = measuring_window(timeline, slot);
    if (!(omega0 < pi - 2 * pi / static_cast<double>(w.count))) {
        t.state = ToneState::above_nyquist;
        return;
    }
    if (w.first < 0 || w.first + w.count > static_cast<std::int64_t>(samples.size())) {
        t.state = ToneState::not_captured;
        return;
    }
    t.fit = fit_tone(samples, timeline, slot, omega0);
    judge(samples, timeline, slot, t);
}

bool fit_one_ahead(SampleView samples, const Timeline& timeline, const Slot& slot, ToneFitting& t,
                   FundamentalFit& fundamental)
{
    const Span w = measuring_window(timeline, slot);
    if (w.count <= 0 ||
        !(timeline.omega_rad(slot.tone) < pi - 2 * pi / static_cast<double>(w.count)) ||
        w.first < 0 || w.first + w.count > static_cast<std::int64_t>(samples.size())) {
        fit_one(samples, timeline, slot, t);
        return false;
    }
    t.present = false;
    t.fit.window = w;
    fundamental = fit_fundamental(samples.data() + w.first, static_cast<std::size_t>(w.count),
                                  timeline.omega_rad(slot.tone));
    t.fit.sine = fundamental.sine;
    if (!fundamental.harmonics_due) {
        judge(samples, timeline, slot, t);
        return false;
    }
    return judge_ahead(samples, timeline, slot, fundamental, t);
}

bool finish_ahead(SampleView samples, const Timeline& timeline, const Slot& slot,
                  const FundamentalFit& fundamental, ToneFitting& t)
{
    const bool said = t.present;
    t.fit.sine = with_harmonics(samples.data() + t.fit.window.first,
                                static_cast<std::size_t>(t.fit.window.count), fundamental);
    judge(samples, timeline, slot, t);
    return t.present == said;
}

void refit_on(SampleView samples, const Timeline& timeline, const Slot& slot, const Span& window,
              ToneFitting& t)
{
    t.present = false;
    t.state = ToneState::below_noise;
    if (window.first < 0 || window.count <= 0 ||
        window.first + window.count > static_cast<std::int64_t>(samples.size()))
        return;
    t.fit.window = window;
    t.fit.sine = fit_sine(samples.data() + window.first, static_cast<std::size_t>(window.count),
                          timeline.omega_rad(slot.tone));
    judge(samples, timeline, slot, t);
}

void refuse_outweighed(ToneFitting& t)
{
    const SineFit& f = t.fit.sine;
    if (t.present && !(db(f.residual_rms * sqrt2 / f.amplitude) <= max_rest_over_tone_db)) {
        t.present = false;
        t.state = ToneState::below_noise;
    }
}

void admit_above_floor(SampleView samples, const Timeline& timeline, const Slot& slot,
                       double floor_dbfs, ToneFitting& t)
{
    const Span& w = t.fit.window;
    if (t.present || t.state != ToneState::below_noise || !t.fit.sine.converged || w.first < 0 ||
        w.count <= 0 || w.first + w.count > static_cast<std::int64_t>(samples.size()))
        return;
    const double nominal = 2 * pi * frequency(slot.tone) / timeline.rate_hz;
    const double relative = t.fit.sine.omega_rad / nominal - 1;
    const SineFit held = fit_sine(samples.data() + w.first, static_cast<std::size_t>(w.count),
                                  timeline.omega_rad(slot.tone), Frequency::held);
    if (!(std::fabs(relative) < max_tone_deviation_ppm * ppm))
        return;
    if (held.converged && held.amplitude > 0 &&
        db(held.amplitude) - floor_dbfs >= min_tone_above_floor_db) {
        t.fit.sine = held;
        t.present = true;
        t.state = ToneState::measured;
        t.relative = relative;
        t.weight = 0;
    }
}

double level_near(const std::array<ToneFitting, tone_count>& tones, std::size_t k)
{
    for (std::size_t d = 0; d < tones.size(); ++d) {
        if (k >= d && tones[k - d].present)
            return tones[k - d].fit.sine.amplitude;
        if (k + d < tones.size() && tones[k + d].present)
            return tones[k + d].fit.sine.amplitude;
    }
    return 0;
}

double onset_offset_rad(const ToneFitting& t, const Timeline& timeline, const Slot& slot,
                        const ReferenceTone& reference)
{
    return onset_phase_rad(t.fit, timeline, slot) - reference.onset_phase_rad;
}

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

}  // namespace toneladder::measure
