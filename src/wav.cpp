/*
 * Builds the 44 header bytes and carries the output to disk through a fixed buffer. The header is
 * filled in as a record, then laid out as bytes; Output gathers those and the samples, and drain()
 * hands them to the system when room runs out or the stream closes. Failures do not interrupt the
 * caller: the first is kept in error_ and later writes are skipped. close() must be called to send
 * the last bytes and learn the result.
 */
#include "wav.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <vector>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace toneladder {

_waveheader wave_header() noexcept
{
    _waveheader wh{};
    std::memcpy(wh.riff, "RIFF", 4);
    // The header's remaining 44 - 8 = 36 bytes count too, giving 441036.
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
    // The three helpers share and advance p, so the order of the calls below is the file's layout.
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

namespace {

#ifdef _WIN32
// The path arrives as UTF-8; the wide call reaches names outside the ANSI
// code page.
int open_for_writing(const char* path)
{
    // A length of -1 makes the count include the terminating null; 0 means the conversion failed,
    // as for malformed UTF-8.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n == 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
    return _wopen(wide.data(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}

long write_some(int fd, const unsigned char* p, std::size_t n)
{
    return _write(fd, p, static_cast<unsigned>(n));
}

int close_file(int fd) { return _close(fd); }
#else
int open_for_writing(const char* path) { return open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666); }

long write_some(int fd, const unsigned char* p, std::size_t n)
{
    return static_cast<long>(write(fd, p, n));
}

int close_file(int fd) { return ::close(fd); }
#endif

}  // namespace

Output::Output(const char* path) noexcept : fd_(open_for_writing(path))
{
    if (fd_ < 0) {
        fail("open", errno);
    }
}

Output::~Output()
{
    // Nothing is drained here: bytes still buffered are dropped unless close() ran first.
    if (fd_ >= 0) {
        close_file(fd_);
    }
}

void Output::put(const unsigned char* bytes, std::size_t n) noexcept
{
    while (n > 0) {
        // A drain empties the buffer even after a failure, so there is always room and the loop
        // ends.
        if (used_ == buffer_.size()) {
            drain();
        }
        std::size_t room = buffer_.size() - used_;
        std::size_t take = n < room ? n : room;
        std::memcpy(&buffer_[used_], bytes, take);
        used_ += take;
        bytes += take;
        n -= take;
    }
}

void Output::drain() noexcept
{
    const unsigned char* p = buffer_.data();
    std::size_t left = used_;
    used_ = 0;
    while (error_ == 0 && left > 0) {
        long done = write_some(fd_, p, left);
        // An interrupted call wrote nothing, so the same bytes are tried again.
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            // A write that takes nothing and reports nothing would loop forever.
            fail("write", done < 0 ? errno : EIO);
            break;
        }
        // A write may take only part: 40000 of 65536 leaves 25536 for the next turn.
        p += done;
        left -= static_cast<std::size_t>(done);
    }
}

int Output::close() noexcept
{
    if (fd_ >= 0) {
        drain();
        int fd = fd_;
        // Cleared before closing, so that neither a second close() nor the destructor closes the
        // descriptor again.
        fd_ = -1;
        if (close_file(fd) != 0) {
            fail("close", errno);
        }
    }
    return error_;
}

void Output::fail(const char* step, int err) noexcept
{
    if (error_ == 0) {
        // Zero means no failure in error_, so an error without a code is stored as EIO.
        error_ = err != 0 ? err : EIO;
        failed_step_ = step;
    }
}

}  // namespace toneladder
