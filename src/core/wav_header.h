// The RIFF/WAVE header of the ladder's file: the record, and its layout in
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/ladder.h"

namespace toneladder {

// The one format the ladder is written in: 16-bit mono PCM at its own rate.
constexpr std::int32_t samples_per_sec = sample_rate_hz;
constexpr std::int16_t channels = 1;
constexpr std::int16_t bits_per_sample = 16;
constexpr std::int16_t block_align = channels * bits_per_sample / 8;
constexpr std::int32_t data_bytes = sample_count * block_align;  // ten seconds of samples
static_assert(data_bytes == 441000);
constexpr std::size_t header_bytes = 44;
constexpr std::size_t file_bytes = header_bytes + data_bytes;

// The header as a record, field for field as it stands in the file.  The
// record is never written as memory: serialise() lays it out byte by byte.
struct _waveheader {
    char riff[4];
    std::int32_t block_size;
    char wave[4];
    char fmt[4];
    std::int32_t chunk_size;
    std::int16_t tag;
    std::int16_t channels;
    std::int32_t samples_per_sec;
    std::int32_t bytes_per_sec;
    std::int16_t block_align;
    std::int16_t bits_per_sample;
    char data[4];
    std::int32_t data_size;
};
static_assert(sizeof(_waveheader) == header_bytes);
static_assert(offsetof(_waveheader, riff) == 0);
static_assert(offsetof(_waveheader, block_size) == 4);
static_assert(offsetof(_waveheader, wave) == 8);
static_assert(offsetof(_waveheader, fmt) == 12);
static_assert(offsetof(_waveheader, chunk_size) == 16);
static_assert(offsetof(_waveheader, tag) == 20);
static_assert(offsetof(_waveheader, channels) == 22);
static_assert(offsetof(_waveheader, samples_per_sec) == 24);
static_assert(offsetof(_waveheader, bytes_per_sec) == 28);
static_assert(offsetof(_waveheader, block_align) == 32);
static_assert(offsetof(_waveheader, bits_per_sample) == 34);
static_assert(offsetof(_waveheader, data) == 36);
static_assert(offsetof(_waveheader, data_size) == 40);

// Stores the low `width` bytes of v, least significant first, whatever the
// host's byte order.
constexpr void store_le(unsigned char* p, std::uint32_t v, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

_waveheader wave_header() noexcept;
std::array<unsigned char, header_bytes> serialise(const _waveheader& wh) noexcept;

}  // namespace toneladder
