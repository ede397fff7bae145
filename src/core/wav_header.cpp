/*
 * Builds the ladder's WAV header in two steps: a record filled from the format constants, then its
 * 44 bytes laid out little-endian whatever the host.
 */
#include "core/wav_header.h"

#include <cstring>

namespace toneladder {

_waveheader wave_header() noexcept
{
    _waveheader wh{};
    std::memcpy(wh.riff, "RIFF", 4);
    // The 36 is 4 bytes for WAVE, 24 for the fmt chunk and 8 for the data chunk's own tag and
    // size, giving 441036.
    wh.block_size = data_bytes + 36;  // all that follows these first 8 bytes
    std::memcpy(wh.wave, "WAVE", 4);
    std::memcpy(wh.fmt, "fmt ", 4);
    wh.chunk_size = 16;
    wh.tag = 1;  // integer PCM
    wh.channels = channels;
    wh.samples_per_sec = samples_per_sec;
    wh.bytes_per_sec = samples_per_sec * block_align;
    wh.block_align = block_align;
    wh.bits_per_sample = bits_per_sample;
    std::memcpy(wh.data, "data", 4);
    wh.data_size = data_bytes;
    return wh;
}

std::array<unsigned char, header_bytes> serialise(const _waveheader& wh) noexcept
{
    std::array<unsigned char, header_bytes> image{};
    unsigned char* p = image.data();
    auto tag = [&p](const char(&chars)[4]) {
        std::memcpy(p, chars, 4);
        p += 4;
    };
    auto i32 = [&p](std::int32_t v) {
        store_le(p, static_cast<std::uint32_t>(v), 4);
        p += 4;
    };
    auto i16 = [&p](std::int16_t v) {
        store_le(p, static_cast<std::uint16_t>(v), 2);
        p += 2;
    };
    // The three lambdas advance one shared p, so these calls must keep the file's field order;
    // their widths add up to 44 and fill image exactly.
    tag(wh.riff);
    i32(wh.block_size);
    tag(wh.wave);
    tag(wh.fmt);
    i32(wh.chunk_size);
    i16(wh.tag);
    i16(wh.channels);
    i32(wh.samples_per_sec);
    i32(wh.bytes_per_sec);
    i16(wh.block_align);
    i16(wh.bits_per_sample);
    tag(wh.data);
    i32(wh.data_size);
    return image;
}

}  // namespace toneladder
