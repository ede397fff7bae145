/*
 * Gathers bytes in a fixed buffer that drain() hands to the descriptor: put() drains when the
 * buffer is full, flush() and close() drain the rest. Once error_ is set, later drains discard
 * their bytes, so a caller may put everything and check once at the end. The destructor writes
 * nothing, so close() must come first or the buffered tail is lost.
 */
#include "generator/output.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace toneladder {

bool Output::open(const char* path) noexcept
{
    fd_ = platform::open_for_writing(path);
    if (fd_ < 0) {
        fail("open", errno);
    }
    return fd_ >= 0;
}

Output::~Output()
{
    if (fd_ >= 0) {
        platform::close_file(fd_);
    }
}

void Output::put(const unsigned char* bytes, std::size_t n) noexcept
{
    while (n > 0) {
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
    // Emptied before the outcome is known, so that put() finds room again even after a failed
    // write.
    used_ = 0;
    while (error_ == 0 && left > 0) {
        long done = platform::write_some(fd_, p, left);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            // A write that takes nothing and reports nothing would loop forever.
            fail("write", done < 0 ? errno : EIO);
            break;
        }
        p += done;
        left -= static_cast<std::size_t>(done);
    }
}

int Output::flush() noexcept
{
    if (fd_ >= 0) {
        drain();
    }
    return error_;
}

int Output::close() noexcept
{
    if (fd_ >= 0) {
        drain();
        int fd = fd_;
        // Cleared first, so that neither a second close() nor the destructor releases the
        // descriptor again.
        fd_ = -1;
        if (platform::close_file(fd) != 0) {
            fail("close", errno);
        }
    }
    return error_;
}

void Output::fail(const char* step, int err) noexcept
{
    if (error_ == 0) {
        // Zero in error_ means no failure, so a failure without an errno is kept as EIO.
        error_ = err != 0 ? err : EIO;
        failed_step_ = step;
    }
}

}  // namespace toneladder
