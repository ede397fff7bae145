// The RIFF/WAVE header record and the buffered output stream the file is
// written through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace toneladder {

// The one format the tool writes: 16-bit mono PCM at 22050 samples per second.
constexpr std::int32_t samples_per_sec = 22050;
constexpr std::int16_t channels = 1;
constexpr std::int16_t bits_per_sample = 16;
constexpr std::int16_t block_align = channels * bits_per_sample / 8;
constexpr std::int32_t data_bytes = 441000;  // ten seconds of samples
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

// A write-only binary file with its own buffer.  Every failure is kept with
// the step that failed and its errno; after the first one nothing more is
// written, so a file is either whole or known to be broken.
class Output {
public:
    // The file goes out in writes of this size.
    static constexpr std::size_t buffer_bytes = 1 << 16;

    explicit Output(const char* path) noexcept;
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    bool is_open() const { return fd_ >= 0; }

    void put(const unsigned char* bytes, std::size_t n) noexcept;

    // The per-sample path: one store into the buffer.
    void put_sample(std::int16_t s) noexcept
    {
        if (buffer_.size() - used_ < 2) {
            drain();
        }
        store_le(&buffer_[used_], static_cast<std::uint16_t>(s), 2);
        used_ += 2;
    }

    // Writes out the buffer and releases the file.  Returns 0, or the errno
    // of the first failure of the stream's whole life.
    int close() noexcept;

    int error() const { return error_; }
    const char* failed_step() const { return failed_step_; }

private:
    void drain() noexcept;
    void fail(const char* step, int err) noexcept;

    int fd_ = -1;
    int error_ = 0;
    const char* failed_step_ = "";
    std::size_t used_ = 0;
    std::array<unsigned char, buffer_bytes> buffer_;
};

}  // namespace toneladder
