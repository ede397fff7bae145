// Paths that are not digital: an input stage clipping hard, whose harmonics
// alias, and minimum-phase filters, which lead in phase and have no delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/capture.h"
#include "measure/decoded.h"
#include "measure/sweep.h"

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;
using toneladder::measure::SampleFormat;

namespace {

ChannelReport analyse(const Degraded& d)
{
    SampleFormat format;
    format.sample_rate_hz = d.sample_rate_hz;
    return measure::analyse_channel(decoded(d.samples), format, reference_at(d.sample_rate_hz));
}

// The reference at `rate_hz`, its clock off by `ppm`.
Degraded at_rate(double rate_hz, double ppm = 0)
{
    if (rate_hz == sample_rate_hz && ppm == 0)
        return reference();
    return resampled(reference(), Resampling{rate_hz, ppm, 0});
}

constexpr double pi = 3.14159265358979323846;

// THD_F of tone t as its samples hold it: DFT lines at the harmonics below
// 0.95 x Nyquist over 80 ms from 40 ms into the tone, whole periods of the
// grid every line lies on at a locked clock (50 Hz at 22050 Hz, 250 Hz at
// 48 kHz).  An alias that falls exactly on a harmonic is in its line.
double sampled_thd_db(const Degraded& d, std::int16_t t)
{
    const auto first = static_cast<std::int64_t>(
        std::llround(file_position_samples(d, tone_start(t)) + 0.040 * d.sample_rate_hz));
    const auto count = static_cast<std::int64_t>(std::llround(0.080 * d.sample_rate_hz));
    const auto line = [&](double hz) {
        std::complex<double> sum = 0;
        for (std::int64_t i = 0; i < count; ++i)
            sum += d.samples[static_cast<std::size_t>(first + i)] *
                   std::polar(1.0, -2 * pi * hz * static_cast<double>(i) / d.sample_rate_hz);
        return std::norm(sum);
    };
    const double f = file_frequency_hz(d, t);
    double harmonics = 0;
    for (int k = 2; k <= 9 && k * f < 0.95 * d.sample_rate_hz / 2; ++k)
        harmonics += line(k * f);
    return 10 * std::log10(harmonics / line(f));
}

}  // namespace

// Hard clipping's true harmonics below Nyquist, against the clipped sine's
// Fourier series: the aliases of the harmonics above it are not counted.
// At a locked clock every line lies on a grid (50 Hz at 22050 Hz, 250 Hz
// at 48 kHz), and where a tone's period in samples is short, aliases fall
// exactly on a counted harmonic: no fit of the samples can part them.  On
// those tones (listed per case, and checked to be so) the figure is the
// samples' own DFT line; on every other one it is the true harmonics'.
TEST(ClippedPath, ThdCountsTheHarmonicsNotTheirAliases)
{
    constexpr double tolerance_db = 0.5;
    // -300 dB stands for "every counted harmonic is zero" (only even ones
    // below the limit): aliases or leakage must then stay below this.
    constexpr double absent_db = -300;
    constexpr double below_db = -100;
    // Tones the resampler has all but removed carry no figure to check.
    constexpr double measurable_db = -20;
    struct Case {
        double rate_hz;
        double clock_ppm;
        double level;
        std::vector<int> inseparable;  // aliases exactly on a counted harmonic
    };
    const Case cases[] = {
        // 3500, 3750 and 4500 Hz repeat every 63, 147 and 49 samples:
        // harmonics 61 and 65, 145 and 149, 47 and 51 land on the second.
        {22050, 0, 0.5, {10, 14}},
        {22050, 0, 0.9, {10, 11, 14}},
        // 4000 and 6000 Hz repeat every 12 and 8 samples.
        {48000, 0, 0.5, {12, 20}},
        {48000, 0, 0.9, {12, 20}},
        // Off the grid the aliases scatter: the real harmonics still hold.
        {22050, 300, 0.5, {}},
        {48000, -200, 0.9, {}},
    };
    for (const Case& c : cases) {
        const Degraded d = hard_clipped(at_rate(c.rate_hz, c.clock_ppm), c.level);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found);
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            const auto i = static_cast<std::size_t>(t - 1);
            const std::optional<Distortion>& truth = d.distortion[i];
            if (!truth || !truth->thd_db || d.gain_db[i] < measurable_db)
                continue;
            SCOPED_TRACE(testing::Message() << c.rate_hz << " Hz, " << c.clock_ppm << " ppm, +-"
                                            << c.level << ", tone " << t);
            ASSERT_TRUE(r.tones[i].thd_db.has_value());
            EXPECT_EQ(r.tones[i].harmonics, truth->harmonics);
            const double thd_db = *r.tones[i].thd_db;
            const bool absent = *truth->thd_db == absent_db;
            if (absent && c.clock_ppm != 0)
                continue;  // the rest of the aliases leak above -100 dB off the grid
            const double sampled_db = sampled_thd_db(d, t);
            const bool inseparable =
                std::find(c.inseparable.begin(), c.inseparable.end(), t) != c.inseparable.end();
            if (c.clock_ppm == 0) {
                const bool samples_agree =
                    absent ? sampled_db < below_db
                           : std::fabs(sampled_db - *truth->thd_db) <= tolerance_db;
                EXPECT_EQ(samples_agree, !inseparable)
                    << "the samples' own lines read " << sampled_db;
            }
            if (inseparable)
                EXPECT_NEAR(thd_db, sampled_db, tolerance_db);
            else if (absent)
                EXPECT_LT(thd_db, below_db);
            else
                EXPECT_NEAR(thd_db, *truth->thd_db, tolerance_db);
        }
    }
}

// Whether a harmonic of tone t, up to the 128th, folds exactly onto the
// tone itself (at 48 kHz the 11th and 13th of 4000 Hz): the samples' line
// there holds both, and no fit parts them.
bool alias_on_fundamental(const Degraded& d, std::int16_t t)
{
    constexpr int highest_order = 128;
    const double f = file_frequency_hz(d, t);
    for (int k = 2; k <= highest_order; ++k) {
        const double turned = std::fmod(k * f, d.sample_rate_hz);
        const double folded = std::min(turned, d.sample_rate_hz - turned);
        if (std::fabs(folded - f) < 1e-6 * f)
            return true;
    }
    return false;
}

// Driven far into clipping (to a quarter or a tenth of its peak) a tone is
// nearly a square wave, whose aliases hold a tenth of its power: they are
// the tone's harmonics, not noise.  Every tone is measured, at its true
// fundamental's gain where no alias lies on it, and nothing reads as a
// dropout.
TEST(ClippedPath, ToneDrivenIntoASquareWaveIsMeasured)
{
    constexpr double gain_tolerance_db = 0.05;
    constexpr double measurable_db = -20;
    struct Case {
        double rate_hz;
        double clock_ppm;
        double level;
    };
    const Case cases[] = {{22050, 0, 0.25}, {22050, 0, 0.1}, {48000, 0, 0.25}, {44100, 100, 0.1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rate_hz << " Hz, " << c.clock_ppm << " ppm, +-" << c.level);
        const Degraded d = hard_clipped(at_rate(c.rate_hz, c.clock_ppm), c.level);
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_TRUE(r.dropouts.empty());
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            const auto i = static_cast<std::size_t>(t - 1);
            if (d.gain_db[i] < measurable_db || file_frequency_hz(d, t) > d.sample_rate_hz / 2)
                continue;
            SCOPED_TRACE(testing::Message() << "tone " << t);
            EXPECT_EQ(r.tones[i].state, measure::ToneState::measured);
            if (r.tones[i].gain_db && !alias_on_fundamental(d, t)) {
                EXPECT_NEAR(*r.tones[i].gain_db, d.gain_db[i], gain_tolerance_db);
            }
        }
    }
}

// A fourth-order Butterworth high-pass tends to +1 at high frequencies and
// has no delay: it reads its own polarity and a start at the onset, and
// each tone's phase is arg H, its lead included.  Where the corner lies in
// the band the gains show the lead; a corner below the lowest tone leaves
// a lead no gain shows, read as a start a fraction of a sample early.
TEST(FilteredPath, HighPassReadsItsPolarityAndStartAtTheOnset)
{
    struct Case {
        double rate_hz;
        double corner_hz;
        double start_tolerance_samples;
        double phase_tolerance_deg;
    };
    const Case cases[] = {
        {22050, 3000, 0.02, 1}, {22050, 1500, 0.1, 10}, {22050, 1000, 0.2, 25},
        {22050, 500, 0.1, 15},  {48000, 3000, 0.1, 5},  {48000, 1500, 0.3, 20},
        {48000, 1000, 0.5, 40}, {48000, 500, 0.3, 25},
    };
    for (const Case& c : cases) {
        for (const bool invert : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.rate_hz << " Hz, high-pass at " << c.corner_hz
                                            << " Hz" << (invert ? ", inverted" : ""));
            const std::vector<Biquad> sections = butterworth_high_pass(c.rate_hz, c.corner_hz);
            Degraded d = scaled(at_rate(c.rate_hz), -3.0, invert);
            for (const Biquad& f : sections)
                d = filtered(d, f);
            const ChannelReport r = analyse(d);
            ASSERT_TRUE(r.found) << r.reason;
            EXPECT_EQ(r.inverted, invert);
            EXPECT_NEAR(r.start_samples, d.start_samples, c.start_tolerance_samples);
            for (const measure::ToneResult& t : r.tones) {
                if (!t.phase_deg)
                    continue;
                const double h_deg = phase_deg(sections, c.rate_hz, file_frequency_hz(d, t.tone));
                EXPECT_NEAR(std::remainder(*t.phase_deg - h_deg, 360.0), 0.0, c.phase_tolerance_deg)
                    << "tone " << t.tone;
            }
        }
    }
}

namespace {

// A Butterworth low-pass is minimum-phase and has no delay: its start is
// its onset, the first sample of its impulse response, wherever its corner
// and however steep (its phases lag by as much as a few samples' delay in
// the band and by turns across the fall).  The filter is designed from its
// poles and applied by its coefficients; the truth is the ladder's own
// start, its polarity, and each tone's phase arg H from the coefficients,
// turned by the start's error (what is read of the delay is not read of the
// phase).  A tone the filter leaves far down (below -40 dB) has a phase the
// noise of its fit's own rounding turns, and under noise every tone's phase
// is as far off as its SNR leaves it: those are not held to one.  At 48 kHz the
// fixture's resampler takes tones 37 to 40 down its transition band, where
// a corner at 10 kHz leaves no tone of the filter's own fall outside it:
// left out.
struct LowPassCase {
    double rate_hz;
    int order;
    double corner_hz;
    bool invert;
    std::optional<double> noise_dbfs;
};

// Noise 77 dB below the tones, as a good converter's: the tones far down
// the fall go below it and say nothing of the fall's slope.
constexpr double low_pass_noise_dbfs = -80;

std::vector<LowPassCase> low_passes()
{
    std::vector<LowPassCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const int order : {2, 4, 6, 8}) {
            for (const double corner_hz :
                 {2500.0, 3000.0, 4000.0, 5000.0, 6000.0, 8000.0, 10000.0}) {
                if (rate_hz != sample_rate_hz && corner_hz >= 10000)
                    continue;
                for (const bool invert : {false, true}) {
                    cases.push_back({rate_hz, order, corner_hz, invert, std::nullopt});
                    cases.push_back({rate_hz, order, corner_hz, invert, low_pass_noise_dbfs});
                }
            }
        }
    }
    return cases;
}

void expect_the_onset(const std::vector<LowPassCase>& cases)
{
    constexpr double start_tolerance_samples = 0.5;
    constexpr double phase_tolerance_deg = 0.1;
    constexpr double phase_floor_db = -40;
    WorstErrors worst;
    for (const LowPassCase& c : cases) {
        const std::string name = std::to_string(c.order) + "th order at " +
                                 std::to_string(c.corner_hz) + " Hz, " + std::to_string(c.rate_hz) +
                                 " Hz" + (c.invert ? ", inverted" : "") +
                                 (c.noise_dbfs ? ", noise" : "");
        SCOPED_TRACE(name);
        worst.in(std::to_string(std::lround(c.rate_hz)) + " Hz, order " + std::to_string(c.order) +
                     (c.noise_dbfs ? ", noise" : ""),
                 name);
        const std::vector<Biquad> sections = butterworth_low_pass(c.rate_hz, c.corner_hz, c.order);
        Degraded d = scaled(at_rate(c.rate_hz), -3.0, c.invert);
        const Degraded flat = d;
        for (const Biquad& f : sections)
            d = filtered(d, f);
        if (c.noise_dbfs)
            d = with_noise(d, *c.noise_dbfs, static_cast<std::uint64_t>(c.order * c.corner_hz));
        const ChannelReport r = analyse(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_EQ(r.inverted, c.invert);
        EXPECT_TRUE(worst.near("start", "samples", r.start_samples, d.start_samples,
                               start_tolerance_samples));
        for (const measure::ToneResult& t : r.tones) {
            const auto k = static_cast<std::size_t>(t.tone - 1);
            if (c.noise_dbfs || !t.phase_deg || d.gain_db[k] - flat.gain_db[k] < phase_floor_db)
                continue;
            // Against the start read, a tone's phase turns by its
            // frequency times the start's error.
            const double f_hz = file_frequency_hz(d, t.tone);
            const double turn_deg = 360 * f_hz * (r.start_samples - d.start_samples) / c.rate_hz;
            const double h_deg = phase_deg(sections, c.rate_hz, f_hz);
            EXPECT_TRUE(worst.near("phase", "deg",
                                   std::remainder(*t.phase_deg - turn_deg - h_deg, 360.0), 0.0,
                                   phase_tolerance_deg))
                << "tone " << t.tone;
        }
    }
}

}  // namespace

// Both rates, the low-passes (4th order at 6 kHz, 8th at 3 and
// 4 kHz, 2nd at 10 kHz) and the 8th order at 4 kHz inverted.
TEST(FilteredPath, ALowPassStartsAtItsOnset)
{
    expect_the_onset(slice_of(low_passes(), [](const LowPassCase& c) {
        return (c.order == 4 && c.corner_hz == 6000 && !c.invert && !c.noise_dbfs) ||
               (c.order == 8 && (c.corner_hz == 3000 || c.corner_hz == 4000) &&
                (c.invert || c.rate_hz == sample_rate_hz) && !c.noise_dbfs) ||
               (c.order == 2 && c.corner_hz == 10000 && !c.invert && !c.noise_dbfs) ||
               (c.order == 8 && c.corner_hz == 3000 && !c.invert && c.noise_dbfs &&
                c.rate_hz != sample_rate_hz);
    }));
}

TEST(FilteredPathAccuracy, ALowPassStartsAtItsOnset) { expect_the_onset(low_passes()); }
