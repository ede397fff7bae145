// Captures that the analysis's model of a ladder does not explain, each
// built from the reference with a known truth: the report says which part
// it could not measure rather than give a plausible figure for it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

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

// Tone t's slot (the ladder at its own rate and start) holding the tone at
// `tone_db` against its own level, and its second harmonic at `harmonic_db`
// against the same: a path that doubles the tone's frequency and leaks a
// trace of the tone itself, or one that distorts it.
Degraded doubled(Degraded d, std::int16_t t, double tone_db, double harmonic_db)
{
    const double omega = 2 * pi * frequency(t) / sample_rate_hz;
    for (std::int32_t i = 0; i < block_samples; ++i) {
        double& x = d.samples[static_cast<std::size_t>(tone_start(t) + i)];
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
