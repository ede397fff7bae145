/*
 * Checks the WAV output at three levels: the header's bytes, the Output writer's byte stream, and
 * a whole file made by the tool. The header tests compare serialise() with bytes written out by
 * hand, and the writer test rebuilds the expected stream beside its calls and reads the closed
 * file back. The last test runs the tool as a process and lets libsndfile judge the result;
 * without that library it is skipped.
 */
#include "wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

#ifdef HAVE_SNDFILE
#include <sndfile.h>
#endif

using namespace toneladder;
using testing_support::read_file;
using testing_support::ScratchDir;

namespace {

std::string image(const _waveheader& wh)
{
    auto bytes = serialise(wh);
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(Header, IsTheByteImageOf16BitMonoPcmAt22050)
{
    const unsigned char expected[header_bytes] = {
        0x52, 0x49, 0x46, 0x46, 0xCC, 0xBA, 0x06, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
        0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x22, 0x56, 0x00, 0x00, 0x44, 0xAC,
        0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0xA8, 0xBA, 0x06, 0x00};
    // Built from a pointer range because the image contains zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(image(wave_header()), std::string(expected, expected + header_bytes));
}

// The real header repeats values (tag and channels are both 1), so only
// distinct values show each field at its own offset and width.
TEST(Header, SerialisesEveryFieldLittleEndianAtItsOffset)
{
    _waveheader wh{};
    std::memcpy(wh.riff, "ABCD", 4);
    // The numeric bytes count up from 0x01 to 0x18 in field order, so a swapped, shifted or
    // narrowed field shows in the comparison.
    wh.block_size = 0x04030201;
    std::memcpy(wh.wave, "EFGH", 4);
    std::memcpy(wh.fmt, "IJKL", 4);
    wh.chunk_size = 0x08070605;
    wh.tag = 0x0A09;
    wh.channels = 0x0C0B;
    wh.samples_per_sec = 0x100F0E0D;
    wh.bytes_per_sec = 0x14131211;
    wh.block_align = 0x1615;
    wh.bits_per_sample = 0x1817;
    std::memcpy(wh.data, "MNOP", 4);
    wh.data_size = -2;  // signed fields keep their two's-complement bytes
    // The literal is split before "EFGH" because a hex escape takes every hex digit that follows:
    // "\x04EFGH" would read E and F as part of the number.
    EXPECT_EQ(image(wh), std::string("ABCD\x01\x02\x03\x04"
                                     "EFGHIJKL\x05\x06\x07\x08"
                                     "\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14"
                                     "\x15\x16\x17\x18"
                                     "MNOP\xFE\xFF\xFF\xFF",
                                     header_bytes));
}

TEST(Output, KeepsEveryByteInOrderAcrossBufferDrains)
{
    ScratchDir dir;
    std::string expected;
    {
        Output fo((dir / "out").c_str());
        ASSERT_TRUE(fo.is_open());
        const unsigned char odd[3] = {0xAB, 0xCD, 0xEF};
        // An odd start puts every later two-byte sample at an odd offset, so in a buffer of even
        // size one sample straddles the end.
        fo.put(odd, sizeof odd);
        expected.append("\xAB\xCD\xEF");
        for (std::int32_t i = 0; i < 100000; ++i) {  // about three buffers
            // The value passes the 16-bit range many times over and the cast wraps it, so both
            // signs occur. The first is -30000, or 0x8AD0, expected as D0 then 8A.
            auto s = static_cast<std::int16_t>(i * 7 - 30000);
            fo.put_sample(s);
            auto bits = static_cast<std::uint16_t>(s);
            expected.push_back(static_cast<char>(bits & 0xFF));
            expected.push_back(static_cast<char>(bits >> 8));
        }
        // Closing comes before the read below, so bytes still buffered are in the file and a
        // failed write shows here.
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
    // This must hold before going on, since the fixed offsets below index into the frames.
    ASSERT_EQ(info.frames, 220500);
    std::vector<short> frames(static_cast<std::size_t>(info.frames));
    ASSERT_EQ(sf_readf_short(file, frames.data(), info.frames), info.frames);
    sf_close(file);

    // Tone 1 opens the file; tone 40 starts after 39 tones and 9 silences.
    const std::vector<short> tone1(frames.begin(), frames.begin() + 4);
    // 39 tones and 9 silences of 4410 frames each make 48 * 4410 = 211680; the last tone and
    // silence bring the total to 50 * 4410 = 220500.
    const std::vector<short> tone40(frames.begin() + 211680, frames.begin() + 211684);
    EXPECT_EQ(tone1, (std::vector<short>{0, 11426, 21417, 28720}));
    EXPECT_EQ(tone40, (std::vector<short>{0, 233, -466, 700}));
    EXPECT_EQ(std::count(frames.end() - 4410, frames.end(), 0), 4410);
}
#else
// Has the same name as the real test, so a build without the library reports it as skipped instead
// of silently lacking it.
TEST(Output, ReadsBackWithLibsndfile)
{
    GTEST_SKIP() << "libsndfile is not installed: no independent reader";
}
#endif
