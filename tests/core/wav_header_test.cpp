/*
 * Checks the WAV header byte for byte, first with the values wave_header() supplies, then with
 * made-up ones. Both tests compare whole strings, so a wrong length fails too.
 */
#include "core/wav_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace toneladder;

namespace {

std::string image(const _waveheader& wh)
{
    auto bytes = serialise(wh);
    // The iterator range keeps the header's zero bytes, which would end a C string early.
    return {bytes.begin(), bytes.end()};
}

}  // namespace

TEST(Header, IsTheByteImageOf16BitMonoPcmAt22050)
{
    // Sizes are stored lowest byte first: CC BA 06 00 is 441036, the 441000 data bytes (A8 BA 06
    // 00) plus the 36 header bytes after that field.
    const unsigned char expected[header_bytes] = {
        0x52, 0x49, 0x46, 0x46, 0xCC, 0xBA, 0x06, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6D, 0x74,
        0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x22, 0x56, 0x00, 0x00, 0x44, 0xAC,
        0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0xA8, 0xBA, 0x06, 0x00};
    EXPECT_EQ(image(wave_header()), std::string(expected, expected + header_bytes));
}

// The real header repeats values (tag and channels are both 1), so only
// distinct values show each field at its own offset and width.
TEST(Header, SerialisesEveryFieldLittleEndianAtItsOffset)
{
    _waveheader wh{};
    std::memcpy(wh.riff, "ABCD", 4);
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
    // The literal is split after \x04 because E and F are hex digits and would be read into the
    // escape.
    EXPECT_EQ(image(wh), std::string("ABCD\x01\x02\x03\x04"
                                     "EFGHIJKL\x05\x06\x07\x08"
                                     "\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11\x12\x13\x14"
                                     "\x15\x16\x17\x18"
                                     "MNOP\xFE\xFF\xFF\xFF",
                                     header_bytes));
}
