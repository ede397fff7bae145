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
            EXPECT_EQ(slot.frequency_hz, 1000 + 250 * slot.tone);
            EXPECT_EQ(slot.first_sample, tone_start(slot.tone));
        }
        at += block_samples;
    }
    EXPECT_EQ(at, sample_count);
    EXPECT_EQ(next_tone, tone_count + 1);
}
