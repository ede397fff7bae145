/*
 * Checks the output writer from both ends. The first test sends raw bytes and 16-bit samples
 * through one Output and compares the file with a string built alongside, so a lost, repeated or
 * swapped byte shows. The second runs the whole tool and has libsndfile read the header and
 * samples; without that library a skipped test takes its place.
 */
#include "generator/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"

#ifdef HAVE_SNDFILE
#include <sndfile.h>
#endif

using namespace toneladder;
using testing_support::read_file;
using testing_support::ScratchDir;

TEST(Output, KeepsEveryByteInOrderAcrossBufferDrains)
{
    ScratchDir dir;
    std::string expected;
    {
        Output fo((dir / "out").c_str());
        ASSERT_TRUE(fo.is_open());
        const unsigned char odd[3] = {0xAB, 0xCD, 0xEF};
        // Three bytes put each later sample at an odd offset, so a buffer of even size fills up in
        // the middle of a sample.
        fo.put(odd, sizeof odd);
        expected.append("\xAB\xCD\xEF");
        for (std::int32_t i = 0; i < 100000; ++i) {  // about three buffers
            // The cast wraps past 32767, so both signs occur; i = 0 gives -30000, bits 0x8AD0,
            // expected as D0 then 8A.
            auto s = static_cast<std::int16_t>(i * 7 - 30000);
            fo.put_sample(s);
            auto bits = static_cast<std::uint16_t>(s);
            expected.push_back(static_cast<char>(bits & 0xFF));
            expected.push_back(static_cast<char>(bits >> 8));
        }
        ASSERT_EQ(fo.close(), 0);
    }
    EXPECT_EQ(read_file(dir / "out"), expected);
}

#ifdef HAVE_SNDFILE
TEST(Output, ReadsBackWithLibsndfile)
{
    ScratchDir dir;
    auto path = dir / "ladder.wav";
    ASSERT_EQ(testing_support::run(testing_support::tool({path.string()})).status, 0);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    // Fatal, because the fixed offsets below would run past the end of a shorter vector.
    ASSERT_EQ(info.frames, 220500);
    std::vector<short> frames(static_cast<std::size_t>(info.frames));
    ASSERT_EQ(sf_readf_short(file, frames.data(), info.frames), info.frames);
    sf_close(file);

    // Tone 1 opens the file; tone 40 starts after 39 tones and 9 silences.
    const std::vector<short> tone1(frames.begin(), frames.begin() + 4);
    // 48 blocks of 4410 samples make 211680.
    const std::vector<short> tone40(frames.begin() + 211680, frames.begin() + 211684);
    EXPECT_EQ(tone1, (std::vector<short>{0, 11426, 21417, 28720}));
    EXPECT_EQ(tone40, (std::vector<short>{0, 233, -466, 700}));
    EXPECT_EQ(std::count(frames.end() - 4410, frames.end(), 0), 4410);
}
#else
TEST(Output, ReadsBackWithLibsndfile_SkippedWithoutLibsndfile1DevAndPkgConfig)
{
    GTEST_SKIP() << "built without libsndfile (Debian packages libsndfile1-dev and pkg-config): "
                    "no independent reader";
}
#endif
