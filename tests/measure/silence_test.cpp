// What the silences hold, against captures with a known truth: in a room
// the decay of the tone before each silence and then the floor, on a
// digital path the floor alone, a DC offset apart from the noise, and
// arithmetic's tails as digital silence.
#include "measure/analysis/analyse.h"
#include "measure/analysis/decay.h"
#include "measure/capture.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;
using toneladder::measure::SilenceFigures;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double rate_hz = 22050;
constexpr double lead_s = 0.7;
// The tests' rooms' noise, by the sine convention.
constexpr double room_noise_dbfs = -57;
// A room's steady tones a little above -20 dBFS, the direct sound near -26.
constexpr double room_level_db = -26;
// Single-tone decays beat where room modes lie close: their median over
// the ten silences within this of RT60; each silence must read a decay.
constexpr double decay_median_tolerance = 0.20;
constexpr double noise_tolerance_db = 1.0;

Degraded in_room(const Room& room)
{
    Degraded d = preceded_by(reference(), digital_silence(std::llround(lead_s * rate_hz)));
    d = convolved(d, room_response(room, rate_hz));
    return with_noise(scaled(d, room_level_db, false), room_noise_dbfs, 11);
}

// Silence g (1..10) of a fixture where its truth places it: the whole
// silence, and its central 160 ms.
SilenceFigures silence_of(const std::vector<float>& x, const Degraded& d, int g)
{
    const auto after_tone = static_cast<std::int16_t>(tones_per_group * g);
    const std::int64_t first =
        std::llround(file_position_samples(d, tone_start(after_tone) + block_samples));
    const std::int64_t last = first + block_samples;
    const std::int64_t guard = std::llround(0.020 * rate_hz);
    const double omega_rad = 2 * pi * frequency(after_tone) / rate_hz;
    return measure::silence_figures(x, {first, last}, {first + guard, last - guard}, omega_rad,
                                    rate_hz);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Every silence of a fixture, judged together.
std::vector<SilenceFigures> silences_of(const Degraded& d)
{
    const std::vector<float> x = decoded(d.samples);
    std::vector<SilenceFigures> figures;
    for (int g = 1; g <= silence_count; ++g)
        figures.push_back(silence_of(x, d, g));
    measure::judge_floors(figures);
    return figures;
}

}  // namespace

// Each silence of a room holds the decay of the tone before it: it reads
// as the decay's time (T20 extrapolated to 60 dB), and the noise comes from
// the floor it falls into, even where the decay has not quite reached it
// by the next tone (RT60 0.3 s from about -20 dBFS down to -57).  A band
// whose modes beat may not fall the fit's 25 dB within its silence, and
// then says so rather than read a time the samples do not hold (at 11 kHz
// in the seed-3 room it read 565 ms); its floor is then not trusted either.
TEST(SilenceDecay, ARoomReadsItsDecayAndTheFloorBeneathIt)
{
    constexpr int most_unread = 1;
    const Room rooms[] = {{0.1, -16, 0.003, 1},
                          {0.2, -16, 0.003, 2},
                          {0.3, -16, 0.003, 3},
                          {0.3, -6, 0.003, 4},
                          {0.2, 0, 0.010, 5}};
    for (const Room& room : rooms) {
        SCOPED_TRACE("RT60 " + std::to_string(room.rt60_s) + " s, DRR " +
                     std::to_string(room.drr_db) + " dB, seed " + std::to_string(room.seed));
        std::vector<double> decays_s;
        int unread = 0;
        for (const SilenceFigures& f : silences_of(in_room(room))) {
            if (f.decay_state == measure::DecayState::unreadable) {
                ++unread;
                continue;
            }
            ASSERT_EQ(f.decay_state, measure::DecayState::measured);
            ASSERT_TRUE(f.decay_ms.has_value());
            decays_s.push_back(*f.decay_ms / 1000);
            ASSERT_EQ(f.noise_state, measure::NoiseState::measured);
            ASSERT_TRUE(f.noise_dbfs.has_value());
            EXPECT_NEAR(*f.noise_dbfs, room_noise_dbfs, noise_tolerance_db);
        }
        EXPECT_LE(unread, most_unread);
        EXPECT_NEAR(median(decays_s), room.rt60_s, decay_median_tolerance * room.rt60_s);
    }
}

// Where the decay is still above the floor at the silence's end, what is
// read there is the decay: a room of RT60 0.3 s over a floor at -80 dBFS
// read -67, rooms of 0.5 to 1.2 s read -53 to -35 over one at -57 (the
// issue's -26.9 dBFS, at 0.8 s).  Each such silence says its floor is
// masked; one still measured reads within 2 dB of it.  A decay longer than
// about 0.45 s falls less than the fit's 25 dB in a silence, and most read
// unreadable.
TEST(SilenceDecay, ALongDecayMasksTheFloorRatherThanReadAsIt)
{
    constexpr double masked_tolerance_db = 2;
    for (const double rt60_s : {0.3, 0.4, 0.5, 0.6, 0.8, 1.2}) {
        for (const double noise_dbfs : {-57.0, -80.0}) {
            SCOPED_TRACE("RT60 " + std::to_string(rt60_s) + " s, noise " +
                         std::to_string(noise_dbfs) + " dBFS");
            Degraded d = preceded_by(reference(), digital_silence(std::llround(lead_s * rate_hz)));
            d = convolved(d, room_response({rt60_s, -16, 0.003, 3}, rate_hz));
            d = with_noise(scaled(d, room_level_db, false), noise_dbfs, 11);
            int unread = 0;
            for (const SilenceFigures& f : silences_of(d)) {
                unread += f.decay_state == measure::DecayState::unreadable;
                if (f.noise_state == measure::NoiseState::masked)
                    continue;
                ASSERT_EQ(f.noise_state, measure::NoiseState::measured);
                EXPECT_NEAR(*f.noise_dbfs, noise_dbfs, masked_tolerance_db);
            }
            if (rt60_s >= 0.5) {
                EXPECT_GT(2 * unread, silence_count);
            }
        }
    }
}

// A path that does not ring, however it colours or buries the tones:
// every decay is absent, and the noise is the whole window's as before.
TEST(SilenceDecay, ADigitalPathDoesNotRing)
{
    struct Case {
        const char* name;
        Degraded d;
        std::optional<double> noise_dbfs;
    };
    const Case cases[] = {
        {"the reference", reference(), std::nullopt},
        {"a peaking filter",
         filtered(with_noise(reference(), -90, 3), peaking_eq(rate_hz, 3000, -9, 2)), std::nullopt},
        {"a high-pass", with_noise(filtered(reference(), high_pass(rate_hz, 4000, 0.7)), -80, 5),
         -80},
        {"noise at -40 dBFS", with_noise(reference(), -40, 7), -40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelReport r = as_float_file(c.d);
        ASSERT_TRUE(r.found);
        for (const auto& s : r.silences) {
            SCOPED_TRACE("silence after tone " + std::to_string(s.after_tone));
            EXPECT_FALSE(s.decay_ms.has_value()) << *s.decay_ms;
            if (c.noise_dbfs) {
                ASSERT_TRUE(s.noise_dbfs.has_value());
                EXPECT_NEAR(*s.noise_dbfs, *c.noise_dbfs, 0.5);
            }
        }
    }
}

// A DC offset is reported on its own, and the noise is read without it:
// 0.01 of full scale reads -40 dBFS of DC over noise at -90 dBFS, where
// counted as noise it would read -37 dBFS.
TEST(SilenceDecay, ADcOffsetIsNotNoise)
{
    Degraded d = with_noise(reference(), -90, 13);
    constexpr double offset = 0.01;
    for (double& v : d.samples)
        v += offset;
    const ChannelReport r = as_float_file(d);
    ASSERT_TRUE(r.found);
    for (const auto& s : r.silences) {
        SCOPED_TRACE("silence after tone " + std::to_string(s.after_tone));
        ASSERT_TRUE(s.dc_dbfs && s.noise_dbfs);
        EXPECT_NEAR(*s.dc_dbfs, -40, 0.05);
        EXPECT_NEAR(*s.noise_dbfs, -90, 0.5);
    }
    ASSERT_TRUE(r.summary.noise_dbfs.has_value());
    EXPECT_NEAR(*r.summary.noise_dbfs, -90, 0.5);
}

// A float filter's tail decays into values no converter resolves (the
// silences read near -600 dBFS as noise): that is digital silence, and the
// ladder's SNR is undefined, not 600 dB.
TEST(SilenceDecay, AFloatFiltersTailIsDigitalSilence)
{
    const Degraded d = filtered(reference(), peaking_eq(rate_hz, 2000, -6, 1));
    const ChannelReport r = as_float_file(d);
    ASSERT_TRUE(r.found);
    for (const auto& s : r.silences) {
        SCOPED_TRACE("silence after tone " + std::to_string(s.after_tone));
        EXPECT_FALSE(s.noise_dbfs.has_value()) << *s.noise_dbfs;
        EXPECT_FALSE(s.dc_dbfs.has_value()) << *s.dc_dbfs;
        EXPECT_FALSE(s.decay_ms.has_value());
    }
    EXPECT_FALSE(r.summary.noise_dbfs.has_value());
    EXPECT_FALSE(r.summary.snr_db.has_value());
}

// The room end to end: the start on the direct sound, each silence's
// decay read from the tone before it, and the noise beneath the decay.
TEST(SilenceDecay, ARoomThroughTheWholeAnalysis)
{
    const Degraded d = in_room({0.3, -16, 0.003, 3});
    const ChannelReport r = as_float_file(d);
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_NEAR(r.start_samples, d.start_samples, 0.0005 * rate_hz);
    EXPECT_TRUE(r.dropouts.empty());
    std::vector<double> decays_s;
    for (const auto& q : r.silences) {
        SCOPED_TRACE(q.after_tone);
        if (q.decay_state == measure::DecayState::unreadable)
            continue;
        ASSERT_TRUE(q.decay_ms.has_value());
        ASSERT_TRUE(q.noise_dbfs.has_value());
        decays_s.push_back(*q.decay_ms / 1000);
        EXPECT_NEAR(*q.noise_dbfs, -57, 1.0);
    }
    EXPECT_GE(decays_s.size(), r.silences.size() - 1);
    EXPECT_NEAR(median(decays_s), 0.3, 0.2 * 0.3);
    ASSERT_TRUE(r.summary.noise_dbfs);
    EXPECT_NEAR(*r.summary.noise_dbfs, -57, 1.0);
}

// A microphone close to the speaker hears the room's reverberation 20 to
// 36 dB below the direct sound: 10 ms after each tone its band is already
// more than 20 dB down, as a codec's tail is, yet 40 ms after it still
// stands far above the floor, as no codec's does.  Such a silence rings:
// its decay is read, and its noise is the floor's or masked, never the
// reverberation (-36 to -60 dBFS over a floor at -80 before).
TEST(SilenceDecay, ARoomHeardCloseRingsToo)
{
    constexpr double floor_dbfs = -80;
    for (const double drr_db : {20.0, 26.0, 30.0, 36.0}) {
        SCOPED_TRACE("DRR " + std::to_string(drr_db) + " dB");
        Degraded d = preceded_by(reference(), digital_silence(std::llround(lead_s * rate_hz)));
        d = convolved(d, room_response({0.3, drr_db, 0.003, 3}, rate_hz));
        d = with_noise(scaled(d, -6, false), floor_dbfs, 11);
        const ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        for (const auto& q : r.silences) {
            SCOPED_TRACE("silence after tone " + std::to_string(q.after_tone));
            EXPECT_NE(q.decay_state, measure::DecayState::none);
            if (q.noise_state == measure::NoiseState::masked)
                continue;
            ASSERT_EQ(q.noise_state, measure::NoiseState::measured);
            EXPECT_NEAR(*q.noise_dbfs, floor_dbfs, noise_tolerance_db);
        }
    }
}
