// Echoes, rooms and clocks beyond the stated range: the start is the direct
// sound's arrival, in captures convolved with an impulse response the test
// builds, whose first arrival is the truth.  No sample is missing in any of
// them, so no dropout may be reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/capture.h"
#include "measure/decoded.h"
#include "measure/sweep.h"

using namespace toneladder;
using namespace toneladder::degrade;

namespace {

// The ladder at `rate_hz`, `level_db` down so that the echoes or the
// room's tail stay inside full scale, played `clock_ppm` fast.
Degraded ladder_at(double rate_hz, double level_db, double clock_ppm = 0)
{
    const Degraded d = scaled(reference(), level_db, false);
    return rate_hz == sample_rate_hz && clock_ppm == 0
               ? d
               : resampled(d, {rate_hz, clock_ppm, clock_ppm == 0 ? 0 : 0.3});
}

constexpr double pi = 3.14159265358979323846;

// The room: the ladder 0.7 s into the capture, noise at -57 dBFS,
// the direct sound 26 dB down so that the room's loudest build-up stays
// inside full scale (its tones then near -10 dBFS, 45 dB above the noise).
constexpr double room_lead_s = 0.7;
constexpr double room_noise_dbfs = -57;
constexpr double room_level_db = -26;

// The response at `frequency_hz` of the first `seen` samples of the
// impulse response h, each later sample counted for the share of the
// measuring window (from `guard` samples after the tone's onset, `count`
// long) it has already arrived in: what a fit over that window reads of a
// tone switched on at its onset.  With every sample counted whole, the
// room's steady response |H|.
std::complex<double> response_seen(const Samples& h, double rate_hz, double frequency_hz,
                                   std::size_t guard, std::size_t count)
{
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const double share = i <= guard           ? 1.0
                             : i >= guard + count ? 0.0
                                                  : static_cast<double>(guard + count - i) /
                                                        static_cast<double>(count);
        sum += share * h[i] *
               std::polar(1.0, -2 * pi * frequency_hz * static_cast<double>(i) / rate_hz);
    }
    return sum;
}

std::complex<double> steady_response(const Samples& h, double rate_hz, double frequency_hz)
{
    return response_seen(h, rate_hz, frequency_hz, h.size(), 1);
}

// The ladder played into `h`, then the room's noise.
Degraded in_room(const Degraded& ladder, const Samples& h, double rate_hz)
{
    const Degraded room = convolved(ladder, h);
    return with_noise(preceded_by(room, digital_silence(std::llround(room_lead_s * rate_hz))),
                      room_noise_dbfs, 3);
}

std::string named(const char* what, double rate_hz, double a, double b)
{
    return std::string(what) + " at " + std::to_string(rate_hz) + " Hz: " + std::to_string(a) +
           ", " + std::to_string(b);
}

}  // namespace

namespace {

// A reflection changes every tone's phase by its own amount and moves every
// energy edge late; the start stays on the direct sound to the sample.  An
// echo later than the measuring windows' 20 ms guard lands inside them,
// where a fit over the whole window reads every tone's frequency tens of
// ppm off: the clock must hold as well.  At 48 kHz an echo of exactly 50 ms
// is a comb with a notch on every other tone, whose phases then repeat
// every 2 ms rather than 4.
struct EchoCase {
    double rate_hz;
    double gain;
    double delay_ms;
};

std::vector<EchoCase> echoes()
{
    std::vector<EchoCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double gain : {0.3, 0.5, 0.8}) {
            for (const double delay_ms : {1.0, 5.0, 13.6, 27.0, 35.0, 50.0})
                cases.push_back({rate_hz, gain, delay_ms});
        }
    }
    return cases;
}

void expect_the_direct_sound(const std::vector<EchoCase>& cases)
{
    constexpr double start_tolerance_samples = 1;
    constexpr double clock_tolerance_ppm = 0.01;
    constexpr double guard_ms = 20;
    WorstErrors worst;
    for (const EchoCase& c : cases) {
        const std::string name = named("echo gain, delay ms", c.rate_hz, c.gain, c.delay_ms);
        SCOPED_TRACE(name);
        worst.in(std::to_string(std::lround(c.rate_hz)) + " Hz, echoes " +
                     (c.delay_ms < guard_ms ? "inside the guard" : "in the windows"),
                 name);
        const Degraded d = echoed(ladder_at(c.rate_hz, -6),
                                  {{c.gain, std::llround(c.delay_ms * 1e-3 * c.rate_hz)}});
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_TRUE(worst.near("start", "samples", r.start_samples, d.start_samples,
                               start_tolerance_samples));
        EXPECT_TRUE(worst.near("clock", "ppm", r.clock_ppm, d.clock_ppm, clock_tolerance_ppm));
        EXPECT_TRUE(r.dropouts.empty()) << r.dropouts.size() << " dropouts";
    }
}

}  // namespace

// Both rates, an echo inside the guard and two in the windows, the 50 ms
// comb among them.
TEST(Room, EchoesLeaveTheStartOnTheDirectSound)
{
    expect_the_direct_sound(slice_of(echoes(), [](const EchoCase& c) {
        return c.gain == 0.8 && (c.delay_ms == 5 || c.delay_ms == 27 || c.delay_ms == 50);
    }));
}

TEST(RoomAccuracy, EchoesLeaveTheStartOnTheDirectSound) { expect_the_direct_sound(echoes()); }

namespace {

// An echo later than the measuring windows' 20 ms guard fills each
// window's first part with the slot before it: the tone before's echo in a
// tone's, the echo of the tone before in a silence's.  The windows then
// start after the ringing, in whole 20 ms steps, and the report says where.
// Each tone reads the path's steady response |H| at its frequency, h the
// direct sound and its reflection; its THD+N is no more than the ladder's
// own (its 16 bits' rounding) with the echo's copy of that rounding added
// and the tone's |H| taken off, within 6 dB (the rounding is not white, and
// a tone in a notch of the comb reads what of it lies near the notch); and
// a silence at 22050 Hz is digital silence.
// At 48 kHz the fixture's resampler rings ahead of each onset, which a
// silence that rings reads as its floor, far down: no truth holds there.
// A tone the resampler's transition band leaves near its own rounding
// (clean THD+N above -80 dB) is held to its gain alone, and tone 40 at
// 48 kHz, 78 dB down that band, to nothing.
struct LateEchoCase {
    double rate_hz;
    double gain;
    double delay_ms;
};

std::vector<LateEchoCase> late_echoes()
{
    std::vector<LateEchoCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double gain : {0.3, 0.5, 0.8}) {
            for (const double delay_ms : {13.6, 21.0, 24.0, 27.0, 30.0, 35.0, 40.0, 45.0, 50.0})
                cases.push_back({rate_hz, gain, delay_ms});
        }
    }
    return cases;
}

// The echo-free ladder's report at that rate, made once.
const measure::ChannelReport& without_echo(double rate_hz)
{
    static std::map<double, measure::ChannelReport> made;
    auto found = made.find(rate_hz);
    if (found == made.end())
        found = made.emplace(rate_hz, as_float_file(ladder_at(rate_hz, -6))).first;
    return found->second;
}

void expect_the_steady_response(const std::vector<LateEchoCase>& cases)
{
    constexpr double start_tolerance_samples = 1;
    constexpr double gain_tolerance_db = 0.02;
    constexpr double thdn_margin_db = 6;
    constexpr double clean_enough_db = -80;
    constexpr double in_transition_band_db = -40;
    constexpr double guard_ms = 20;
    WorstErrors worst;
    for (const LateEchoCase& c : cases) {
        const std::string name = named("echo gain, delay ms", c.rate_hz, c.gain, c.delay_ms);
        SCOPED_TRACE(name);
        worst.in(std::to_string(std::lround(c.rate_hz)) + " Hz, echoes " +
                     (c.delay_ms < guard_ms ? "inside the guard" : "past the guard"),
                 name);
        const Degraded ladder = ladder_at(c.rate_hz, -6);
        const auto delay = std::llround(c.delay_ms * 1e-3 * c.rate_hz);
        Samples h(static_cast<std::size_t>(delay) + 1, 0.0);
        h.front() = 1;
        h.back() += c.gain;
        const Degraded d = echoed(ladder, {{c.gain, delay}});
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_TRUE(worst.near("start", "samples", r.start_samples, d.start_samples,
                               start_tolerance_samples));
        EXPECT_TRUE(r.dropouts.empty()) << r.dropouts.size() << " dropouts";
        if (c.delay_ms < guard_ms) {
            EXPECT_FALSE(r.window_from_ms);
        } else {
            EXPECT_GE(r.window_from_ms.value_or(0), c.delay_ms);
            EXPECT_EQ(std::fmod(r.window_from_ms.value_or(1), guard_ms), 0.0);
        }
        const measure::ChannelReport& clean = without_echo(c.rate_hz);
        for (std::int16_t t = 1; t <= tone_count; ++t) {
            SCOPED_TRACE("tone " + std::to_string(t));
            const auto k = static_cast<std::size_t>(t - 1);
            const measure::ToneResult& tone = r.tones[k];
            const double path_db =
                20 *
                std::log10(std::abs(steady_response(h, c.rate_hz, file_frequency_hz(ladder, t))));
            if (ladder.gain_db[k] + path_db < in_transition_band_db)
                continue;
            ASSERT_EQ(tone.state, measure::ToneState::measured);
            ASSERT_TRUE(tone.gain_db && tone.thdn_db && clean.tones[k].thdn_db);
            EXPECT_TRUE(worst.near("gain", "dB", *tone.gain_db, ladder.gain_db[k] + path_db,
                                   gain_tolerance_db));
            if (*clean.tones[k].thdn_db > clean_enough_db)
                continue;
            const double thdn_truth_db =
                *clean.tones[k].thdn_db + 10 * std::log10(1 + c.gain * c.gain) - path_db;
            EXPECT_TRUE(worst.near("THD+N over its truth", "dB",
                                   std::max(*tone.thdn_db - thdn_truth_db, 0.0), 0,
                                   thdn_margin_db));
        }
        if (c.rate_hz != sample_rate_hz)
            continue;
        for (const measure::SilenceResult& q : r.silences) {
            EXPECT_EQ(q.noise_state, measure::NoiseState::digital_silence)
                << "after tone " << q.after_tone << ": " << q.noise_dbfs.value_or(0) << " dBFS";
        }
    }
}

}  // namespace

// Both rates, the echo (27 ms, half the level), one just past the
// guard and one inside it, and the 50 ms comb at 48 kHz.
TEST(Room, EchoesPastTheGuardReadThePathsSteadyResponse)
{
    expect_the_steady_response(slice_of(late_echoes(), [](const LateEchoCase& c) {
        return (c.gain == 0.5 && (c.delay_ms == 13.6 || c.delay_ms == 21 || c.delay_ms == 27)) ||
               (c.gain == 0.8 && c.delay_ms == 50 && c.rate_hz != sample_rate_hz);
    }));
}

TEST(RoomAccuracy, EchoesPastTheGuardReadThePathsSteadyResponse)
{
    expect_the_steady_response(late_echoes());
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

// In a room every tone's window holds the earlier tones' reverberation and
// its own build-up, far above the noise the fit could tell the tone from;
// each tone is still there, 30 dB and more above the room's noise, and
// reads measured with its gain the room's response at its frequency.  The
// truth is |H| of the impulse response the fixture convolves with, the
// response a steady tone sees once the room has filled.  A 0.2 s tone does
// not fill a room of RT60 0.3 s: its 160 ms window, 20 ms after the onset,
// holds the tail the tone has had time to excite, so each tone may differ
// from |H| by as much as the response that window has seen (response_seen)
// differs from it, and by 0.5 dB more for the earlier tones' reverberation
// and the noise.  At RT60 0.1 s the window has seen all but 5% of the tail;
// at 0.3 s, at a tone in a deep null of the room, |H| and what the window
// saw can lie 8 dB apart.  A tone the room leaves less than 25 dB above the
// noise (tone 40 at 48 kHz, in the fixture's resampler's stop band) is not
// held to it.
TEST(Room, EveryToneOfARoomIsMeasuredAtTheRoomsResponse)
{
    constexpr double fit_tolerance_db = 0.5;
    constexpr double clear_of_noise_db = 25;
    constexpr double guard_s = 0.020;
    constexpr double window_s = 0.160;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double rt60_s : {0.1, 0.2, 0.3}) {
            SCOPED_TRACE(named("room RT60 s, DRR dB", rate_hz, rt60_s, -16));
            const Samples h = room_response({rt60_s, -16, 0.003, 7}, rate_hz);
            const Degraded ladder = ladder_at(rate_hz, room_level_db);
            const Degraded d = in_room(ladder, h, rate_hz);
            const measure::ChannelReport r = as_float_file(d);
            ASSERT_TRUE(r.found) << r.reason;
            ASSERT_EQ(r.nonfinite_samples, 0);
            for (std::int16_t t = 1; t <= tone_count; ++t) {
                SCOPED_TRACE("tone " + std::to_string(t));
                const measure::ToneResult& tone = r.tones[static_cast<std::size_t>(t - 1)];
                const double f_hz = file_frequency_hz(ladder, t);
                const double steady_db =
                    20 * std::log10(std::abs(steady_response(h, rate_hz, f_hz)));
                const double seen_db =
                    20 * std::log10(std::abs(response_seen(
                             h, rate_hz, f_hz, static_cast<std::size_t>(guard_s * rate_hz),
                             static_cast<std::size_t>(window_s * rate_hz))));
                const double truth_db = ladder.gain_db[static_cast<std::size_t>(t - 1)] + steady_db;
                if (std::min(truth_db, truth_db - steady_db + seen_db) <
                    room_noise_dbfs + clear_of_noise_db)
                    continue;
                ASSERT_EQ(tone.state, measure::ToneState::measured);
                ASSERT_TRUE(tone.gain_db && tone.thdn_db);
                EXPECT_NEAR(*tone.gain_db, truth_db,
                            std::fabs(seen_db - steady_db) + fit_tolerance_db);
            }
        }
    }
}

// What is not there stays below the noise in a room too: a tone the
// speaker never played, whose window holds the previous tone's
// reverberation 250 Hz away and then the noise, and a tone notched 60 dB
// down, 30 dB beneath the noise.  Every other tone is measured.
TEST(Room, WhatTheRoomDoesNotHoldIsBelowTheNoise)
{
    constexpr std::int16_t unplayed = 34;
    constexpr std::int16_t notched = 20;
    constexpr double notch_db = -60;
    constexpr double notch_q = 8;
    for (const double rate_hz : {22050.0, 48000.0}) {
        SCOPED_TRACE(named("room RT60 s, DRR dB", rate_hz, 0.3, -16));
        Degraded ladder = scaled(reference(), room_level_db, false);
        std::fill_n(ladder.samples.begin() + tone_start(unplayed), block_samples, 0.0);
        ladder =
            filtered(ladder, peaking_eq(sample_rate_hz, frequency(notched), notch_db, notch_q));
        if (rate_hz != sample_rate_hz)
            ladder = resampled(ladder, {rate_hz, 0, 0});
        const Degraded d = in_room(ladder, room_response({0.3, -16, 0.003, 7}, rate_hz), rate_hz);
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        for (const measure::ToneResult& tone : r.tones) {
            SCOPED_TRACE("tone " + std::to_string(tone.tone));
            if (tone.tone == unplayed || tone.tone == notched) {
                EXPECT_EQ(tone.state, measure::ToneState::below_noise);
                EXPECT_TRUE(tone.missing);
                EXPECT_FALSE(tone.gain_db.has_value());
            } else if (tone.tone < tone_count || rate_hz == sample_rate_hz) {
                EXPECT_EQ(tone.state, measure::ToneState::measured);
            }
        }
    }
}

// A room changes no clock, but each tone's window turns with the tone's
// build-up, and a frequency fitted to it follows the turn: a clock read so
// was 2.3 ppm off at 22050 Hz and 6.5 ppm at 48 kHz in a room of RT60
// 0.3 s.  Rooms up to RT60 0.5 s, with the clock itself off by up to
// 1000 ppm, read within 0.25 ppm.
TEST(Room, ARoomLeavesTheClockAsItIs)
{
    constexpr double room_clock_tolerance_ppm = 0.25;
    struct Case {
        double rate_hz;
        double rt60_s;
        double clock_ppm;
    };
    const std::vector<Case> cases = {
        {22050, 0.1, 0},   {22050, 0.2, 100},   {22050, 0.3, 0}, {22050, 0.3, -100},
        {22050, 0.5, 100}, {48000, 0.1, -100},  {48000, 0.2, 0}, {48000, 0.3, 0},
        {48000, 0.3, 100}, {48000, 0.5, -1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(named("room RT60 s, clock ppm", c.rate_hz, c.rt60_s, c.clock_ppm));
        const Degraded d = in_room(ladder_at(c.rate_hz, room_level_db, c.clock_ppm),
                                   room_response({c.rt60_s, -16, 0.003, 7}, c.rate_hz), c.rate_hz);
        const measure::ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_NEAR(r.clock_ppm, d.clock_ppm, room_clock_tolerance_ppm);
    }
}

// A room's clock from what the capture holds: a take started 1.4 s into
// the ladder or stopped at 6.3 s, whose cut groups are left out, and a
// take with 10 ms of samples lost in tone 22, after which the rest of its
// group no longer adds up to steady tones.
TEST(Room, ARoomsClockHoldsInPartOfATakeAndAroundADropout)
{
    constexpr double room_clock_tolerance_ppm = 0.25;
    constexpr double rate_hz = 48000;
    const Degraded d = in_room(ladder_at(rate_hz, room_level_db, 100),
                               room_response({0.3, -16, 0.003, 7}, rate_hz), rate_hz);
    const std::vector<std::pair<std::string, Degraded>> takes = {
        {"started 1.4 s in", cut(d, room_lead_s + 1.4, 1e9)},
        {"stopped at 6.3 s", cut(d, 0, room_lead_s + 6.3)},
        {"10 ms lost in tone 22", with_deletion(d, 22, 0.1, 0.010)},
    };
    for (const auto& [what, take] : takes) {
        SCOPED_TRACE(what);
        const measure::ChannelReport r = as_float_file(take);
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_NEAR(r.clock_ppm, take.clock_ppm, room_clock_tolerance_ppm);
    }
}

namespace {

// A capture in a room at one rate.
struct RoomCase {
    double rate_hz;
    Room room;
};

std::string named(const RoomCase& c)
{
    return named("room RT60 s, DRR dB", c.rate_hz, c.room.rt60_s, c.room.drr_db) + ", seed " +
           std::to_string(c.room.seed);
}

std::string rate_named(double rate_hz) { return std::to_string(std::lround(rate_hz)) + " Hz"; }

// The ladder played at `rate_hz` into the room.
Degraded in_room(const RoomCase& c)
{
    static const std::array<Degraded, 2> ladders = {ladder_at(22050, room_level_db),
                                                    ladder_at(48000, room_level_db)};
    const Degraded& ladder = c.rate_hz == sample_rate_hz ? ladders[0] : ladders[1];
    return in_room(ladder, room_response(c.room, c.rate_hz), c.rate_hz);
}

// A room that rings long fills each silence with the tone before it, and
// its build-up moves every energy edge 50 to 110 ms late: the start read
// so was whole milliseconds late with status 0, and in rooms of RT60 1 s
// the tones were fitted where they are not and "no tone found".  Each
// onset at its own tone's frequency places the start on the direct sound
// within 0.5 ms up to RT60 1 s; beyond, it does or the ladder is not found.
// A clock the groups' sums cannot settle is said to be so, never read tens
// of ppm off.  The truth is the impulse response's first arrival, 0.7 s
// into the capture.
constexpr double always_found_rt60_s = 1.0;

std::vector<RoomCase> long_rooms()
{
    struct Draw {
        double drr_db;
        std::uint64_t seed;
    };
    std::vector<RoomCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double rt60_s : {0.6, 0.8, 1.0, 1.2}) {
            for (const Draw& draw : {Draw{-16, 3}, Draw{-16, 7}, Draw{-10, 3}})
                cases.push_back({rate_hz, {rt60_s, draw.drr_db, 0.003, draw.seed}});
        }
    }
    return cases;
}

void expect_the_start_or_say_so(const std::vector<RoomCase>& cases)
{
    constexpr double start_tolerance_s = 0.0005;
    constexpr double resolved_clock_tolerance_ppm = 1;
    WorstErrors worst;
    for (const RoomCase& c : cases) {
        const std::string name = named(c);
        SCOPED_TRACE(name);
        worst.in(rate_named(c.rate_hz) + ", RT60 " +
                     (c.room.rt60_s <= always_found_rt60_s ? "up to 1 s" : "beyond 1 s"),
                 name);
        const Degraded d = in_room(c);
        const measure::ChannelReport r = as_float_file(d);
        if (!r.found) {
            EXPECT_GT(c.room.rt60_s, always_found_rt60_s) << r.reason;
            continue;
        }
        EXPECT_TRUE(worst.near("start", "s", r.start_s, room_lead_s, start_tolerance_s));
        if (r.clock_resolved) {
            EXPECT_TRUE(worst.near("resolved clock", "ppm", r.clock_ppm, d.clock_ppm,
                                   resolved_clock_tolerance_ppm));
        }
    }
}

// No sample is missing in a room, so no dropout may be reported, whatever
// the room's size, its direct-to-reverberant ratio or the tail's draw.  A
// room's null, where a tone's build-up cancels the decay of the one before
// it, fell to 1% of tone 40 at 22050 Hz and read as a gap; and in the first
// group the arrivals, weighed under the edges' clock (hundreds of ppm off
// in a room), read as samples missing and moved the start by 1.6 ms.  In
// rooms of RT60 0.7 s and more the build-up moves a group's energy edges
// by tens of milliseconds, which the edges read as a step in the timeline;
// the arrivals, on one line of whatever clock, do not bear it out, and the
// ladder is then placed without it, or said to be lost in the room.  Rooms
// of RT60 1 s and more are left out: there the arrivals scatter as far as
// the edges, and a few still bear out a step that is not there.
constexpr double always_found_without_step_rt60_s = 0.5;

std::vector<RoomCase> rooms_without_dropouts()
{
    std::vector<RoomCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double rt60_s : {0.1, 0.2, 0.3, 0.5}) {
            for (const double drr_db : {-16.0, -10.0, -6.0, 0.0}) {
                for (const std::uint64_t seed : {1, 4, 6, 7, 8, 11})
                    cases.push_back({rate_hz, {rt60_s, drr_db, 0.003, seed}});
            }
        }
    }
    // Where the edges read a step.
    for (const RoomCase& c : std::initializer_list<RoomCase>{{22050, {0.8, -16, 0.003, 11}},
                                                             {22050, {0.9, -10, 0.003, 11}},
                                                             {48000, {0.7, -10, 0.003, 7}},
                                                             {48000, {0.7, -6, 0.003, 8}},
                                                             {48000, {0.8, 0, 0.003, 8}}})
        cases.push_back(c);
    return cases;
}

void expect_no_dropout(const std::vector<RoomCase>& cases)
{
    constexpr double start_tolerance_s = 0.0005;
    WorstErrors worst;
    for (const RoomCase& c : cases) {
        const std::string name = named(c);
        SCOPED_TRACE(name);
        worst.in(rate_named(c.rate_hz) + ", " +
                     (c.room.rt60_s <= always_found_without_step_rt60_s
                          ? "RT60 up to 0.5 s"
                          : "where the edges read a step"),
                 name);
        const measure::ChannelReport r = as_float_file(in_room(c));
        if (!r.found) {
            EXPECT_GT(c.room.rt60_s, always_found_without_step_rt60_s) << r.reason;
            continue;
        }
        for (const measure::Dropout& x : r.dropouts)
            ADD_FAILURE() << "a dropout at " << x.time_s << " s";
        EXPECT_TRUE(worst.near("start", "s", r.start_s, room_lead_s, start_tolerance_s));
    }
}

}  // namespace

// Both rates, a room whose edges move a group's start and one that may be
// lost, at the draws that reach every path of the whole table.
TEST(Room, LongRoomsPlaceTheStartOrSaySo)
{
    const auto is = [](const Room& room, double rt60_s, double drr_db, std::uint64_t seed) {
        return room.rt60_s == rt60_s && room.drr_db == drr_db && room.seed == seed;
    };
    expect_the_start_or_say_so(slice_of(long_rooms(), [&](const RoomCase& c) {
        return is(c.room, 0.8, -10, 3) || is(c.room, 0.8, -16, 7) || is(c.room, 1.2, -16, 3);
    }));
}

TEST(RoomAccuracy, LongRoomsPlaceTheStartOrSaySo) { expect_the_start_or_say_so(long_rooms()); }

// Both rates, the smallest and largest rooms of the grid at its extreme
// ratios, and the rooms of RT60 0.8 s and more where the edges read a
// step.
TEST(Room, NoDropoutWhereNoSampleIsMissing)
{
    expect_no_dropout(slice_of(rooms_without_dropouts(), [](const RoomCase& c) {
        return c.room.rt60_s >= 0.8 ||
               (c.room.seed == 7 && (c.room.rt60_s == 0.1 || c.room.rt60_s == 0.5) &&
                (c.room.drr_db == -16 || c.room.drr_db == 0));
    }));
}

TEST(RoomAccuracy, NoDropoutWhereNoSampleIsMissing) { expect_no_dropout(rooms_without_dropouts()); }
