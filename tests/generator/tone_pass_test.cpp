/*
 * Runs the tone pass into a scratch file, decodes the bytes back to samples and checks the
 * ladder's layout. The helper compares the CRC of the raw bytes first; the test then looks at
 * where tones and silences fall, the peaks and the zeros.
 */
#include "generator/tone_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/ladder.h"
#include "support.h"

using namespace toneladder;
using testing_support::ScratchDir;

namespace {

std::vector<std::int16_t> ladder()
{
    ScratchDir dir;
    {
        Output fo((dir / "data").c_str());
        tone_pass(fo);
        // A fatal ASSERT needs a function returning void, so this helper uses EXPECT and carries
        // on after a failure.
        EXPECT_EQ(fo.close(), 0);
    }
    std::string bytes = testing_support::read_file(dir / "data");
    EXPECT_EQ(testing_support::crc32(bytes), testing_support::data_crc);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto lo = static_cast<unsigned char>(bytes[i]);
        auto hi = static_cast<unsigned char>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(lo | hi << 8));
    }
    return samples;
}

}  // namespace

TEST(TonePass, WritesFortyTonesWithASilenceAfterEveryFourth)
{
    const std::vector<std::int16_t> s = ladder();
    ASSERT_EQ(s.size(), static_cast<std::size_t>(sample_count));

    std::size_t at = 0;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(s[at], 0) << "every tone starts at phase 0";
        EXPECT_EQ(s[at + 1], sample(t, 1));
        at += block_samples;
        if (t % tones_per_group == 0) {
            EXPECT_TRUE(std::all_of(s.begin() + at, s.begin() + at + block_samples,
                                    [](std::int16_t v) { return v == 0; }));
            at += block_samples;
        }
    }
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32766);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32766);
    // Ten silences of 4410 samples give 44100 zeros; the other 1500 lie inside the tones, 40 of
    // them at their starts.
    EXPECT_EQ(std::count(s.begin(), s.end(), 0), 45600);
}
