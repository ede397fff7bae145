// The analysis against ladders degraded with a known truth.  First the
// fixtures themselves are checked with a small independent sine fit, so that
// a wrong truth cannot pass for a wrong analysis; then each accuracy the
// measuring command promises is checked against that truth, with its
// tolerance beside the check.
#include "measure/analysis/analyse.h"
#include "measure/analysis/onset.h"
#include "measure/capture.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;
using toneladder::measure::SampleFormat;
using toneladder::measure::ToneResult;
using toneladder::measure::ToneState;

namespace {

// Tones measured on their central 160 ms, 20 ms in from each edge.
constexpr double edge_guard_s = 0.020;
constexpr double window_s = 0.160;

// A tone whose true gain is above this must be measured; deeper ones (the
// top of a resampler's transition band) may be reported missing.
constexpr double measurable_db = -20.0;

SampleFormat pcm16(double rate_hz) { return {rate_hz, 32767.0 / 32768.0, -1.0}; }
SampleFormat pcm24(double rate_hz) { return {rate_hz, 8388607.0 / 8388608.0, -1.0}; }
SampleFormat float32(double rate_hz) { return {rate_hz, 1.0, -1.0}; }

std::size_t at(std::int16_t t) { return static_cast<std::size_t>(t - 1); }

double nyquist_hz(const Degraded& d) { return d.sample_rate_hz / 2.0; }

// Tone t of a fixture, fitted where its truth says it lies, at `harmonic`
// times its frequency.
SineFit fit_tone(const Degraded& d, std::int16_t t, int harmonic = 1)
{
    const double origin = file_position_samples(d, tone_start(t));
    const auto first =
        static_cast<std::int64_t>(std::ceil(origin + edge_guard_s * d.sample_rate_hz));
    const auto count = static_cast<std::int64_t>(window_s * d.sample_rate_hz);
    return fit_sine(d.samples, d.sample_rate_hz, harmonic * file_frequency_hz(d, t), origin, first,
                    count);
}

double wrapped_deg(double deg) { return std::remainder(deg, 360.0); }

double reference_level_dbfs(std::int16_t t)
{
    static const Degraded ref = reference();
    return fit_tone(ref, t).level_dbfs;
}

std::string described(const std::vector<measure::Dropout>& dropouts)
{
    std::string text = "dropouts:";
    for (const auto& g : dropouts) {
        text += " " + std::to_string(g.time_s) + " s (tone " +
                (g.tone ? std::to_string(*g.tone) : std::string("none")) + ")";
    }
    return text;
}

ChannelReport analyse(const Degraded& d, const SampleFormat& format)
{
    return measure::analyse_channel(decoded(d.samples), format,
                                    reference_at(format.sample_rate_hz));
}
ChannelReport analyse(const Degraded& d) { return analyse(d, float32(d.sample_rate_hz)); }

bool every_figure_absent(const ToneResult& r)
{
    return !r.frequency_hz && !r.level_dbfs && !r.gain_db && !r.phase_deg && !r.thd_db &&
           !r.harmonics && !r.thdn_db;
}

bool every_figure_present(const ToneResult& r)
{
    return r.frequency_hz && r.level_dbfs && r.gain_db && r.phase_deg && r.harmonics && r.thdn_db &&
           (r.thd_db.has_value() == (*r.harmonics > 0));
}

// Start, in the file's samples and seconds, and polarity.
void expect_placed(const ChannelReport& r, const Degraded& d, double tolerance_samples)
{
    EXPECT_NEAR(r.start_samples, d.start_samples, tolerance_samples);
    EXPECT_NEAR(r.start_s, d.start_samples / d.sample_rate_hz,
                tolerance_samples / d.sample_rate_hz);
    EXPECT_EQ(r.inverted, d.inverted);
}

// Every tone the truth says is measurable has all its figures and its gain
// within `tolerance_db`; a tone above Nyquist is missing with no figures; a
// tone deep in a stop band may be missing, and otherwise reads low.
void expect_gains(const ChannelReport& r, const Degraded& d, double tolerance_db)
{
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        SCOPED_TRACE("tone " + std::to_string(t));
        const ToneResult& tone = r.tones[at(t)];
        EXPECT_EQ(tone.tone, t);
        EXPECT_EQ(tone.nominal_hz, frequency(t));
        const double truth_db = d.gain_db[at(t)];
        if (file_frequency_hz(d, t) > nyquist_hz(d)) {
            EXPECT_TRUE(tone.missing);
            EXPECT_TRUE(every_figure_absent(tone));
        } else if (truth_db >= measurable_db) {
            ASSERT_FALSE(tone.missing);
            ASSERT_TRUE(every_figure_present(tone));
            EXPECT_NEAR(*tone.gain_db, truth_db, tolerance_db);
        } else if (tone.missing) {
            EXPECT_TRUE(every_figure_absent(tone));
        } else {
            ASSERT_TRUE(tone.gain_db);
            EXPECT_LT(*tone.gain_db, measurable_db + tolerance_db);
        }
    }
}

// Every measurable tone reads its frequency in the file's time within
// `tolerance_ppm` of it (the clock's own tolerance) and 0.01 Hz.
void expect_frequencies(const ChannelReport& r, const Degraded& d, double tolerance_ppm)
{
    constexpr double resolution_hz = 0.01;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const ToneResult& tone = r.tones[at(t)];
        if (d.gain_db[at(t)] < measurable_db || !tone.frequency_hz) {
            continue;  // expect_gains says whether it may be missing
        }
        const double truth_hz = file_frequency_hz(d, t);
        EXPECT_NEAR(*tone.frequency_hz, truth_hz, truth_hz * tolerance_ppm * 1e-6 + resolution_hz)
            << "tone " << t;
    }
}

struct TruthCase {
    const char* name;
    Degraded d;
    bool phase_known;  // a linear-phase system: every tone starts at phase 0 where the truth says
};

}  // namespace

// ---------------------------------------------------------------------------
// The fixtures' own truths, read back by the independent fit.

// Each tone, fitted where the truth puts it, at the frequency the truth
// gives: its level is the reference's plus the true gain to 0.002 dB (the
// kernel's aliases are 90 dB down), and behind a linear-phase system its
// phase is that of the reference's sine to 0.5 degree, which pins the
// true start to a small fraction of a sample.
TEST(DegradeTruth, EveryToneReadsItsTrueGainWhereItsTrueStartPutsIt)
{
    const Degraded ref = reference();
    const TruthCase cases[] = {
        {"reference", ref, true},
        {"-6 dB inverted", scaled(ref, -6.0, true), true},
        {"fractional delay", resampled(ref, {22050, 0, 777.25}), true},
        {"44.1 kHz", resampled(ref, {44100, 0, 1234.37}), true},
        {"48 kHz", resampled(ref, {48000, 0, 0}), true},
        {"96 kHz", resampled(ref, {96000, 0, 5000.5}), true},
        {"16 kHz", resampled(ref, {16000, 0, 100}), true},
        {"8 kHz", resampled(ref, {8000, 0, 33.3}), true},
        {"+300 ppm", resampled(ref, {22050, 300, 10}), true},
        {"-1000 ppm", resampled(ref, {22050, -1000, 10}), true},
        {"48 kHz +1000 ppm", resampled(ref, {48000, 1000, 10}), true},
        {"peaking EQ", filtered(ref, peaking_eq(22050, 4000, 6.0, 1.0)), false},
        {"high-pass", filtered(ref, high_pass(22050, 3000, 0.707)), false},
    };
    constexpr double level_tolerance_db = 0.002;
    constexpr double phase_tolerance_deg = 0.5;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            const double truth_db = c.d.gain_db[at(t)];
            if (file_frequency_hz(c.d, t) > nyquist_hz(c.d) || truth_db < measurable_db) {
                continue;
            }
            SCOPED_TRACE("tone " + std::to_string(t));
            const SineFit fit = fit_tone(c.d, t);
            EXPECT_NEAR(fit.level_dbfs, reference_level_dbfs(t) + truth_db, level_tolerance_db);
            if (c.phase_known) {
                const double expected_deg = c.d.inverted ? 180.0 : 0.0;
                EXPECT_NEAR(wrapped_deg(fit.phase_deg - expected_deg), 0.0, phase_tolerance_deg);
            }
        }
    }
}

// A steady sine through the interpolator reads the computed response to
// 0.001 dB, in the pass band and down the transition band alike.
TEST(DegradeTruth, ResamplerResponseIsWhatASineReads)
{
    struct Case {
        Resampling r;
        double frequency_hz;
    };
    const Case cases[] = {
        {{44100, 0, 0}, 1250},    {{44100, 0, 0}, 10250},     {{44100, 0, 0}, 10500},
        {{48000, 0, 0}, 9000},    {{96000, 0, 0}, 10750},     {{16000, 0, 0}, 7500},
        {{22050, 300, 0}, 10000}, {{22050, -1000, 0}, 10500},
    };
    constexpr double level_dbfs = -6.0;
    constexpr double tolerance_db = 0.001;
    constexpr std::int64_t length_samples = sample_rate_hz / 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.r.rate_hz) + " Hz, " + std::to_string(c.frequency_hz));
        const Samples out =
            resample(steady_sine(length_samples, sample_rate_hz, c.frequency_hz, level_dbfs),
                     sample_rate_hz, c.r);
        const double out_hz = c.frequency_hz * (1.0 + c.r.clock_ppm * 1e-6);
        const auto quarter = static_cast<std::int64_t>(out.size() / 4);
        const SineFit fit = fit_sine(out, c.r.rate_hz, out_hz, 0, quarter, 2 * quarter);
        EXPECT_NEAR(fit.level_dbfs,
                    level_dbfs + resampler_gain_db(c.frequency_hz, sample_rate_hz, c.r),
                    tolerance_db);
    }
}

// The top of the interpolator's response: flat to 10 kHz, then the
// transition band, so that resampled ladders really lose their top tones.
TEST(DegradeTruth, ResamplerPassesTheLadderAndCutsItsTop)
{
    const Resampling to_48k{48000, 0, 0};
    constexpr double ripple_db = 0.001;
    for (std::int16_t t = 1; frequency(t) <= 10000; ++t) {
        EXPECT_NEAR(resampler_gain_db(frequency(t), sample_rate_hz, to_48k), 0.0, ripple_db);
    }
    EXPECT_LT(resampler_gain_db(frequency(tone_count), sample_rate_hz, to_48k), -60.0);
}

// A biquad's steady state reads its analytic response to 0.001 dB.
TEST(DegradeTruth, BiquadResponseIsWhatASineReads)
{
    const Biquad filters[] = {peaking_eq(22050, 4000, 6.0, 1.0), peaking_eq(22050, 8000, -9.0, 2.0),
                              high_pass(22050, 3000, 0.707)};
    const double frequencies_hz[] = {1250, 3000, 4000, 8000, 11000};
    constexpr double tolerance_db = 0.001;
    constexpr std::int64_t length_samples = sample_rate_hz;
    for (const Biquad& f : filters) {
        for (const double hz : frequencies_hz) {
            SCOPED_TRACE(hz);
            const Samples out = filter(steady_sine(length_samples, sample_rate_hz, hz, 0.0), f);
            const SineFit fit =
                fit_sine(out, sample_rate_hz, hz, 0, length_samples / 2, length_samples / 2);
            EXPECT_NEAR(fit.level_dbfs, magnitude_db(f, sample_rate_hz, hz), tolerance_db);
        }
    }
}

// The distortion's THD, fundamental and harmonic count follow the algebra:
// fitted harmonic by harmonic on the tone, to 0.01 dB.
TEST(DegradeTruth, DistortionIsWhatTheHarmonicsRead)
{
    const Degraded d = distorted(scaled(reference(), -6.0, false), 0.04, 0.16);
    struct Case {
        std::int16_t t;
        int harmonics;
    };
    // At 22050 Hz: tone 1 (1250 Hz) counts harmonics 2..8, tone 9 (3250 Hz)
    // 2 and 3, tone 12 (4000 Hz) only the 2nd, tone 30 none.
    const Case cases[] = {{1, 7}, {9, 2}, {12, 1}, {30, 0}};
    constexpr double tolerance_db = 0.01;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        const Distortion& truth = *d.distortion[at(c.t)];
        EXPECT_EQ(truth.harmonics, c.harmonics);
        ASSERT_EQ(truth.thd_db.has_value(), c.harmonics > 0);
        const double fundamental_dbfs = fit_tone(d, c.t).level_dbfs;
        EXPECT_NEAR(fundamental_dbfs, reference_level_dbfs(c.t) + d.gain_db[at(c.t)], tolerance_db);
        if (c.harmonics == 0) {
            continue;
        }
        // Only the 2nd and 3rd are made; the 3rd counts where two fit.
        const auto power_of = [&](int k) {
            return std::pow(10.0, fit_tone(d, c.t, k).level_dbfs / 10.0);
        };
        const double power = power_of(2) + (c.harmonics >= 2 ? power_of(3) : 0.0);
        EXPECT_NEAR(10.0 * std::log10(power) - fundamental_dbfs, *truth.thd_db, tolerance_db);
    }
}

// Noise reads its level, by the sine convention, over the silences' central
// parts, and the tones' fit residuals give the THD+N truth.  Pooled over ten
// silences and forty tones the power estimates scatter by about 0.03 dB;
// 0.15 dB leaves five times that.
TEST(DegradeTruth, NoiseIsWhatItsPowerReads)
{
    constexpr double noise_dbfs = -60.0;
    const Degraded d = with_noise(scaled(reference(), -10.0, false), noise_dbfs, 7);
    constexpr double tolerance_db = 0.15;
    ASSERT_TRUE(d.noise_dbfs);
    EXPECT_DOUBLE_EQ(*d.noise_dbfs, noise_dbfs);
    const auto power = [](double db) { return std::pow(10.0, db / 10.0); };
    const auto db = [](double p) { return 10.0 * std::log10(p); };
    double silence_power = 0;
    double thdn_read = 0;
    double thdn_truth = 0;
    for (const Slot& slot : schedule) {
        if (slot.is_silence()) {
            const std::int64_t first = slot.first_sample + sample_rate_hz / 50;
            const std::int64_t count = sample_rate_hz * 16 / 100;
            double sum = 0;
            for (std::int64_t i = first; i < first + count; ++i) {
                sum +=
                    d.samples[static_cast<std::size_t>(i)] * d.samples[static_cast<std::size_t>(i)];
            }
            silence_power += 2.0 * sum / static_cast<double>(count) / silence_count;
        } else {
            const SineFit fit = fit_tone(d, slot.tone);
            thdn_read += power(db(2.0 * fit.residual_rms * fit.residual_rms) - fit.level_dbfs);
            thdn_truth += power(*d.thdn_db[at(slot.tone)]);
        }
    }
    EXPECT_NEAR(db(silence_power), noise_dbfs, tolerance_db);
    EXPECT_NEAR(db(thdn_read), db(thdn_truth), tolerance_db);
}

// Gaps land where their truth says and change what it says.
TEST(DegradeTruth, GapsAreWhereTheySay)
{
    const Degraded ref = reference();
    constexpr double length_s = 0.010;
    const Degraded zeroed = with_dropout(ref, 13, 0.060, length_s);
    ASSERT_EQ(zeroed.gaps.size(), 1U);
    const Gap gap = zeroed.gaps[0];
    const auto first = static_cast<std::int64_t>(std::llround(gap.time_s * sample_rate_hz));
    EXPECT_EQ(first, tone_start(13) + 1323);  // 60 ms into the tone
    std::int64_t changed = 0;
    for (std::size_t i = 0; i < ref.samples.size(); ++i) {
        changed += ref.samples[i] != zeroed.samples[i] ? 1 : 0;
    }
    EXPECT_EQ(changed, gap.changed_samples);
    EXPECT_GT(changed, 200);  // 221 zeroed, of which few were 0 already

    // 10 ms is 220.5 samples: 221 go.
    const Degraded cut = with_deletion(ref, 25, 0.080, length_s);
    constexpr std::size_t cut_samples = 221;
    ASSERT_EQ(cut.samples.size(), ref.samples.size() - cut_samples);
    const auto onset = static_cast<std::size_t>(tone_start(25)) + 1764;  // 80 ms into the tone
    EXPECT_EQ(cut.gaps[0].time_s, static_cast<double>(onset) / sample_rate_hz);
    EXPECT_EQ(cut.samples[onset - 1], ref.samples[onset - 1]);
    EXPECT_EQ(cut.samples[onset], ref.samples[onset + cut_samples]);
}

// ---------------------------------------------------------------------------
// The analysis.

// The generator's own samples, in every format that holds them exactly:
// start 0, normal, clock within 0.5 ppm (the generator reads about -0.001),
// bit-exact, every gain 0.000 +- 0.001 dB, every frequency within 0.01 Hz,
// the silences digital, nothing clipped, no dropout.
TEST(Analysis, OwnFileIsBitExactAndFlat)
{
    const Degraded ref = reference();
    const SampleFormat formats[] = {pcm16(sample_rate_hz), pcm24(sample_rate_hz),
                                    float32(sample_rate_hz)};
    constexpr double start_tolerance_samples = 0.01;
    constexpr double clock_tolerance_ppm = 0.5;
    constexpr double gain_tolerance_db = 0.001;
    constexpr double frequency_tolerance_hz = 0.01;
    for (const SampleFormat& format : formats) {
        SCOPED_TRACE(format.clip_positive);
        const ChannelReport r = analyse(ref, format);
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, ref, start_tolerance_samples);
        EXPECT_NEAR(r.clock_ppm, 0.0, clock_tolerance_ppm);
        EXPECT_TRUE(r.bit_exact);
        EXPECT_EQ(r.differing_samples, 0);
        EXPECT_EQ(r.clipped_samples, 0);
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        expect_gains(r, ref, gain_tolerance_db);
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            SCOPED_TRACE(t);
            const ToneResult& tone = r.tones[at(t)];
            ASSERT_TRUE(tone.frequency_hz);
            EXPECT_NEAR(*tone.frequency_hz, frequency(t), frequency_tolerance_hz);
            // No harmonic of a tone above 5236 Hz lies below 0.95 x Nyquist.
            EXPECT_EQ(tone.thd_db.has_value(), 2 * frequency(t) < 0.95 * sample_rate_hz / 2);
        }
        EXPECT_FALSE(r.summary.noise_dbfs);
        EXPECT_FALSE(r.summary.snr_db);
        for (std::int16_t s = 0; s < silence_count; ++s) {
            EXPECT_EQ(r.silences[static_cast<std::size_t>(s)].after_tone,
                      tones_per_group * (s + 1));
            EXPECT_FALSE(r.silences[static_cast<std::size_t>(s)].noise_dbfs) << "silence " << s;
        }
    }
}

// A gain change and an inversion: every gain within 0.01 dB, the polarity
// right, and no longer bit-exact.
TEST(Analysis, GainAndInversion)
{
    struct Case {
        double gain_db;
        bool invert;
    };
    const Case cases[] = {{-6.0, false}, {0.0, true}, {-20.5, true}, {-0.1, false}, {-3.0, true}};
    constexpr double gain_tolerance_db = 0.01;
    constexpr double start_tolerance_samples = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.gain_db) + (c.invert ? " inverted" : ""));
        const Degraded d = scaled(reference(), c.gain_db, c.invert);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, d, start_tolerance_samples);
        EXPECT_FALSE(r.bit_exact);
        expect_gains(r, d, gain_tolerance_db);
    }
}

// The ladder after digital silence, noise, speech or a sweep, by whole or
// fractional samples: start within 1 sample.  Behind a whole-sample delay the
// ladder's own samples are still there, so it is still bit-exact.
TEST(Analysis, DelayIsFoundToASample)
{
    const Degraded ref = reference();
    const double rate = sample_rate_hz;
    struct Case {
        const char* name;
        Degraded d;
        bool whole;
    };
    const Case cases[] = {
        {"1000 samples of silence", preceded_by(ref, digital_silence(1000)), true},
        {"a fractional delay", resampled(ref, {rate, 0, 8158.6}), false},
        {"2.5 s of noise at -40 dBFS", preceded_by(ref, white_noise(55125, -40.0, 1)), true},
        {"9.5 s of noise at -40 dBFS", preceded_by(ref, white_noise(209475, -40.0, 2)), true},
        {"speech", preceded_by(ref, speech_like(72765, rate, 3)), true},
        {"a sweep", preceded_by(ref, linear_sweep(37485, rate, 200, 9000, -6.0)), true},
        {"noise, then a fractional delay",
         resampled(preceded_by(ref, white_noise(30000, -40.0, 4)), {rate, 0, 0.5}), false},
    };
    constexpr double start_tolerance_samples = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelReport r = analyse(c.d, pcm16(rate));
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, c.d, start_tolerance_samples);
        EXPECT_EQ(r.bit_exact, c.whole);
        if (c.whole) {
            EXPECT_EQ(r.differing_samples, 0);
        }
    }
}

// A codec at a low bit rate scatters the tones' phases, so that they say
// nothing of which 4 ms period the start is in, and smears each onset a
// frame early into the silence before it, where the onsets' rise is then
// steepest: the start is where the tones gain their level, not a period
// early at the smear (Opus at 6 kbit/s read 3.7 ms early so).  Where the
// phases are not scattered and agree as a pure delay's, a smear a whole
// period long still leaves the start where the tones gain their level
// (Opus at 12 kbit/s in low-delay mode read 4 ms early so).
TEST(Analysis, SmearedOnsetsLeaveTheStartInItsPeriod)
{
    struct Case {
        double rate_hz;
        std::uint64_t seed;
        double scatter;  // of each tone's period, either way
        double smear_s;
    };
    constexpr double smear_level = 0.2;
    // The scatter moves each tone's phase by up to 0.15 of its period:
    // the start within a period's quarter is in its period.
    constexpr double start_tolerance_s = 0.001;
    for (const Case& c : {Case{sample_rate_hz, 1, 0.15, 0.003}, Case{48000, 2, 0.15, 0.003},
                          Case{sample_rate_hz, 3, 0, 0.004}, Case{48000, 4, 0, 0.004}}) {
        SCOPED_TRACE(std::to_string(c.rate_hz) + " Hz, scatter " + std::to_string(c.scatter));
        const Degraded d = with_smeared_onsets(
            resampled(preceded_by(reference(), digital_silence(4410)), {c.rate_hz, 0, 0}),
            c.scatter, c.smear_s, smear_level, c.seed);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_NEAR(r.start_s, d.start_samples / d.sample_rate_hz, start_tolerance_s);
        EXPECT_FALSE(r.inverted);
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
    }
}

// Resampled to 44.1, 48 and 96 kHz: start within 1 sample at that rate,
// clock within 1 ppm, each tone within 0.02 dB of the interpolator's own
// response (its top tones really are lower, or gone), and no dropout.
TEST(Analysis, ResampledLadderReadsTheResamplersResponse)
{
    const Resampling cases[] = {{44100, 0, 1234.37}, {48000, 0, 0}, {96000, 0, 5000.5}};
    constexpr double start_tolerance_samples = 1.0;
    constexpr double clock_tolerance_ppm = 1.0;
    constexpr double gain_tolerance_db = 0.02;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        const Degraded d = resampled(reference(), c);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, d, start_tolerance_samples);
        EXPECT_NEAR(r.clock_ppm, d.clock_ppm, clock_tolerance_ppm);
        EXPECT_FALSE(r.bit_exact);
        EXPECT_FALSE(r.differing_samples);
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        expect_gains(r, d, gain_tolerance_db);
        expect_frequencies(r, d, clock_tolerance_ppm);
    }
}

// A narrow path recorded at a wider rate (a headset's 8 or 16 kHz link,
// resampled up by the system; a low-pass of 3.4 kHz): the tones above its
// band are gone but for a leak far below the noise, and a linear-phase
// filter's pre-ringing spreads their switches' faint transients as much
// before each onset as after.  Start within a sample,
// no dropout, gains within 0.02 dB of the two interpolators' responses;
// and the path does not ring (the silences after the tones it removed
// never fall below those tones, and once read as 200 ms of ringing, which
// sent a garbling codec's clock to the room's estimator).
TEST(Analysis, NarrowPathIsPlacedByTheTonesItPasses)
{
    struct NarrowCase {
        double narrow_hz;
        double capture_hz;
    };
    const NarrowCase cases[] = {{8000, 22050}, {8000, 48000}, {16000, 48000}, {11025, 44100}};
    constexpr double lead_s = 0.5;
    constexpr double start_tolerance_samples = 1.0;
    constexpr double gain_tolerance_db = 0.02;
    // Two of ringing_s's 2 ms blocks: the interpolators' own tails.
    constexpr double max_ringing_s = 0.004;
    // A microphone's noise, in the tones the path removed as in the silences.
    constexpr double noise_dbfs = -60;
    constexpr std::uint64_t seed = 11;
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.narrow_hz) + " Hz inside " + std::to_string(c.capture_hz));
        const Degraded narrow = resampled(reference(), {c.narrow_hz, 0, 0});
        const Degraded wide = resampled(narrow, {c.capture_hz, 0, 0});
        const Degraded d =
            with_noise(preceded_by(wide, digital_silence(std::llround(lead_s * c.capture_hz))),
                       noise_dbfs, seed);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, d, start_tolerance_samples);
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        expect_gains(r, d, gain_tolerance_db);
        measure::Timeline truth;
        truth.start_samples = d.start_samples;
        truth.rate_hz = d.sample_rate_hz;
        EXPECT_LT(measure::ringing_s(decoded(d.samples), truth), max_ringing_s);
    }
}

// A clock off by up to 1000 ppm either way, alone or on top of a resampling:
// clock within 5 ppm, start within a sample, gains within 0.05 dB.
TEST(Analysis, ClockErrorIsMeasuredAndFollowed)
{
    const Resampling cases[] = {{22050, 300, 0},    {22050, -300, 0},  {22050, 1000, 50},
                                {22050, -1000, 50}, {48000, 300, 200}, {44100, -300, 7.5}};
    constexpr double clock_tolerance_ppm = 5.0;
    constexpr double start_tolerance_samples = 1.0;
    constexpr double gain_tolerance_db = 0.05;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate_hz) + " Hz, " + std::to_string(c.clock_ppm) + " ppm");
        const Degraded d = resampled(reference(), c);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_NEAR(r.clock_ppm, d.clock_ppm, clock_tolerance_ppm);
        expect_placed(r, d, start_tolerance_samples);
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        expect_gains(r, d, gain_tolerance_db);
        expect_frequencies(r, d, clock_tolerance_ppm);
    }
}

// A sound-card loopback, every effect at once: 1.3 s of room noise, then the
// ladder 12 dB down and inverted, played 150 ppm fast into a 48 kHz capture
// that adds its own noise at -70 dBFS.  Start within a sample, clock within
// 5 ppm, gains within 0.05 dB, silences within 0.5 dB of the noise.
TEST(Analysis, LoopbackCaptureReadsEveryEffectAtOnce)
{
    constexpr double capture_noise_dbfs = -70.0;
    const Degraded played =
        preceded_by(scaled(reference(), -12.0, true), white_noise(28665, -50.0, 21));
    const Degraded d = with_noise(resampled(played, {48000, 150, 0}), capture_noise_dbfs, 22);
    constexpr double start_tolerance_samples = 1.0;
    constexpr double clock_tolerance_ppm = 5.0;
    constexpr double gain_tolerance_db = 0.05;
    constexpr double noise_tolerance_db = 0.5;
    const ChannelReport r = analyse(d, pcm16(d.sample_rate_hz));
    ASSERT_TRUE(r.found) << r.reason;
    expect_placed(r, d, start_tolerance_samples);
    EXPECT_NEAR(r.clock_ppm, d.clock_ppm, clock_tolerance_ppm);
    EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
    expect_gains(r, d, gain_tolerance_db);
    for (const auto& silence : r.silences) {
        SCOPED_TRACE(silence.after_tone);
        ASSERT_TRUE(silence.noise_dbfs);
        EXPECT_NEAR(*silence.noise_dbfs, capture_noise_dbfs, noise_tolerance_db);
    }
}

// Equalisers and a high-pass: every gain within 0.05 dB of |H| at the tone.
TEST(Analysis, FilterReadsItsMagnitudeResponse)
{
    const Biquad cases[] = {peaking_eq(22050, 4000, 6.0, 1.0), peaking_eq(22050, 8000, -9.0, 2.0),
                            high_pass(22050, 3000, 0.707)};
    constexpr double gain_tolerance_db = 0.05;
    for (const Biquad& f : cases) {
        SCOPED_TRACE(f.b0);
        const Degraded d = filtered(scaled(reference(), -3.0, false), f);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        expect_gains(r, d, gain_tolerance_db);
        // The summary spans the same truths.
        const auto [lowest, highest] = std::minmax_element(d.gain_db.begin(), d.gain_db.end());
        ASSERT_TRUE(r.summary.gain_min_db && r.summary.gain_max_db && r.summary.ripple_db);
        EXPECT_NEAR(*r.summary.gain_min_db, *lowest, gain_tolerance_db);
        EXPECT_NEAR(*r.summary.gain_max_db, *highest, gain_tolerance_db);
        EXPECT_NEAR(*r.summary.ripple_db, (*highest - *lowest) / 2.0, gain_tolerance_db);
    }
}

// A full-scale tone's peak is 32767 codes of 32768: the reference scaled by
// -3 dB reads 20 log10(32767 / 32768) - 3 dBFS at every tone (AES17), to
// within what 16-bit rounding of the ladder leaves of a fitted amplitude.
TEST(Analysis, LevelReadsTheScaledPeak)
{
    constexpr double gain_db = -3.0;
    constexpr double level_tolerance_db = 0.001;
    const double truth_dbfs = 20 * std::log10(32767.0 / 32768.0) + gain_db;
    const ChannelReport r = analyse(scaled(reference(), gain_db, false));
    ASSERT_TRUE(r.found) << r.reason;
    for (const ToneResult& t : r.tones) {
        SCOPED_TRACE(t.tone);
        ASSERT_TRUE(t.level_dbfs);
        EXPECT_NEAR(*t.level_dbfs, truth_dbfs, level_tolerance_db);
    }
}

// phase_deg is the onset phase against the reference once the common delay
// and polarity are removed, and the start the phases choose takes up a part
// of arg H linear in frequency.  So what a filter must show is arg H less
// such a line: the tones' phase_deg less arg H, unwrapped along the ladder,
// lies on one line through 0 Hz.  A sign error or a phase taken at the
// window's centre instead of the onset leaves tens of degrees off it.  The
// peaking filters hardly turn the phase, so the polarity must read as it
// is; the high-pass turns it by more than 180 degrees across the tones,
// where an inversion and a shift may explain the phases equally: its
// polarity is taken as read and added back.
TEST(Analysis, FilterReadsItsPhaseResponse)
{
    struct Case {
        const char* name;
        std::vector<Biquad> sections;
        std::optional<bool> inverted;
    };
    const Case cases[] = {
        {"peaking +6 dB at 4 kHz", {peaking_eq(22050, 4000, 6.0, 1.0)}, false},
        {"peaking -9 dB at 8 kHz", {peaking_eq(22050, 8000, -9.0, 2.0)}, false},
        {"Butterworth high-pass at 1.5 kHz", butterworth_high_pass(22050, 1500), false}};
    constexpr double phase_tolerance_deg = 0.05;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Degraded d = scaled(reference(), -3.0, false);
        for (const Biquad& f : c.sections)
            d = filtered(d, f);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        if (c.inverted) {
            EXPECT_EQ(r.inverted, *c.inverted);
        }
        const double polarity_deg = r.inverted ? 180 : 0;
        std::vector<double> hz;
        std::vector<double> off_deg;
        for (const ToneResult& t : r.tones) {
            ASSERT_TRUE(t.phase_deg) << "tone " << t.tone;
            const double f = file_frequency_hz(d, t.tone);
            double off = wrapped_deg(*t.phase_deg + polarity_deg -
                                     phase_deg(c.sections, d.sample_rate_hz, f));
            if (!off_deg.empty())
                off = off_deg.back() + wrapped_deg(off - off_deg.back());
            hz.push_back(f);
            off_deg.push_back(off);
        }
        double fo = 0;
        double ff = 0;
        for (std::size_t k = 0; k < hz.size(); ++k) {
            fo += hz[k] * off_deg[k];
            ff += hz[k] * hz[k];
        }
        const double deg_per_hz = fo / ff;
        for (std::size_t k = 0; k < hz.size(); ++k) {
            SCOPED_TRACE("tone " + std::to_string(k + 1));
            EXPECT_NEAR(off_deg[k], deg_per_hz * hz[k], phase_tolerance_deg);
        }
    }
}

// y = x + a x^2 + b x^3: THD within 0.5 dB of the algebra, counting the
// harmonics the algebra counts below 0.95 x the file's Nyquist (at 48 kHz
// far more than at 22050 Hz); a tone with none there has no THD; one whose
// counted harmonics are all zero reads far down.
TEST(Analysis, HarmonicDistortionReadsTheAlgebra)
{
    struct Case {
        double rate_hz, gain_db, a, b;
    };
    const Case cases[] = {{22050, -6.0, 0.04, 0.16},
                          {22050, -6.0, 0.02, 0.0},
                          {22050, -3.0, 0.0, 0.3},
                          {48000, -6.0, 0.04, 0.16}};
    constexpr double thd_tolerance_db = 0.5;
    constexpr double no_harmonic_db = -70.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate_hz) + " Hz, a " + std::to_string(c.a) + ", b " +
                     std::to_string(c.b));
        const Degraded ladder = scaled(reference(), c.gain_db, false);
        const Degraded d = distorted(
            c.rate_hz == sample_rate_hz ? ladder : resampled(ladder, {c.rate_hz, 0, 0}), c.a, c.b);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            if (d.gain_db[at(t)] < measurable_db) {
                continue;  // the top of a resampler's transition band
            }
            SCOPED_TRACE(t);
            const ToneResult& tone = r.tones[at(t)];
            const Distortion& truth = *d.distortion[at(t)];
            ASSERT_FALSE(tone.missing);
            EXPECT_EQ(tone.harmonics, truth.harmonics);
            ASSERT_EQ(tone.thd_db.has_value(), truth.thd_db.has_value());
            if (!truth.thd_db) {
                continue;
            }
            if (std::isfinite(*truth.thd_db)) {
                EXPECT_NEAR(*tone.thd_db, *truth.thd_db, thd_tolerance_db);
            } else {
                EXPECT_LT(*tone.thd_db, no_harmonic_db);
            }
        }
    }
}

// White noise at -60 dBFS: every silence within 0.5 dB of it, and every
// tone's THD+N within 1 dB of the noise against that tone's level.
TEST(Analysis, NoiseReadsInSilencesAndInThdn)
{
    constexpr double noise_dbfs = -60.0;
    const double ladder_gains_db[] = {0.0, -20.0};
    constexpr double noise_tolerance_db = 0.5;
    constexpr double thdn_tolerance_db = 1.0;
    for (const double gain_db : ladder_gains_db) {
        SCOPED_TRACE(gain_db);
        const Degraded d = with_noise(scaled(reference(), gain_db, false), noise_dbfs, 11);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        for (const auto& silence : r.silences) {
            SCOPED_TRACE(silence.after_tone);
            ASSERT_TRUE(silence.noise_dbfs);
            EXPECT_NEAR(*silence.noise_dbfs, noise_dbfs, noise_tolerance_db);
        }
        // The loudest silence, and the median tone (the ladder's level) over it.
        ASSERT_TRUE(r.summary.noise_dbfs && r.summary.snr_db);
        EXPECT_NEAR(*r.summary.noise_dbfs, noise_dbfs, noise_tolerance_db);
        EXPECT_NEAR(*r.summary.snr_db, reference_level_dbfs(1) + gain_db - noise_dbfs,
                    noise_tolerance_db);
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            SCOPED_TRACE(t);
            const ToneResult& tone = r.tones[at(t)];
            ASSERT_TRUE(tone.thdn_db);
            EXPECT_NEAR(*tone.thdn_db, *d.thdn_db[at(t)], thdn_tolerance_db);
        }
    }
}

// A 10 ms gap inside a tone, zeroed or cut out, at 22050 Hz or after a
// resampler: one dropout, at that tone, within 5 ms.  Zeroed samples at the
// ladder's own rate are counted as the samples that differ.
TEST(Analysis, DropoutIsFoundAtItsToneAndTime)
{
    const Degraded ref = reference();
    constexpr double gap_s = 0.010;
    struct Case {
        const char* name;
        Degraded d;
        bool counted;
    };
    const Case cases[] = {
        {"zeros in tone 13", with_dropout(ref, 13, 0.060, gap_s), true},
        {"zeros in tone 38", with_dropout(ref, 38, 0.120, gap_s), true},
        {"zeros in tone 2 at 48 kHz",
         with_dropout(resampled(ref, {48000, 0, 300}), 2, 0.100, gap_s), false},
        {"cut from tone 25", with_deletion(ref, 25, 0.080, gap_s), false},
        {"cut from tone 7 after noise",
         with_deletion(preceded_by(ref, white_noise(40000, -40.0, 5)), 7, 0.090, gap_s), false},
    };
    constexpr double time_tolerance_s = 0.005;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelReport r = analyse(c.d);
        ASSERT_TRUE(r.found) << r.reason;
        ASSERT_EQ(r.dropouts.size(), 1U) << described(r.dropouts);
        const Gap& gap = c.d.gaps[0];
        EXPECT_EQ(r.dropouts[0].tone, gap.tone);
        EXPECT_NEAR(r.dropouts[0].time_s, gap.time_s, time_tolerance_s);
        // The tone holding it is flagged where it was measured, and no other.
        for (const ToneResult& t : r.tones) {
            EXPECT_EQ(t.dropout, t.tone == gap.tone && t.state == ToneState::measured) << t.tone;
        }
        if (c.counted) {
            EXPECT_FALSE(r.bit_exact);
            EXPECT_EQ(r.differing_samples, gap.changed_samples);
        }
    }
}

// Two channels of one capture, each with its own gain, polarity and delay:
// each measured on its own, each right.
TEST(Analysis, StereoChannelsEachReadTheirOwn)
{
    const Degraded left = preceded_by(scaled(reference(), -3.0, false), digital_silence(500));
    const Degraded right = preceded_by(scaled(reference(), -9.0, true), digital_silence(537));
    constexpr double gain_tolerance_db = 0.01;
    constexpr double start_tolerance_samples = 1.0;
    for (const Degraded* channel : {&left, &right}) {
        SCOPED_TRACE(channel->inverted ? "right" : "left");
        const ChannelReport r = analyse(*channel, pcm16(sample_rate_hz));
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, *channel, start_tolerance_samples);
        expect_gains(r, *channel, gain_tolerance_db);
    }
}

// Nothing that is not the ladder is taken for it, and no input is too short
// or too strange to come back with a reason.
TEST(Analysis, NoLadderIsNotFound)
{
    const double rate = sample_rate_hz;
    const std::int64_t ten_s = std::int64_t{10} * sample_rate_hz;
    const Samples ladder = reference().samples;
    const Samples few(ladder.begin() + 10, ladder.begin() + 15);
    struct Case {
        const char* name;
        Samples samples;
        double rate_hz;
    };
    const Case cases[] = {
        {"white noise", white_noise(ten_s, -20.0, 9), rate},
        {"white noise at 48 kHz", white_noise(480000, -20.0, 10), 48000},
        {"digital silence", digital_silence(ten_s), rate},
        {"a linear sweep", linear_sweep(ten_s, rate, 1000, 11000, -6.0), rate},
        {"speech", speech_like(ten_s, rate, 12), rate},
        {"a single steady tone", steady_sine(ten_s, rate, 1250, -6.0), rate},
        {"five samples", few, rate},
        {"nothing", {}, rate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelReport r = measure::analyse_channel(decoded(c.samples), float32(c.rate_hz),
                                                         reference_at(c.rate_hz));
        EXPECT_FALSE(r.found);
        EXPECT_FALSE(r.reason.empty());
    }
}

// At 16 and 8 kHz the tones above Nyquist are missing with every figure
// absent; the rest read the interpolator's response.
TEST(Analysis, TonesAboveNyquistAreMissing)
{
    const Resampling cases[] = {{16000, 0, 100}, {8000, 0, 33.3}};
    constexpr double gain_tolerance_db = 0.02;
    constexpr double start_tolerance_samples = 1.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        const Degraded d = resampled(reference(), c);
        const ChannelReport r = analyse(d, pcm16(c.rate_hz));
        ASSERT_TRUE(r.found) << r.reason;
        expect_placed(r, d, start_tolerance_samples);
        expect_gains(r, d, gain_tolerance_db);
        // Above Nyquist is said so; below it the resampler's transition band
        // may leave a tone under the noise, never anything else.
        for (const ToneResult& t : r.tones) {
            SCOPED_TRACE(t.tone);
            if (t.nominal_hz >= c.rate_hz / 2) {
                EXPECT_EQ(t.state, ToneState::above_nyquist);
            } else {
                EXPECT_TRUE(t.state == ToneState::measured || t.state == ToneState::below_noise);
            }
            EXPECT_EQ(t.missing, t.state != ToneState::measured);
        }
    }
}

// Samples at the format's full scale are counted, whatever the format.
TEST(Analysis, ClippingIsCounted)
{
    struct Case {
        double gain_db;
        SampleFormat format;
    };
    const Case cases[] = {{6.0, pcm16(sample_rate_hz)}, {1.0, float32(sample_rate_hz)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gain_db);
        const Degraded d = clipped(scaled(reference(), c.gain_db, false), c.format.clip_positive,
                                   c.format.clip_negative);
        ASSERT_GT(d.clipped_samples, 0);
        const ChannelReport r = analyse(d, c.format);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_EQ(r.clipped_samples, d.clipped_samples);
    }
}

namespace {

// Every figure of a report, an absent one as a marker no figure takes.
std::vector<double> every_figure(const ChannelReport& r)
{
    constexpr double absent = -1e300;
    const auto put = [](std::vector<double>& v, const auto& x) {
        v.push_back(x ? static_cast<double>(*x) : absent);
    };
    std::vector<double> v{r.start_samples, r.clock_ppm, static_cast<double>(r.inverted),
                          static_cast<double>(r.bit_exact)};
    for (const ToneResult& t : r.tones) {
        v.push_back(static_cast<double>(t.state));
        v.push_back(static_cast<double>(t.dropout));
        for (const auto& x :
             {t.frequency_hz, t.level_dbfs, t.gain_db, t.phase_deg, t.thd_db, t.thdn_db})
            put(v, x);
        put(v, t.harmonics);
    }
    for (const auto& s : r.silences) {
        for (const auto& x : {s.noise_dbfs, s.dc_dbfs, s.decay_ms})
            put(v, x);
    }
    for (const auto& d : r.dropouts) {
        v.push_back(d.time_s);
        put(v, d.tone);
        put(v, d.retimed_samples);
        v.push_back(static_cast<double>(d.placed));
    }
    return v;
}

}  // namespace

// A channel's work shared out among threads, each job on a thread of its
// own, gives the report measured in turn to the bit: tones fitted ahead of
// their harmonics, near the noise, broken by a gap or a step, or clipped.
TEST(Analysis, SharedOutAmongThreadsIsTheSameToTheBit)
{
    const measure::RunJobs on_threads = [](std::size_t n,
                                           const std::function<void(std::size_t)>& job) {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i)
            threads.emplace_back(job, i);
        for (std::thread& t : threads)
            t.join();
    };
    const Degraded quiet = scaled(reference(), -50, false);
    const Degraded cases[] = {
        reference(),
        with_noise(quiet, -60, 7),
        with_noise(quiet, -70, 8),
        with_dropout(with_noise(reference(), -80, 9), 12, 0.05, 0.004),
        with_deletion(reference(), 20, 0.07, 0.003),
        clipped(scaled(reference(), 6, false), 32767.0 / 32768.0, -1.0),
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Degraded& d = cases[i];
        const measure::Reference& reference = reference_at(d.sample_rate_hz);
        const measure::ReferenceSource source = [&]() -> const measure::Reference& {
            return reference;
        };
        const ChannelReport in_turn = measure::analyse_channel(
            decoded(d.samples), float32(d.sample_rate_hz), source, 0, measure::run_in_turn);
        const ChannelReport shared = measure::analyse_channel(
            decoded(d.samples), float32(d.sample_rate_hz), source, 0, on_threads);
        ASSERT_TRUE(in_turn.found) << in_turn.reason;
        EXPECT_EQ(every_figure(shared), every_figure(in_turn));
        EXPECT_EQ(shared.dropouts.size(), in_turn.dropouts.size());
    }
}
