// The score a step must earn its place by (steps_earned, hypothesis.h), on a
// table of captures whose truth their own degradation defines.  Steps the
// measuring windows cannot see earn theirs: a few samples in a silence
// (the tones after it move by as much, their edges with them, and one
// path still locks their phases), whole periods repeated (every tone
// keeps its phase, only its edges move), a tone's edge moved inside its
// window's 20 ms guard.  Steps proposed where
// no sample is missing do not: through a room, a dispersive filter, a
// resampler fading the top tones, a codec's garbled band top, under noise;
// nor does a true step sized a sample wrong near Nyquist.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/analysis/hypothesis.h"
#include "measure/capture.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

using namespace toneladder;
using namespace toneladder::degrade;
using measure::Hypothesis;
using measure::Timeline;

namespace {

// A capture, a hypothesis with a step (the one without it is the capture's
// true timeline), whether the step is there as the hypothesis has it, and
// whether the free-phase, windowed score (explained_by) prefers it.
struct Row {
    std::string name;
    Degraded capture;
    Hypothesis with_step;
    bool earns = false;
    bool windows_choose = false;
};

Timeline timeline_of(const Degraded& d)
{
    Timeline t;
    t.start_samples = d.start_samples;
    t.clock_ppm = d.clock_ppm;
    t.rate_hz = d.sample_rate_hz;
    return t;
}

// File sample `offset_s` into the silence after tone t, or into tone t.
double in_silence_after(const Degraded& d, std::int16_t t, double offset_s)
{
    return file_position_samples(d, tone_start(t) + block_samples + offset_s * sample_rate_hz);
}
double in_tone(const Degraded& d, std::int16_t t, double offset_s)
{
    return file_position_samples(d, tone_start(t) + offset_s * sample_rate_hz);
}

// `count` samples deleted (negative) or zeros inserted `offset_s` into the
// silence after tone t.
Degraded stepped_in_silence(Degraded d, std::int16_t t, int count, double offset_s)
{
    const auto at = static_cast<std::ptrdiff_t>(std::llround(in_silence_after(d, t, offset_s)));
    if (count < 0)
        d.samples.erase(d.samples.begin() + at, d.samples.begin() + at - count);
    else
        d.samples.insert(d.samples.begin() + at, static_cast<std::size_t>(count), 0.0);
    return d;
}

Hypothesis step_at(const Degraded& d, double at_samples, double shift_samples)
{
    return {timeline_of(d), {{at_samples, shift_samples}}};
}

// The silence's middle, where the cases below put their steps.
constexpr double mid_silence_s = 0.1;

std::vector<Row> rows()
{
    const Degraded ref = reference();
    const Degraded at_48k = resampled(ref, {48000, 0, 0});
    const Degraded faded_48k = resampled(ref, {48000, 0, 0.3});
    const Degraded high_passed = filtered(ref, high_pass(sample_rate_hz, 200, 0.7));
    const Degraded noisy = with_noise(ref, -43, 1);
    const Degraded garbled = with_garbled_top(ref, 9, 12, 0.0025, 1);
    const Degraded room = convolved(ref, room_response(Room{}, sample_rate_hz));
    std::vector<Row> out;
    // Steps that are there.
    for (const int count : {-3, 2}) {
        const Degraded d = stepped_in_silence(ref, 20, count, mid_silence_s);
        out.push_back({std::to_string(count) + " samples in the silence after tone 20", d,
                       step_at(d, in_silence_after(d, 20, mid_silence_s), count), true, false});
    }
    {
        const Degraded d = stepped_in_silence(at_48k, 8, -3, mid_silence_s);
        out.push_back({"3 samples lost after tone 8 at 48 kHz", d,
                       step_at(d, in_silence_after(d, 8, mid_silence_s), -3), true, false});
    }
    {
        // 20 ms is whole periods of every tone (each a multiple of 250 Hz).
        const Degraded d = with_repeat(ref, 1, 0.1, 0.02);
        out.push_back({"20 ms repeated in tone 1", d,
                       step_at(d, in_tone(d, 1, 0.12), 0.02 * sample_rate_hz), true, false});
    }
    {
        const Degraded d = with_deletion(ref, 40, 0.19, 0.005);
        out.push_back({"5 ms lost at tone 40's end", d,
                       step_at(d, in_tone(d, 40, 0.19), -std::round(0.005 * sample_rate_hz)), true,
                       false});
    }
    {
        // Near Nyquist a sample's error turns tone 39 by nearly half a
        // turn: its two sides then disagree, as the windows do not see.
        const Degraded d = with_noise(with_deletion(ref, 39, 0.1, 0.005), -43, 39);
        const double lost = std::round(0.005 * sample_rate_hz);
        out.push_back({"5 ms lost in tone 39 under noise", d,
                       step_at(d, in_tone(d, 39, 0.1), -lost), true, true});
        out.push_back({"5 ms lost in tone 39 under noise, sized a sample short", d,
                       step_at(d, in_tone(d, 39, 0.1), 1 - lost), false, true});
    }
    for (const double lost_s : {0.002, 0.05}) {
        // 50 ms moves the measuring windows of the tones after it off them.
        const Degraded d = with_deletion(ref, 38, 0.1, lost_s);
        out.push_back({std::to_string(lost_s) + " s lost in tone 38", d,
                       step_at(d, in_tone(d, 38, 0.1), -std::round(lost_s * sample_rate_hz)), true,
                       lost_s > 0.02});
    }
    // Steps proposed where none is: a sample, a few, and a group's worth
    // of milliseconds where a codec moved the group's edges.
    const auto proposed = [&](const std::string& name, const Degraded& d, std::int16_t t,
                              double shift) {
        out.push_back(
            {name, d, step_at(d, in_silence_after(d, t, mid_silence_s), shift), false, false});
    };
    proposed("a clean ladder, a sample after tone 20", ref, 20, -1);
    out.push_back({"a clean ladder, a step past its end", ref,
                   step_at(ref, static_cast<double>(ref.samples.size()) + 1, -100), false, false});
    proposed("a high-pass at 200 Hz, a sample after tone 4", high_passed, 4, 1);
    proposed("a high-pass at 200 Hz, 2 samples after tone 8", high_passed, 8, -2);
    proposed("a resampler fading the top tones, 2 samples after tone 32", faded_48k, 32, 2);
    proposed("noise 40 dB down, a sample after tone 20", noisy, 20, 1);
    proposed("a codec's garbled band top, its lead after tone 8", garbled, 8,
             -0.0025 * sample_rate_hz);
    proposed("a room, 10 samples after tone 4", room, 4, -10);
    proposed("a room, 3 ms after tone 36", room, 36, 0.003 * sample_rate_hz);
    return out;
}

}  // namespace

// Each row's step earns its place exactly where it is there as the
// hypothesis has it; the windowed score with free phases chooses as the
// row says, most often wrongly.
TEST(Score, AStepEarnsItsPlaceWhereItIsThere)
{
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const std::vector<float> x = decoded(row.capture.samples);
        const Hypothesis none{timeline_of(row.capture), {}};
        EXPECT_EQ(measure::steps_earn_their_place(x, none, row.with_step), row.earns)
            << "earned " << measure::steps_earned(x, none, row.with_step);
        const bool windows_choose =
            measure::explained_by(x, row.with_step).value > measure::explained_by(x, none).value;
        EXPECT_EQ(windows_choose, row.windows_choose);
    }
}
