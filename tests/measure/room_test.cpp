// Echoes, rooms and clocks beyond the stated range: the start is the direct
// sound's arrival, in captures convolved with an impulse response the test
// builds, whose first arrival is the truth.  No sample is missing in any of
// them, so no dropout may be reported.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/capture.h"
#include "measure/decoded.h"

using namespace toneladder;
using namespace toneladder::degrade;

namespace {

// The ladder at `rate_hz`, `level_db` down so that the echoes or the
// room's tail stay inside full scale.
Degraded ladder_at(double rate_hz, double level_db)
{
    const Degraded d = scaled(reference(), level_db, false);
    return rate_hz == sample_rate_hz ? d : resampled(d, {rate_hz, 0, 0});
}

std::string named(const char* what, double rate_hz, double a, double b)
{
    return std::string(what) + " at " + std::to_string(rate_hz) + " Hz: " + std::to_string(a) +
           ", " + std::to_string(b);
}

}  // namespace

// A reflection changes every tone's phase by its own amount and moves every
// energy edge late; the start stays on the direct sound to the sample.  An
// echo later than the measuring windows' 20 ms guard lands inside them,
// where a fit over the whole window reads every tone's frequency tens of
// ppm off: the clock must hold as well.  At 48 kHz an echo of exactly 50 ms
// is a comb with a notch on every other tone, whose phases then repeat
// every 2 ms rather than 4.
TEST(Room, EchoesLeaveTheStartOnTheDirectSound)
{
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double gain : {0.3, 0.5, 0.8}) {
            for (const double delay_ms : {1.0, 5.0, 13.6, 27.0, 35.0, 50.0}) {
                SCOPED_TRACE(named("echo gain, delay ms", rate_hz, gain, delay_ms));
                const Degraded d = echoed(ladder_at(rate_hz, -6),
                                          {{gain, std::llround(delay_ms * 1e-3 * rate_hz)}});
                const measure::ChannelReport r = as_float_file(d);
                ASSERT_TRUE(r.found) << r.reason;
                EXPECT_NEAR(r.start_samples, d.start_samples, 1.0);
                EXPECT_NEAR(r.clock_ppm, d.clock_ppm, 0.01);
                EXPECT_TRUE(r.dropouts.empty()) << r.dropouts.size() << " dropouts";
            }
        }
    }
}

// An echo that fills the start of each silence moves the edges around it
// unevenly: at 44.1 kHz one of 25 or 26 ms made them read as samples
// missing at 7.8 s.  The direct sound's arrivals agree on either side: no
// step, no dropout, and the start and clock as without it.
TEST(Room, AnEchoInTheSilencesIsNoStep)
{
    constexpr double rate_hz = 44100;
    for (const double delay_ms : {25.0, 26.0}) {
        SCOPED_TRACE(named("echo gain, delay ms", rate_hz, 0.3, delay_ms));
        const Degraded d =
            echoed(ladder_at(rate_hz, -6), {{0.3, std::llround(delay_ms * 1e-3 * rate_hz)}});
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_TRUE(r.dropouts.empty()) << r.dropouts.size() << " dropouts";
        EXPECT_NEAR(r.start_samples, d.start_samples, 1.0);
        EXPECT_NEAR(r.clock_ppm, d.clock_ppm, 0.01);
    }
}

// In a room the direct sound is a fortieth of what arrives, and each tone's
// phase is the room's: the start is the first rise, within 0.5 ms.
TEST(Room, RoomsLeaveTheStartOnTheDirectSound)
{
    constexpr double lead_s = 0.7;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double rt60_s : {0.1, 0.2, 0.3}) {
            SCOPED_TRACE(named("room RT60 s, DRR dB", rate_hz, rt60_s, -16));
            const Degraded room =
                convolved(ladder_at(rate_hz, -20), room_response({rt60_s, -16, 0.003, 7}, rate_hz));
            const Degraded d = with_noise(
                preceded_by(room, digital_silence(std::llround(lead_s * rate_hz))), -57, 3);
            const measure::ChannelReport r = as_float_file(d);
            ASSERT_TRUE(r.found) << r.reason;
            EXPECT_NEAR(r.start_s, lead_s, 0.0005);
            EXPECT_TRUE(r.dropouts.empty()) << r.dropouts.size() << " dropouts";
        }
    }
}

// Beyond the stated +-1000 ppm the clock is measured right with the start,
// or the ladder is not found: never found with a start a step off.
TEST(Room, AClockBeyondRangeIsRightOrNotFound)
{
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double clock_ppm : {-3000.0, -2500.0, 2500.0, 3000.0}) {
            SCOPED_TRACE(named("clock ppm", rate_hz, clock_ppm, 0));
            const Degraded d = resampled(reference(), {rate_hz, clock_ppm, 0.3});
            const measure::ChannelReport r = as_float_file(d);
            if (!r.found)
                continue;
            EXPECT_NEAR(r.start_samples, d.start_samples, 0.05);
            EXPECT_NEAR(r.clock_ppm, d.clock_ppm, 0.01);
        }
    }
}
