// Stretches lost longer than the edges reach: whole groups of the ladder
// (whose pattern of energies repeats every second, so that the edges stay
// on one line) and parts of groups, cut at several places, in 16-bit and
// float captures at 22050 and 48000 Hz.  The truth is the cut's place and
// size: one dropout there, its retimed_samples the samples cut, the start
// the earlier side's, and every tone outside the stretch measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/analysis/hypothesis.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;
using toneladder::measure::SampleFormat;
using toneladder::measure::ToneResult;
using toneladder::measure::ToneState;

namespace {

// A cut in the ladder's own time: the stretch [from_s, from_s + length_s).
struct Cut {
    const char* name;
    double from_s;
    double length_s;
};

constexpr double slot_s = 0.2;
// Each tone's measuring window, 20 ms in from its slot's edges.
constexpr double window_guard_s = 0.020;
// The step is placed on 1.5 ms blocks; a split inside a tone to a fraction
// of that.
constexpr double time_tolerance_s = 0.002;
constexpr double retimed_tolerance_samples = 0.5;
constexpr double start_tolerance_samples = 0.5;
// A tone measured whole beside the cut reads as in the clean capture.
constexpr double level_tolerance_db = 0.1;
// Samples this close are the same sound: a resampler's silence rings
// below it.
constexpr double same_sample = 1e-3;

// The issue's own cuts first, then whole groups and parts of groups at
// several places: at the start of the ladder's later part (the take found
// first is the later side), and near its end (the earlier side).
const std::vector<Cut>& cuts()
{
    static const std::vector<Cut> all = {
        {"one second at 3.0 s (group 4)", 3.0, 1.0},
        {"0.2 s at 1.0 s (tone 5)", 1.0, 0.2},
        {"100000 samples at 30000", 30000.0 / sample_rate_hz, 100000.0 / sample_rate_hz},
        {"two seconds at 2.0 s (groups 3 and 4)", 2.0, 2.0},
        {"one second at 6.0 s (group 7)", 6.0, 1.0},
        {"0.45 s inside group 3", 2.3, 0.45},
        {"1.3 s from inside group 5", 4.55, 1.3},
        {"0.7 s from inside group 7", 6.1, 0.7},
        {"1.5 s from a silence into group 9", 7.25, 1.5},
        {"3.25 s from inside group 2", 1.5, 3.25},
        // Too little before the cut for the edges or the frequency check to
        // place an earlier start: one tone, one and a half, two.
        {"4.25 s after tone 1", 0.2, 4.25},
        {"samples 7000 to 100000 (1.5 tones before)", 7000.0 / sample_rate_hz,
         93000.0 / sample_rate_hz},
        {"4.1 s after tone 2", 0.4, 4.1},
    };
    return all;
}

struct Capture {
    Degraded ladder;  // with the cut
    SampleFormat format;
    std::int64_t from = 0;  // the first sample cut, at the file's rate
    std::int64_t count = 0;
    // How far the cut could lie either way and leave the same samples: a
    // silence (or any stretch) both sides share.
    std::int64_t same_before = 0;
    std::int64_t same_after = 0;
};

Samples on_16_bit_grid(Samples x)
{
    for (double& v : x)
        v = std::clamp(std::round(v * full_scale_codes), -full_scale_codes, full_scale_codes - 1) /
            full_scale_codes;
    return x;
}

const Degraded& uncut_at(double rate_hz)
{
    static const Degraded at_22050 = reference();
    static const Degraded at_48000 = resampled(reference(), {48000, 0, 0});
    return rate_hz == sample_rate_hz ? at_22050 : at_48000;
}

Capture cut_capture(const Cut& cut, double rate_hz, bool float_samples)
{
    Capture c;
    c.ladder = uncut_at(rate_hz);
    if (!float_samples)
        c.ladder.samples = on_16_bit_grid(c.ladder.samples);
    const Samples& x = c.ladder.samples;
    c.from = std::llround(cut.from_s * rate_hz);
    c.count = std::llround(cut.length_s * rate_hz);
    const auto same = [&](std::int64_t i) {
        return std::fabs(x[static_cast<std::size_t>(i)] -
                         x[static_cast<std::size_t>(i + c.count)]) < same_sample;
    };
    while (c.from - c.same_before - 1 >= 0 && same(c.from - c.same_before - 1))
        ++c.same_before;
    while (c.from + c.count + c.same_after < static_cast<std::int64_t>(x.size()) &&
           same(c.from + c.same_after))
        ++c.same_after;
    c.ladder.samples.erase(c.ladder.samples.begin() + c.from,
                           c.ladder.samples.begin() + c.from + c.count);
    c.format = float_samples ? SampleFormat{rate_hz, 1.0, -1.0, true}
                             : SampleFormat{rate_hz, 32767.0 / 32768.0, -1.0};
    return c;
}

const ChannelReport& clean_at(double rate_hz)
{
    static const ChannelReport at_22050 = as_float_file(uncut_at(sample_rate_hz));
    static const ChannelReport at_48000 = as_float_file(uncut_at(48000));
    return rate_hz == sample_rate_hz ? at_22050 : at_48000;
}

void check(const Cut& cut, double rate_hz, bool float_samples)
{
    SCOPED_TRACE(std::string(cut.name) + " at " + std::to_string(rate_hz) + " Hz, " +
                 (float_samples ? "float" : "16-bit"));
    const Capture c = cut_capture(cut, rate_hz, float_samples);
    const ChannelReport r =
        measure::analyse_channel(decoded(c.ladder.samples), c.format, reference_at(rate_hz));
    ASSERT_TRUE(r.found) << r.reason;
    EXPECT_NEAR(r.start_samples, 0, start_tolerance_samples);
    ASSERT_EQ(r.dropouts.size(), 1U);
    const measure::Dropout& d = r.dropouts[0];
    EXPECT_GE(d.time_s, static_cast<double>(c.from - c.same_before) / rate_hz - time_tolerance_s);
    EXPECT_LE(d.time_s, static_cast<double>(c.from + c.same_after) / rate_hz + time_tolerance_s);
    ASSERT_TRUE(d.retimed_samples);
    EXPECT_NEAR(*d.retimed_samples, static_cast<double>(-c.count), retimed_tolerance_samples);
    // The take's own timeline, without the step, was the runner-up.
    ASSERT_TRUE(r.timeline_score && r.runner_up_score);
    EXPECT_GT(*r.timeline_score, *r.runner_up_score);
    // Every tone whose window the cut left whole is measured as it was;
    // every tone whose slot it took is not.
    const double cut_end_s = cut.from_s + cut.length_s;
    for (const ToneResult& t : r.tones) {
        const double onset_s = tone_start(t.tone) / static_cast<double>(sample_rate_hz);
        const bool whole = onset_s + slot_s - window_guard_s <= cut.from_s ||
                           onset_s + window_guard_s >= cut_end_s;
        const bool lost = onset_s >= cut.from_s && onset_s + slot_s <= cut_end_s;
        const ToneResult& clean = clean_at(rate_hz).tones[static_cast<std::size_t>(t.tone - 1)];
        if (whole && !clean.missing) {
            EXPECT_EQ(t.state, ToneState::measured) << "tone " << t.tone;
            if (t.level_dbfs && clean.level_dbfs) {
                EXPECT_NEAR(*t.level_dbfs, *clean.level_dbfs, level_tolerance_db)
                    << "tone " << t.tone;
            }
        }
        if (lost) {
            EXPECT_TRUE(t.missing) << "tone " << t.tone;
        }
    }
}

}  // namespace

// The score that chooses the timeline: the right one explains nearly all
// of a clean ladder, a step that explains nothing more costs, a step that
// is wrong explains less, and across a cut the start before it with the
// step beats the later start alone.
TEST(LostStretch, TheScoreChoosesTheTimelineThatExplainsTheCapture)
{
    using measure::explained_by;
    using measure::Hypothesis;
    const std::vector<float> clean = decoded(uncut_at(sample_rate_hz).samples);
    const measure::Timeline at_zero{};
    const measure::Explained right = explained_by(clean, {at_zero, {}});
    // The measuring windows hold 160 ms of each tone's 200.
    EXPECT_GT(right.explained, 0.799);
    EXPECT_LT(right.left, 0.01);
    // A step past the ladder's end moves no tone: it only costs.
    const double past_end = static_cast<double>(clean.size()) + 1;
    EXPECT_LT(explained_by(clean, {at_zero, {{past_end, -100}}}).value, right.value);
    // A slot's worth lost at 5 s moves every later tone into its
    // neighbour's slot.
    EXPECT_LT(explained_by(clean, {at_zero, {{5.0 * sample_rate_hz, -block_samples}}}).value,
              right.value - 0.3);

    const Capture c = cut_capture(cuts()[11], sample_rate_hz, false);
    const std::vector<float> cut = decoded(c.ladder.samples);
    measure::Timeline late;
    late.start_samples = -static_cast<double>(c.count);
    const Hypothesis bridged{at_zero, {{static_cast<double>(c.from), late.start_samples}}};
    EXPECT_GT(explained_by(cut, bridged).value, explained_by(cut, {late, {}}).value);
    const measure::HypothesisChoice choice = measure::choose_hypothesis(cut, {{late, {}}, bridged});
    EXPECT_EQ(choice.best, 1U);
    ASSERT_TRUE(choice.runner_up_value);
    EXPECT_EQ(*choice.runner_up_value, explained_by(cut, {late, {}}).value);
}

// Every cut, at both rates, in both formats.
TEST(LostStretchAccuracy, EveryCutIsOneDropoutOfItsSize)
{
    for (const double rate_hz : {double{sample_rate_hz}, 48000.0}) {
        for (const bool float_samples : {false, true}) {
            for (const Cut& cut : cuts())
                check(cut, rate_hz, float_samples);
        }
    }
}

// The three cuts first reported, 16-bit at the ladder's rate; and a part of a
// group near the ladder's end, float at 48 kHz.
TEST(LostStretch, ACutIsOneDropoutOfItsSize)
{
    for (std::size_t i = 0; i < 3; ++i)
        check(cuts()[i], sample_rate_hz, false);
    check(cuts()[7], 48000, true);
}

// A cut leaving one, one and a half or two tones before it is a dropout
// there, not a take started late: at both rates.
TEST(LostStretch, ACutNearTheStartIsOneDropoutNotALateStart)
{
    for (std::size_t i = 10; i < cuts().size(); ++i) {
        check(cuts()[i], sample_rate_hz, false);
        check(cuts()[i], 48000, true);
    }
}
