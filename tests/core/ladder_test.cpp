#include "core/ladder.h"

#include <gtest/gtest.h>

#include <vector>

using namespace toneladder;

namespace {

struct Opening {
    std::int16_t t;
    std::vector<std::int16_t> first;
    std::int16_t last;
};

}  // namespace

// These pin the formula: 2*pi to eight digits, full scale 32767, truncation.
TEST(Tones, OpenAndCloseWithTheKnownSamples)
{
    const Opening cases[] = {
        {1, {0, 11426, 21417, 28720, 32418, 32046, 27651, 19784}, -11426},
        {40, {0, 233, -466, 700, -933, 1166, -1400, 1633}, -232},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        std::vector<std::int16_t> first(c.first.size());
        for (std::size_t count = 0; count < first.size(); ++count) {
            first[count] = sample(c.t, static_cast<std::int32_t>(count));
        }
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(sample(c.t, block_samples - 1), c.last);
    }
}

// Where tones sit and what they sound, as the file's bytes show them: tone
// 1 at byte 44, tone 40 at byte 423404, 1250 Hz up to 11000 Hz.
TEST(Tones, SitAndSoundWhereTheFileHasThem)
{
    struct Case {
        std::int16_t tone;
        std::int16_t frequency_hz;
        std::int32_t first_sample;
    };
    const Case cases[] = {{1, 1250, 0},        {2, 1500, 4410},    {4, 2000, 13230},
                          {5, 2250, 22050},    {8, 3000, 35280},   {9, 3250, 44100},
                          {39, 10750, 207270}, {40, 11000, 211680}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tone);
        EXPECT_EQ(frequency(c.tone), c.frequency_hz);
        EXPECT_EQ(tone_start(c.tone), c.first_sample);
        const Slot& slot = tone_slot(static_cast<std::size_t>(c.tone - 1));
        EXPECT_EQ(slot.tone, c.tone);
        EXPECT_EQ(slot.frequency_hz, c.frequency_hz);
        EXPECT_EQ(slot.first_sample, c.first_sample);
    }
}

// The schedule is the one description every walk of the ladder uses.
TEST(Schedule, IsFortyTonesWithASilenceAfterEveryFourth)
{
    std::int32_t at = 0;
    std::int16_t next_tone = 1;
    for (const Slot& slot : schedule) {
        EXPECT_EQ(slot.first_sample, at);
        if (slot.is_silence()) {
            EXPECT_EQ(slot.after_tone % tones_per_group, 0);
            EXPECT_EQ(slot.after_tone, next_tone - 1);
        } else {
            EXPECT_EQ(slot.tone, next_tone++);
        }
        at += block_samples;
    }
    EXPECT_EQ(at, sample_count);
    EXPECT_EQ(next_tone, tone_count + 1);
}
