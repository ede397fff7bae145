// Samples lost or added inside a silence, fewer than the edges see (a step
// under 0.5 ms): 1 to 20 samples deleted or inserted (as zeros) in the
// middle of the silences after tones 4, 20 and 36, in 16-bit and float
// captures at 22050 and 48000 Hz.  The truth is the cut's own definition:
// one dropout in that silence, its retimed_samples the samples added less
// those deleted, the start the earlier side's, and every tone's phase as in
// the clean capture (those after it against the re-timed start).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;
using toneladder::measure::SampleFormat;
using toneladder::measure::ToneResult;

namespace {

// Samples deleted (negative) or added in the middle of the silence after
// tone `after_tone`.
struct Step {
    std::int16_t after_tone;
    int samples;
};

// The step is placed on 1.5 ms blocks inside the silence.
constexpr double time_tolerance_s = 0.002;
constexpr double retimed_tolerance_samples = 0.25;
constexpr double start_tolerance_samples = 0.25;
// A tone's phase after the step, against the re-timed start, reads as in
// the clean capture.
constexpr double phase_tolerance_deg = 1;
// Silences near the ladder's start, its middle and its end.
constexpr std::array<std::int16_t, 3> places{4, 20, 36};

const Degraded& clean_ladder_at(double rate_hz)
{
    static const Degraded at_22050 = reference();
    static const Degraded at_48000 = resampled(reference(), {48000, 0, 0});
    return rate_hz == sample_rate_hz ? at_22050 : at_48000;
}

const ChannelReport& clean_at(double rate_hz)
{
    static const ChannelReport at_22050 = as_float_file(clean_ladder_at(sample_rate_hz));
    static const ChannelReport at_48000 = as_float_file(clean_ladder_at(48000));
    return rate_hz == sample_rate_hz ? at_22050 : at_48000;
}

Samples on_16_bit_grid(Samples x)
{
    for (double& v : x)
        v = std::clamp(std::round(v * full_scale_codes), -full_scale_codes, full_scale_codes - 1) /
            full_scale_codes;
    return x;
}

// The silence after tone t in the ladder's own seconds: [first, last).
double silence_first_s(std::int16_t t)
{
    return (tone_start(t) + block_samples) / static_cast<double>(sample_rate_hz);
}

void check(const Step& step, double rate_hz, bool float_samples)
{
    SCOPED_TRACE(std::to_string(step.samples) + " samples after tone " +
                 std::to_string(step.after_tone) + " at " + std::to_string(rate_hz) + " Hz, " +
                 (float_samples ? "float" : "16-bit"));
    Samples x = clean_ladder_at(rate_hz).samples;
    if (!float_samples)
        x = on_16_bit_grid(x);
    const double silence_s = block_samples / static_cast<double>(sample_rate_hz);
    const auto at = std::llround((silence_first_s(step.after_tone) + silence_s / 2) * rate_hz);
    if (step.samples < 0)
        x.erase(x.begin() + at, x.begin() + at - step.samples);
    else
        x.insert(x.begin() + at, static_cast<std::size_t>(step.samples), 0.0);
    const SampleFormat format = float_samples ? SampleFormat{rate_hz, 1.0, -1.0, true}
                                              : SampleFormat{rate_hz, 32767.0 / 32768.0, -1.0};
    const ChannelReport r = measure::analyse_channel(decoded(x), format, reference_at(rate_hz));
    const ChannelReport& clean = clean_at(rate_hz);
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_NEAR(r.start_samples, clean.start_samples, start_tolerance_samples);
    ASSERT_EQ(r.dropouts.size(), 1U);
    const measure::Dropout& d = r.dropouts[0];
    EXPECT_FALSE(d.tone);
    EXPECT_GE(d.time_s, silence_first_s(step.after_tone) - time_tolerance_s);
    EXPECT_LE(d.time_s, silence_first_s(step.after_tone) + silence_s + time_tolerance_s);
    ASSERT_TRUE(d.retimed_samples);
    EXPECT_NEAR(*d.retimed_samples, step.samples, retimed_tolerance_samples);
    for (const ToneResult& t : r.tones) {
        const ToneResult& c = clean.tones[static_cast<std::size_t>(t.tone - 1)];
        EXPECT_EQ(t.state, c.state) << "tone " << t.tone;
        if (t.phase_deg && c.phase_deg) {
            EXPECT_NEAR(std::remainder(*t.phase_deg - *c.phase_deg, 360.0), 0, phase_tolerance_deg)
                << "tone " << t.tone;
        }
    }
}

}  // namespace

// Every size, deleted and inserted, after tones 4, 20 and 36, at both rates
// in both formats.
TEST(SilentStepAccuracy, AFewSamplesInASilenceAreOneDropoutOfTheirSize)
{
    for (const double rate_hz : {double{sample_rate_hz}, 48000.0}) {
        for (const bool float_samples : {false, true}) {
            for (const std::int16_t after_tone : places) {
                for (const int size : {1, 2, 5, 10, 20}) {
                    check({after_tone, -size}, rate_hz, float_samples);
                    check({after_tone, size}, rate_hz, float_samples);
                }
            }
        }
    }
}

// The cuts first reported (10 samples and 1 after tone 20, 1 after tone 4,
// 16-bit at the ladder's rate), and an insertion near the ladder's end,
// float at 48 kHz.
TEST(SilentStep, AFewSamplesInASilenceAreOneDropoutOfTheirSize)
{
    check({20, -10}, sample_rate_hz, false);
    check({20, -1}, sample_rate_hz, false);
    check({4, -1}, sample_rate_hz, false);
    check({36, 2}, 48000, true);
}
