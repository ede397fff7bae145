// The buffered output stream the generator writes the file through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/wav_header.h"

namespace toneladder {

// A write-only binary file with its own buffer.  Every failure is kept with
// the step that failed and its errno; after the first one nothing more is
// written, so a file is either whole or known to be broken.  The buffer is
// large for a stack: the tool keeps its one stream in static storage.
class Output {
public:
    // The file goes out in writes of this size.
    static constexpr std::size_t buffer_bytes = 1 << 16;

    constexpr Output() noexcept = default;
    explicit Output(const char* path) noexcept { open(path); }
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Creates or truncates the file; false, with the failure kept, if it
    // cannot be opened.
    bool open(const char* path) noexcept;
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

    // Writes out what the buffer holds.  Returns 0 when every byte put so
    // far has reached the file, else the errno of the first failure.
    int flush() noexcept;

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
    std::array<unsigned char, buffer_bytes> buffer_{};
};

}  // namespace toneladder
