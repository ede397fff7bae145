// Captures that the analysis's model of a ladder does not explain, each
// built from the reference with a known truth: the report says which part
// it could not measure rather than give a plausible figure for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

using namespace toneladder;
using namespace toneladder::degrade;
using measure::NoiseState;
using measure::ToneState;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double reference_peak = 32767.0 / full_scale_codes;
// A slot's measuring window: its central 160 ms.
constexpr double window_s = 0.160;
constexpr std::int64_t guard_samples = 441;  // 20 ms

// Tone t's slot (the ladder at its own rate and start) holding the tone at
// `tone_db` against its own level, and its second harmonic at `harmonic_db`
// against the same: a path that doubles the tone's frequency and leaks a
// trace of the tone itself, or one that distorts it.
Degraded doubled(Degraded d, std::int16_t t, double tone_db, double harmonic_db)
{
    const double omega = 2 * pi * frequency(t) / sample_rate_hz;
    for (std::int32_t i = 0; i < block_samples; ++i) {
        double& x =
            d.samples[static_cast<std::size_t>(tone_start(t)) + static_cast<std::size_t>(i)];
        x = std::pow(10.0, tone_db / 20) * x +
            std::pow(10.0, harmonic_db / 20) * reference_peak * std::sin(2 * omega * i);
    }
    return d;
}

}  // namespace

// A tone whose window holds its second harmonic at the ladder's level and
// the tone itself 30 dB below it: once the fitted harmonics are taken off
// the noise, the fundamental stood clear of what was left and read as a
// tone at -30 dB with a THD of +30 dB.  It does not outweigh the rest of
// its window: it is below the noise.  A tone its harmonic does not
// outweigh is measured, its THD that harmonic's; every other tone is
// untouched.
TEST(Unexplained, AToneItsHarmonicsOutweighIsBelowTheNoise)
{
    struct Case {
        std::int16_t tone;
        double tone_db;
        double harmonic_db;
        bool measured;
    };
    constexpr double gain_tolerance_db = 0.001;
    constexpr double thd_tolerance_db = 0.01;
    for (const Case& c : {Case{4, -30, 0, false}, Case{10, -30, 0, false}, Case{12, -30, 0, false},
                          Case{10, -4, -10, true}}) {
        SCOPED_TRACE("tone " + std::to_string(c.tone) + " at " + std::to_string(c.tone_db) +
                     " dB, its harmonic at " + std::to_string(c.harmonic_db) + " dB");
        const measure::ChannelReport r =
            as_float_file(doubled(reference(), c.tone, c.tone_db, c.harmonic_db));
        ASSERT_TRUE(r.found) << r.reason;
        const measure::ToneResult& tone = r.tones[static_cast<std::size_t>(c.tone - 1)];
        if (c.measured) {
            ASSERT_EQ(tone.state, ToneState::measured);
            EXPECT_NEAR(*tone.gain_db, c.tone_db, gain_tolerance_db);
            EXPECT_NEAR(*tone.thd_db, c.harmonic_db - c.tone_db, thd_tolerance_db);
        } else {
            EXPECT_EQ(tone.state, ToneState::below_noise);
            EXPECT_TRUE(tone.missing);
            EXPECT_FALSE(tone.gain_db) << *tone.gain_db;
        }
        for (const measure::ToneResult& other : r.tones) {
            if (other.tone == c.tone)
                continue;
            ASSERT_EQ(other.state, ToneState::measured) << "tone " << other.tone;
            EXPECT_NEAR(*other.gain_db, 0, gain_tolerance_db) << "tone " << other.tone;
        }
    }
}

namespace {

// Clicks of `peak`, alternating in sign, at these times into silence g
// (1..10) of the clean ladder, whose silences are digital silence.
struct Clicks {
    int silence;
    std::vector<double> at_s;
};

// The silence's noise by the sine convention over its central 160 ms, as
// the clicks added to it make it: 20 log10(sqrt(2) RMS) about the mean.
double noise_of(const Samples& x, int silence)
{
    const auto after_tone = static_cast<std::int16_t>(tones_per_group * silence);
    const std::int64_t first = tone_start(after_tone) + block_samples + guard_samples;
    const auto n = static_cast<std::int64_t>(std::llround(window_s * sample_rate_hz));
    double sum = 0;
    double squares = 0;
    for (std::int64_t i = first; i < first + n; ++i) {
        sum += x[static_cast<std::size_t>(i)];
        squares += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
    }
    const double mean = sum / static_cast<double>(n);
    return 10 * std::log10(2 * (squares / static_cast<double>(n) - mean * mean));
}

}  // namespace

// Clicks in a silence of a path that does not ring are noise: they fill
// the tone's band no more than the rest of the spectrum, as a ring does,
// and the silence reads their power, computed here from the clicks added.
// A click 45 ms into a silence, where a ring is probed for, once made it
// `masked` by a decay that was no decay (or read a decay of 1.4 s and the
// silence as digital silence), and a noise limit passed over it.
TEST(Unexplained, ClicksInASilenceAreItsNoise)
{
    constexpr double peak = 0.25;
    constexpr double noise_tolerance_db = 0.01;
    const std::vector<Clicks> cases = {
        {1, {0.045}},
        {3, {0.042, 0.047}},
        {5, {0.041, 0.043, 0.045, 0.047, 0.049}},
        {10, {0.030, 0.045, 0.060, 0.075, 0.090, 0.105, 0.120, 0.135, 0.150, 0.165}},
    };
    for (const Clicks& c : cases) {
        SCOPED_TRACE("silence " + std::to_string(c.silence) + ", " + std::to_string(c.at_s.size()) +
                     " clicks");
        Degraded d = reference();
        const std::int32_t first =
            tone_start(static_cast<std::int16_t>(tones_per_group * c.silence)) + block_samples;
        for (std::size_t k = 0; k < c.at_s.size(); ++k)
            d.samples[static_cast<std::size_t>(first + std::lround(c.at_s[k] * sample_rate_hz))] =
                k % 2 == 0 ? peak : -peak;
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        for (const measure::SilenceResult& s : r.silences) {
            SCOPED_TRACE("silence after tone " + std::to_string(s.after_tone));
            EXPECT_EQ(s.decay_state, measure::DecayState::none);
            if (s.after_tone != tones_per_group * c.silence) {
                EXPECT_EQ(s.noise_state, NoiseState::digital_silence);
                continue;
            }
            ASSERT_EQ(s.noise_state, NoiseState::measured);
            ASSERT_TRUE(s.noise_dbfs);
            EXPECT_NEAR(*s.noise_dbfs, noise_of(d.samples, c.silence), noise_tolerance_db);
            ASSERT_TRUE(r.summary.noise_dbfs);
            EXPECT_EQ(*r.summary.noise_dbfs, *s.noise_dbfs);
        }
    }
}

// A codec at a low rate that codes the lower tones and fills the band above
// with noise at the tones' level (Opus at 12 kbit/s in its low-delay mode
// does): half the tones hold their frequency, the rest stand out of the
// silences as noise.  It read "tones do not follow the schedule"; it is
// measured on what it holds: the start where the ladder lies, the lower
// tones exactly, the noise-filled ones below the noise.
TEST(Unexplained, ACaptureHoldingHalfItsTonesIsMeasuredOnThem)
{
    for (const std::int16_t coded : {std::int16_t{20}, std::int16_t{12}}) {
        SCOPED_TRACE(std::to_string(coded) + " tones coded");
        Degraded d = reference();
        for (auto t = static_cast<std::int16_t>(coded + 1); t <= tone_count; ++t) {
            const Samples fill = white_noise(block_samples, -3, static_cast<std::uint64_t>(t));
            std::copy(fill.begin(), fill.end(),
                      d.samples.begin() + static_cast<std::ptrdiff_t>(tone_start(t)));
        }
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_NEAR(r.start_samples, 0, 0.01);
        EXPECT_FALSE(r.inverted);
        for (const measure::ToneResult& tone : r.tones) {
            SCOPED_TRACE("tone " + std::to_string(tone.tone));
            if (tone.tone <= coded) {
                ASSERT_EQ(tone.state, ToneState::measured);
                EXPECT_NEAR(*tone.gain_db, 0, 0.001);
                EXPECT_NEAR(*tone.phase_deg, 0, 0.01);
            } else {
                EXPECT_EQ(tone.state, ToneState::below_noise);
            }
        }
    }
}

// A tone 40 dB below the ladder's level, quiet but for two bursts of
// noise 14 dB below full scale, 2 ms each, in two of its window's eight
// parts, as a codec's transients leave one: on most of the window it stood
// 10 dB out of what its fit left, and read as a tone at -40 dB with a THD+N
// of +10 dB.  What else is in its window outweighs it: it is below the
// noise.
TEST(Unexplained, AToneBurstsOutweighIsBelowTheNoise)
{
    constexpr std::int16_t tone = 10;
    constexpr double tone_db = -40;
    constexpr double burst_s = 0.002;
    constexpr double burst_dbfs = -14;
    Degraded d = reference();
    const auto slot = d.samples.begin() + tone_start(tone);
    std::transform(slot, slot + block_samples, slot,
                   [&](double x) { return x * std::pow(10.0, tone_db / 20); });
    for (const double at_s : {0.065, 0.145}) {
        const Samples burst = white_noise(std::llround(burst_s * sample_rate_hz), burst_dbfs,
                                          static_cast<std::uint64_t>(at_s * 1000));
        std::copy(burst.begin(), burst.end(), slot + std::llround(at_s * sample_rate_hz));
    }
    const measure::ChannelReport r = as_float_file(d);
    ASSERT_TRUE(r.found) << r.reason;
    const measure::ToneResult& t = r.tones[tone - 1];
    EXPECT_EQ(t.state, ToneState::below_noise);
    EXPECT_FALSE(t.gain_db) << *t.gain_db << " dB, THD+N " << t.thdn_db.value_or(0);
}
