// Takes started late, stopped early or cut to a few seconds, and captures
// holding the ladder twice: cut from ladders with a known start, so that
// which tones lie wholly inside the capture is known too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "measure/analysis/analyse.h"
#include "measure/capture.h"
#include "measure/decoded.h"

using namespace toneladder;
using namespace toneladder::degrade;
using measure::ToneState;

namespace {

// A tone's measuring window: its slot's central 160 ms.
constexpr double window_guard_s = 0.020;
constexpr double window_s = 0.160;
constexpr double noise_dbfs = -70;
// On a digital path, as the whole ladder reads; in noise 60 dB below the
// tones the 160 ms fit still holds them to a thousandth.
constexpr double gain_tolerance_db = 0.01;
constexpr double start_tolerance_samples = 1.0;
// Tones this far below the first are in a resampler's transition band (the
// top tone at 48 kHz): there or under the noise, either is right.
constexpr double passband_edge_db = 20;

Degraded ladder_at(double rate_hz, bool noisy)
{
    Degraded d = rate_hz == sample_rate_hz ? reference() : resampled(reference(), {rate_hz, 0, 0});
    // 10 dB down in noise, so that its peaks plus the noise stay inside
    // full scale.
    return noisy ? with_noise(scaled(d, -10, false), noise_dbfs, 5) : d;
}

// Whether the file holds all of [ladder_first_s, ladder_first_s + length_s)
// of the ladder's time.
bool holds(const Degraded& d, double ladder_first_s, double length_s)
{
    const double first = file_position_samples(d, ladder_first_s * sample_rate_hz);
    const double last = file_position_samples(d, (ladder_first_s + length_s) * sample_rate_hz);
    return first >= 0 && last <= static_cast<double>(d.samples.size());
}

// Every tone wholly inside the capture measured as on the whole ladder, the
// others not captured; silences outside it without figures.
void expect_what_is_there(const measure::ChannelReport& r, const Degraded& d, bool noisy)
{
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        SCOPED_TRACE("tone " + std::to_string(t));
        const measure::ToneResult& tone = r.tones[static_cast<std::size_t>(t - 1)];
        const double onset_s = tone_start(t) / static_cast<double>(sample_rate_hz);
        if (!holds(d, onset_s + window_guard_s, window_s)) {
            EXPECT_EQ(tone.state, ToneState::not_captured);
            EXPECT_TRUE(tone.missing);
            EXPECT_FALSE(tone.gain_db);
        } else if (d.gain_db[static_cast<std::size_t>(t - 1)] > d.gain_db[0] - passband_edge_db) {
            ASSERT_EQ(tone.state, ToneState::measured);
            ASSERT_TRUE(tone.gain_db && tone.phase_deg && tone.thdn_db && tone.frequency_hz);
            EXPECT_NEAR(*tone.gain_db, d.gain_db[static_cast<std::size_t>(t - 1)],
                        gain_tolerance_db);
        }
    }
    for (const measure::SilenceResult& s : r.silences) {
        SCOPED_TRACE("silence after tone " + std::to_string(s.after_tone));
        const double silence_s = tone_start(s.after_tone) / static_cast<double>(sample_rate_hz) +
                                 static_cast<double>(block_samples) / sample_rate_hz;
        const double slot_s = static_cast<double>(block_samples) / sample_rate_hz;
        if (!holds(d, silence_s - slot_s, 0) && !holds(d, silence_s + slot_s, 0)) {
            EXPECT_FALSE(s.noise_dbfs);
            EXPECT_FALSE(s.dc_dbfs);
            EXPECT_FALSE(s.decay_ms);
        } else if (noisy && holds(d, silence_s, slot_s)) {
            ASSERT_TRUE(s.noise_dbfs);
            EXPECT_NEAR(*s.noise_dbfs, noise_dbfs, 1.0);
        }
    }
}

}  // namespace

// Cut to the end from late starts, from the start to early stops, and to a
// few seconds in the middle holding two whole groups: located to the sample
// from what is there, whatever is missing.
TEST(Partial, WhatTheCaptureHoldsIsMeasured)
{
    struct Cut {
        double from_s;
        double to_s;
    };
    const Cut cuts[] = {
        {0.5, 10},  {1.4, 10},  {3.0, 10},  {6.0, 10},   // started late
        {0, 6.3},   {0, 4.0},   {0, 2.5},                // stopped early
        {2.9, 5.1}, {4.0, 6.0}, {6.6, 9.4}, {1.2, 4.1},  // a stretch in the middle
    };
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const bool noisy : {false, true}) {
            const Degraded whole = ladder_at(rate_hz, noisy);
            for (const Cut& c : cuts) {
                SCOPED_TRACE(std::to_string(rate_hz) + " Hz" + (noisy ? " in noise" : "") +
                             ", cut " + std::to_string(c.from_s) + " to " + std::to_string(c.to_s) +
                             " s");
                const Degraded d = cut(whole, c.from_s, c.to_s);
                const measure::ChannelReport r = as_float_file(d);
                ASSERT_TRUE(r.found) << r.reason;
                EXPECT_NEAR(r.start_samples, d.start_samples, start_tolerance_samples);
                EXPECT_EQ(r.ladders_found, 0) << "no ladder is complete";
                EXPECT_TRUE(r.dropouts.empty()) << r.dropouts.size() << " dropouts";
                expect_what_is_there(r, d, noisy);
            }
        }
    }
}

// The ladder twice, a second apart: the first is measured, the second on
// asking, and a third is not there.  A take started late before a whole
// one leaves the whole one measured.
TEST(Partial, SeveralTakesAreCountedAndChosen)
{
    constexpr double between_s = 1.0;
    constexpr double ladder_s = sample_count / static_cast<double>(sample_rate_hz);
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const bool noisy : {false, true}) {
            SCOPED_TRACE(std::to_string(rate_hz) + " Hz" + (noisy ? " in noise" : ""));
            const Degraded one = ladder_at(rate_hz, noisy);
            const Degraded both = two_takes(one, between_s);
            // A resampled take is longer than the ladder by its filter's
            // tails: the second starts a whole take and the gap later.
            const double second_start = both.start_samples +
                                        static_cast<double>(one.samples.size()) +
                                        std::round(between_s * rate_hz);

            const measure::ChannelReport first = as_float_file(both);
            ASSERT_TRUE(first.found) << first.reason;
            EXPECT_EQ(first.ladders_found, 2);
            EXPECT_NEAR(first.start_samples, both.start_samples, start_tolerance_samples);
            expect_what_is_there(first, both, noisy);

            const measure::ChannelReport second = as_float_file(both, 2);
            ASSERT_TRUE(second.found) << second.reason;
            EXPECT_EQ(second.ladders_found, 2);
            EXPECT_NEAR(second.start_samples, second_start, start_tolerance_samples);
            for (const measure::ToneResult& t : second.tones)
                EXPECT_NE(t.state, ToneState::not_captured) << t.tone;

            const measure::ChannelReport third = as_float_file(both, 3);
            EXPECT_FALSE(third.found);
            EXPECT_EQ(third.reason, "the capture holds 2 complete ladders");
            EXPECT_EQ(third.ladders_found, 2);

            Samples lead = cut(one, 3.0, ladder_s).samples;
            const Samples gap = digital_silence(std::llround(between_s * rate_hz));
            lead.insert(lead.end(), gap.begin(), gap.end());
            const Degraded late_then_whole = preceded_by(one, lead);
            const measure::ChannelReport whole = as_float_file(late_then_whole);
            ASSERT_TRUE(whole.found) << whole.reason;
            EXPECT_EQ(whole.ladders_found, 1);
            EXPECT_NEAR(whole.start_samples, late_then_whole.start_samples,
                        start_tolerance_samples);
        }
    }
}
