// A speed that varies (wow, flutter, drift), made by evaluating the ladder's
// own tone formula at warped times (degrade.h's warped), measured against
// the truth of the warp's definition: the mean time base is the line
// through the warp over the tones' measuring windows, the drift and the
// deviation those of the speed itself over the same windows.
#include "measure/analysis/analyse.h"
#include "measure/decoded.h"
#include "measure/degrade.h"
#include "measure/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;

namespace {

constexpr double lead_s = 0.25;

// The tones a resampler's passband may hold: below 0.95 x Nyquist.
bool tone_usable_at(std::int16_t t, double rate_hz) { return frequency(t) < 0.95 * rate_hz / 2; }

// What the speed's own definition says over the central 160 ms of the tones
// a measurement can read (as mean_time_base has it), sampled every
// millisecond: the line through d and the deviation from it.
struct SpeedTruth {
    double drift_ppm_per_s = 0;
    double peak_pct = 0;
    double far_ppm = 0;  // how far d strays from its mean
};

SpeedTruth speed_truth(const Speed& speed, double rate_hz)
{
    std::vector<double> t_s;
    std::vector<double> d_ppm;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        if (!tone_usable_at(t, rate_hz))
            continue;
        const double onset_s = static_cast<double>(tone_start(t)) / sample_rate_hz;
        for (int ms = 20; ms < 180; ++ms) {
            const double u = ms * 1e-3;
            t_s.push_back(onset_s + u);
            d_ppm.push_back(speed.deviation(onset_s + u) * 1e6);
        }
    }
    const auto n = static_cast<double>(t_s.size());
    double mt = 0;
    double md = 0;
    for (std::size_t i = 0; i < t_s.size(); ++i) {
        mt += t_s[i] / n;
        md += d_ppm[i] / n;
    }
    double sxy = 0;
    double sxx = 0;
    for (std::size_t i = 0; i < t_s.size(); ++i) {
        sxy += (t_s[i] - mt) * (d_ppm[i] - md);
        sxx += (t_s[i] - mt) * (t_s[i] - mt);
    }
    SpeedTruth truth;
    truth.drift_ppm_per_s = sxy / sxx;
    double peak = 0;
    for (std::size_t i = 0; i < t_s.size(); ++i) {
        peak = std::max(peak, std::fabs(d_ppm[i] - md - truth.drift_ppm_per_s * (t_s[i] - mt)));
        truth.far_ppm = std::max(truth.far_ppm, std::fabs(d_ppm[i] - md));
    }
    truth.peak_pct = peak * 1e-4;
    return truth;
}

struct SpeedCase {
    std::string family;
    double rate_hz;
    Speed speed;
    bool invert = false;
};

std::string described(const SpeedCase& c)
{
    std::string text = std::to_string(static_cast<int>(c.rate_hz)) + " Hz";
    if (c.speed.mean_ppm != 0)
        text += ", mean " + std::to_string(c.speed.mean_ppm) + " ppm";
    if (c.speed.drift_ppm_per_s != 0)
        text += ", drift " + std::to_string(c.speed.drift_ppm_per_s) + " ppm/s";
    for (const Modulation& m : c.speed.modulations)
        text += ", " + std::to_string(m.depth * 100) + " % at " + std::to_string(m.rate_hz) + " Hz";
    return text + (c.invert ? ", inverted" : "");
}

// Tolerances: the start within a sample of the mean time base, the mean
// speed within 1 ppm, the drift within 10 % (or 0.5 ppm/s, where the line
// through a modulation's few cycles is near level), the peak deviation
// within 10 % or not resolved, every tone measured within 0.1 dB of its
// gain (0 dB), no dropout, the polarity right.  The peak of a level line
// (a drift alone) is held to two ppm.
constexpr double start_tolerance_samples = 1;
constexpr double mean_tolerance_ppm = 1;
constexpr double drift_share = 0.10;
constexpr double drift_floor_ppm_per_s = 0.5;
constexpr double peak_share = 0.10;
// A deviation this small is the track's noise: at 22050 Hz a 16-bit tone's
// 5 ms speed scatters by about 0.4 ppm, and a level line's peak reads up to
// four times that.
constexpr double peak_floor_pct = 2e-4;
constexpr double gain_tolerance_db = 0.1;
// The warp adds no distortion: a tone followed right reads its THD+N far
// below this ceiling (the floor only sets the scale of the worst error).
constexpr double thdn_ceiling_db = -40;
constexpr double thdn_floor_db = -80;
// Beyond this the speed must be followed; the command follows it beyond
// 20 ppm and four times the track's noise.
constexpr double must_track_ppm = 25;

void check_speed(const SpeedCase& c, WorstErrors& worst)
{
    SCOPED_TRACE(described(c));
    worst.in(c.family, described(c));
    const Degraded d = scaled(warped(c.speed, c.rate_hz, lead_s), 0, c.invert);
    const SpeedTruth truth = speed_truth(c.speed, c.rate_hz);
    const ChannelReport r = as_float_file(d);
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_EQ(r.inverted, c.invert);
    EXPECT_TRUE(
        worst.near("start", "samples", r.start_samples, d.start_samples, start_tolerance_samples));
    EXPECT_TRUE(worst.near("mean speed", "ppm", r.clock_ppm, d.clock_ppm, mean_tolerance_ppm));
    ASSERT_TRUE(r.speed);
    EXPECT_EQ(r.speed->mean_ppm, r.clock_ppm);
    EXPECT_TRUE(worst.near(
        "drift", "ppm/s", r.speed->drift_ppm_per_s, truth.drift_ppm_per_s,
        std::max(drift_share * std::fabs(truth.drift_ppm_per_s), drift_floor_ppm_per_s)));
    if (r.speed->wow_flutter_peak_pct) {
        EXPECT_TRUE(worst.near("peak deviation", "%", *r.speed->wow_flutter_peak_pct,
                               truth.peak_pct,
                               std::max(peak_share * truth.peak_pct, peak_floor_pct)));
    }
    if (truth.far_ppm > must_track_ppm) {
        EXPECT_TRUE(r.speed->varies) << "a speed straying " << truth.far_ppm << " ppm";
    }
    EXPECT_TRUE(r.dropouts.empty())
        << r.dropouts.size() << " dropouts, the first at " << r.dropouts.front().time_s << " s";
    // Every tone the report measures is held to the truth, those beyond a
    // resampler's passband too (at 22050 Hz the last three, which the track
    // does not read): measured right, or said not to be.
    for (const measure::ToneResult& t : r.tones) {
        SCOPED_TRACE("tone " + std::to_string(t.tone));
        if (!t.gain_db) {
            EXPECT_FALSE(tone_usable_at(t.tone, c.rate_hz)) << "not measured";
            continue;
        }
        EXPECT_TRUE(worst.near("gain", "dB", *t.gain_db, d.gain_db[t.tone - 1], gain_tolerance_db));
        ASSERT_TRUE(t.thdn_db);
        EXPECT_TRUE(worst.near("THD+N", "dB", std::max(*t.thdn_db, thdn_floor_db), thdn_floor_db,
                               thdn_ceiling_db - thdn_floor_db));
    }
}

Speed sinusoidal(double depth_pct, double rate_hz, double phase_rad = 0.3)
{
    Speed s;
    s.modulations.push_back({depth_pct / 100, rate_hz, phase_rad});
    return s;
}

Speed ramp(double from_ppm, double to_ppm)
{
    Speed s;
    s.mean_ppm = (from_ppm + to_ppm) / 2;
    s.drift_ppm_per_s = (to_ppm - from_ppm) / 10;
    return s;
}

// The whole table: wow 0.02 to 0.3 % at 0.3 to 2 Hz, flutter 0.02 to 0.2 %
// at 3 to 20 Hz, drifts up to +-200 ppm over the capture, and together, at
// 22050 and 48000 Hz.
std::vector<SpeedCase> speed_table()
{
    std::vector<SpeedCase> table;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const double depth : {0.02, 0.1, 0.3}) {
            for (const double wow_hz : {0.3, 0.55, 1.0, 2.0})
                table.push_back({"wow", rate_hz, sinusoidal(depth, wow_hz)});
        }
        for (const double depth : {0.02, 0.1, 0.2}) {
            for (const double flutter_hz : {3.0, 4.0, 7.7, 13.3, 20.0})
                table.push_back({"flutter", rate_hz, sinusoidal(depth, flutter_hz, 1.1)});
        }
        for (const auto& [from, to] : {std::pair{-50.0, 50.0}, std::pair{-200.0, 200.0},
                                       std::pair{200.0, -200.0}, std::pair{0.0, 150.0}})
            table.push_back({"drift", rate_hz, ramp(from, to)});
        Speed both = ramp(-100, 100);
        both.modulations = {{0.003, 0.55, 0.0}, {0.001, 7.7, 2.0}};
        table.push_back({"combined", rate_hz, both});
        Speed tape = sinusoidal(0.1, 0.75);
        tape.modulations.push_back({0.0005, 12.0, 0.4});
        tape.mean_ppm = 300;
        table.push_back({"combined", rate_hz, tape, true});
        Speed wobble = ramp(150, -150);
        wobble.modulations = {{0.002, 1.3, 1.0}, {0.0002, 19.0, 0.0}};
        table.push_back({"combined", rate_hz, wobble});
    }
    return table;
}

}  // namespace

TEST(SpeedAccuracy, EveryWarpIsFollowed)
{
    WorstErrors worst;
    for (const SpeedCase& c : speed_table())
        check_speed(c, worst);
}

// The sweep's slice for the sanitizers: one row of each family at each rate.
TEST(Speed, EveryWarpIsFollowed)
{
    WorstErrors worst;
    const std::vector<SpeedCase> table = speed_table();
    std::vector<std::string> seen;
    for (const SpeedCase& c : table) {
        const std::string key = c.family + std::to_string(c.rate_hz);
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            continue;
        seen.push_back(key);
        check_speed(c, worst);
    }
}

// The failures the issue names, each of which one clock got wrong: flutter
// of 0.1 % at 4 Hz read 16 tones missing and the polarity inverted, wow of
// 0.2 % at 0.5 Hz the polarity inverted and a dropout, wow of 0.1 % at
// 0.55 Hz no ladder at all, a drift from -50 to +50 ppm the start 2.3
// samples off; and a constant speed is measured as it always was.
TEST(Speed, WhatOneClockGotWrongIsMeasured)
{
    WorstErrors worst;
    check_speed({"named", 48000, sinusoidal(0.1, 4)}, worst);
    check_speed({"named", 48000, sinusoidal(0.2, 0.5)}, worst);
    check_speed({"named", 48000, sinusoidal(0.1, 0.55)}, worst);
    check_speed({"named", 48000, ramp(-50, 50)}, worst);
}

TEST(Speed, AConstantSpeedIsNotTracked)
{
    for (const double clock_ppm : {0.0, 300.0, -1000.0}) {
        SCOPED_TRACE(clock_ppm);
        Speed s;
        s.mean_ppm = clock_ppm;
        const Degraded d = warped(s, 48000, lead_s);
        const ChannelReport r = as_float_file(d);
        ASSERT_TRUE(r.found) << r.reason;
        ASSERT_TRUE(r.speed);
        EXPECT_FALSE(r.speed->varies);
        EXPECT_FALSE(r.speed->dominant_hz);
        EXPECT_NEAR(r.clock_ppm, clock_ppm, 0.01);
        EXPECT_NEAR(r.speed->drift_ppm_per_s, 0, 0.01);
        ASSERT_TRUE(r.speed->wow_flutter_peak_pct);
        EXPECT_LT(*r.speed->wow_flutter_peak_pct, 1e-4) << "a ppm";
        // Every 10 ms inside the measuring windows: 16 points a tone.
        EXPECT_EQ(r.speed->track.size(), 16U * tone_count);
    }
}

// A rate the track resolves is named; flutter at 4 Hz and wow at 0.55 Hz,
// each the deviation's whole.
TEST(Speed, TheDominantRateIsNamed)
{
    for (const double rate : {0.55, 4.0, 13.3}) {
        SCOPED_TRACE(rate);
        const ChannelReport r = as_float_file(warped(sinusoidal(0.1, rate), 22050, lead_s));
        ASSERT_TRUE(r.found && r.speed) << r.reason;
        ASSERT_TRUE(r.speed->dominant_hz);
        EXPECT_NEAR(*r.speed->dominant_hz, rate, 0.01);
    }
}
