// Locating the ladder from its energy and edges, and aligning its start by
// the tones' phases, on ladders degraded with a known start and clock.
#include "measure/analysis/locate.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace degrade = toneladder::degrade;
namespace measure = toneladder::measure;

using toneladder::pi;

namespace {

}  // namespace

// The edges place the start well inside the +-2 ms within which the phases
// choose, and the clock to tens of ppm, whatever precedes the ladder, at
// any rate and clock.
TEST(Locate, EdgesPlaceStartAndClock)
{
    struct Case {
        const char* name;
        degrade::Degraded d;
        double clock_tolerance_ppm;  // 0.1 ms over the span of the usable edges
    };
    const degrade::Degraded ref = degrade::reference();
    degrade::Degraded broken = ref;
    broken.samples[123456] = std::numeric_limits<double>::quiet_NaN();
    degrade::Degraded cut_short = ref;
    cut_short.samples.resize(toneladder::tone_start(40) + toneladder::block_samples / 2);
    degrade::Degraded started_late = ref;
    started_late.samples.erase(started_late.samples.begin(), started_late.samples.begin() + 2000);
    started_late.start_samples = -2000;
    // A band-limited system: only tones 1..12 come through, in noise.
    degrade::Degraded band_limited = ref;
    std::fill(band_limited.samples.begin() + toneladder::tone_start(13), band_limited.samples.end(),
              0.0);
    band_limited = degrade::with_noise(band_limited, -60.0, 4);
    const Case cases[] = {
        {"own file", ref, 30},
        {"only tones 1..12 through", band_limited, 100},
        {"one sample not a number", broken, 30},
        {"ending inside tone 40", cut_short, 30},
        {"beginning inside tone 1", started_late, 30},
        {"after 3.7 s of -40 dBFS noise",
         degrade::preceded_by(ref, degrade::white_noise(81585, -40.0, 3)), 30},
        {"after 12.5 s of -40 dBFS noise",
         degrade::preceded_by(ref, degrade::white_noise(275625, -40.0, 6)), 30},
        {"at 48 kHz, 1000 ppm fast, 9.5 s in",
         degrade::resampled(degrade::preceded_by(ref, degrade::digital_silence(209475)),
                            {48000, 1000, 0.37}),
         30},
        // Only tones 1..11 lie below 0.95 x Nyquist: edges over 2.6 s.
        {"at 8 kHz, 700 ppm slow", degrade::resampled(ref, {8000, -700, 12.5}), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const measure::Located l =
            measure::locate_ladder(degrade::decoded(c.d.samples), c.d.sample_rate_hz);
        ASSERT_TRUE(l.found) << measure::reason_text(
            l.not_found.value_or(measure::NotFound::no_tone));
        EXPECT_FALSE(l.step.present);
        // 0.2 ms: a tenth of the phases' +-2 ms.
        EXPECT_NEAR(l.timeline.start_samples, c.d.start_samples, 2e-4 * c.d.sample_rate_hz);
        EXPECT_NEAR(l.timeline.clock_ppm, c.d.clock_ppm, c.clock_tolerance_ppm);
    }
}

// Samples cut from inside the ladder, or zeros let in, leave a step in its
// edges: found between the edges around it, as long as the cut, even where
// the cut lies close to an edge whose level it would otherwise pull.
TEST(Locate, CutOrAddedSamplesLeaveAStep)
{
    struct Case {
        const char* name;
        std::int16_t tone;
        double offset_s;
        double shift_samples;  // negative where samples are cut
    };
    const Case cases[] = {
        {"10 ms cut from tone 18", 18, 0.070, -220},
        {"2 ms cut from tone 13", 13, 0.045, -44},
        {"10 ms of zeros in tone 13, 45 ms in", 13, 0.045, 220},
        {"2 ms of zeros in tone 29", 29, 0.150, 44},
    };
    const degrade::Degraded ref = degrade::reference();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = ref.samples;
        const auto at = x.begin() + toneladder::tone_start(c.tone) +
                        static_cast<std::ptrdiff_t>(c.offset_s * toneladder::sample_rate_hz);
        const auto count = static_cast<std::ptrdiff_t>(std::fabs(c.shift_samples));
        if (c.shift_samples < 0)
            x.erase(at, at + count);
        else
            x.insert(at, static_cast<std::size_t>(count), 0.0);
        const measure::Located l =
            measure::locate_ladder(degrade::decoded(x), toneladder::sample_rate_hz);
        ASSERT_TRUE(l.found) << measure::reason_text(
            l.not_found.value_or(measure::NotFound::no_tone));
        ASSERT_TRUE(l.step.present);
        const double cut_ladder =
            toneladder::tone_start(c.tone) + c.offset_s * toneladder::sample_rate_hz;
        EXPECT_LE(l.step.last_before_ladder, cut_ladder);
        EXPECT_GE(l.step.first_after_ladder, cut_ladder);
        EXPECT_NEAR(l.step.shift_samples, c.shift_samples, 2.0);  // to 0.1 ms
        EXPECT_NEAR(l.timeline.start_samples, 0.0, 2.0);
    }
}

// What is not the ladder is not found, with the reason a user can act on.
TEST(Locate, WhatIsNotTheLadderSaysWhy)
{
    const degrade::Degraded ref = degrade::reference();
    // The ladder's tones in reverse order: the pattern of tones and
    // silences is the ladder's, the frequencies are not.
    std::vector<double> reversed(ref.samples.size(), 0.0);
    for (std::int16_t t = 1; t <= toneladder::tone_count; ++t) {
        const auto from = static_cast<std::size_t>(toneladder::tone_start(t));
        const auto to = static_cast<std::size_t>(
            toneladder::tone_start(static_cast<std::int16_t>(toneladder::tone_count + 1 - t)));
        std::copy_n(ref.samples.begin() + static_cast<std::ptrdiff_t>(from),
                    toneladder::block_samples, reversed.begin() + static_cast<std::ptrdiff_t>(to));
    }
    // Two whole groups place the ladder; a little less cannot.
    const std::vector<double> under_two_seconds(
        ref.samples.begin(), ref.samples.begin() + toneladder::sample_count / 5 - 2000);
    const std::pair<const char*, std::vector<double>> cases[] = {
        {"no tone found", degrade::white_noise(300000, -20.0, 9)},
        {"no tone found", degrade::digital_silence(300000)},
        {"no tone found", degrade::linear_sweep(300000, 22050, 100, 10000, -6.0)},
        {"tones do not follow the schedule", reversed},
        {"shorter than the ladder", under_two_seconds},
        {"shorter than the ladder", {}},
        {"shorter than the ladder", {0.5}},
    };
    for (const auto& [reason, samples] : cases) {
        SCOPED_TRACE(reason);
        const measure::Located l =
            measure::locate_ladder(degrade::decoded(samples), toneladder::sample_rate_hz);
        EXPECT_FALSE(l.found);
        ASSERT_TRUE(l.not_found);
        EXPECT_EQ(measure::reason_text(*l.not_found), reason);
    }
}

// Phases alone fix the start modulo 4 ms: within +-2 ms of the truth the
// alignment finds it to a small fraction of a sample, with its polarity.
TEST(AlignPhases, FindsShiftAndPolarity)
{
    struct Case {
        double shift_samples;
        bool inverted;
    };
    const Case cases[] = {{0.0, false}, {0.37, true}, {-30.2, false}, {41.9, true}};
    constexpr double rate_hz = 22050;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift_samples);
        std::vector<measure::PhaseEvidence> tones;
        for (std::int16_t t = 1; t <= toneladder::tone_count; ++t) {
            const double omega = 2 * pi * toneladder::frequency(t) / rate_hz;
            // A tone whose onset lies `shift` later reads its phase that
            // much earlier.
            tones.push_back({omega, -omega * c.shift_samples + (c.inverted ? pi : 0), 1.0});
        }
        const measure::PhaseAlignment a = measure::align_phases(tones, 0.002 * rate_hz);
        EXPECT_NEAR(a.shift_samples, c.shift_samples, 1e-6);
        EXPECT_EQ(a.inverted, c.inverted);
        EXPECT_NEAR(a.coherence, 1.0, 1e-9);
    }
}
