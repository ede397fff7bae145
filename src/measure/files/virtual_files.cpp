/*
 * Lets libsndfile decode from sources that it reaches through callbacks: blocks held in memory, a
 * descriptor read with pread, or a stream read once from front to back. Each source passes itself
 * as the callbacks' user pointer, so it must stay put and outlive the SNDFILE it opened. Seeks
 * only move a position, and the following read finds the bytes. The forward source keeps what it
 * read while opening, then drops bytes as they pass, so its chunk search and its walk to the end
 * belong after decoding.
 */
#include "measure/files/virtual_files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "measure/files/library_words.h"
#include "measure/files/quiet_decoders.h"
#include "measure/files/sndfile_formats.h"

namespace toneladder::measure::reading {

namespace {

// libsndfile keeps the reason an open failed, and the log of the header it
// read, in one place for the whole process, which every open overwrites:
// each open, and the reading of its reason, holds this lock, so that files
// opened side by side each get their own.
std::mutex opening;

}  // namespace

SNDFILE* open_virtual(SF_VIRTUAL_IO& io, SF_INFO& info, void* user, std::string& refused)
{
    const std::lock_guard<std::mutex> held(opening);
    // libsndfile makes its decoders as it opens a file.
    const QuietDecoders quiet;
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, user);
    if (file == nullptr) {
        std::array<char, header_log_bytes> log{};
        // With no handle to ask, the null one reaches the log and error of the open that just
        // failed, still under the lock.
        sf_command(nullptr, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
        refused = refusal_in_own_words(plain(sf_strerror(nullptr)), log.data());
    }
    return file;
}

sf_count_t seek_within(sf_count_t& at, sf_count_t length, sf_count_t offset, int whence)
{
    const sf_count_t from = whence == SEEK_CUR ? at : whence == SEEK_END ? length : 0;
    // Compared before adding, so a refused seek leaves the position alone: from 100, an offset of
    // -101 gives -1 and -100 gives 0. A place past the end is accepted, and reads there find
    // nothing.
    if (offset < -from) {
        return -1;
    }
    at = from + offset;
    return at;
}

StreamBytes::StreamBytes(int fd, std::size_t most_bytes, const std::vector<char>& start)
{
    for (std::size_t at = 0; at < start.size(); at += block_bytes) {
        blocks_.emplace_back(
            start.begin() + static_cast<std::ptrdiff_t>(at),
            start.begin() + static_cast<std::ptrdiff_t>(std::min(start.size(), at + block_bytes)));
    }
    size_ = start.size();
    if (size_ % block_bytes != 0) {
        // The last block of the bytes already read is grown so the loop below can go on filling
        // it: after 4096 bytes, reading resumes at index 4096 of block 0. The subtraction is
        // unsigned, so `start` must not be longer than `most_bytes`.
        blocks_.back().resize(std::min(block_bytes, most_bytes - (size_ - size_ % block_bytes)));
    }
    for (;;) {
        if (size_ == most_bytes) {
            char more = 0;
            // One byte more tells a stream that ends exactly at the most from one that goes on;
            // that byte is not kept.
            cut_short_ = read_some(fd, &more, 1) > 0;
            return;
        }
        if (size_ % block_bytes == 0) {
            blocks_.emplace_back(std::min(block_bytes, most_bytes - size_));
        }
        std::vector<char>& block = blocks_.back();
        const std::size_t filled = size_ % block_bytes;
        const std::size_t got = read_some(fd, block.data() + filled, block.size() - filled);
        if (got == 0) {
            // The last block may keep unused room at its end; size_, not the blocks' lengths, says
            // where the bytes stop.
            return;
        }
        size_ += got;
    }
}

StreamBytes::StreamBytes(const char* bytes, std::size_t n) : size_(n)
{
    for (std::size_t at = 0; at < n; at += block_bytes) {
        blocks_.emplace_back(bytes + at, bytes + std::min(n, at + block_bytes));
    }
}

std::size_t StreamBytes::copy(char* to, std::size_t n, std::size_t at) const
{
    std::size_t done = 0;
    while (done < n && at < size_) {
        const std::vector<char>& block = blocks_[at / block_bytes];
        const std::size_t within = at % block_bytes;
        // Stops at the request, the end of the bytes or the end of the block, whichever is
        // nearest: 10 bytes from 1048570 take 6 from block 0, then 4 from block 1.
        const std::size_t take = std::min({n - done, size_ - at, block_bytes - within});
        std::memcpy(to + done, block.data() + within, take);
        done += take;
        at += take;
    }
    return done;
}

std::size_t StreamBytes::read_some(int fd, char* to, std::size_t n)
{
    for (;;) {
        const ssize_t got = ::read(fd, to, n);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw unreadable(std::strerror(errno));
        }
    }
}

SNDFILE* MemoryFile::open(SF_INFO& info, std::string& refused)
{
    static SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read,
                            &MemoryFile::write, &MemoryFile::tell};
    return open_virtual(io, info, this, refused);
}

sf_count_t MemoryFile::seek(sf_count_t offset, int whence, void* user)
{
    MemoryFile& f = of(user);
    return seek_within(f.at_, length(user), offset, whence);
}

sf_count_t MemoryFile::read(void* to, sf_count_t n, void* user)
{
    MemoryFile& f = of(user);
    // A negative count would become a huge one in the cast to size_t below.
    if (n <= 0) {
        return 0;
    }
    const std::size_t got = f.bytes_.copy(static_cast<char*>(to), static_cast<std::size_t>(n),
                                          static_cast<std::size_t>(f.at_));
    f.at_ += static_cast<sf_count_t>(got);
    return static_cast<sf_count_t>(got);
}

SNDFILE* PositionedFile::open(SF_INFO& info, std::string& refused)
{
    static SF_VIRTUAL_IO io{&PositionedFile::length, &PositionedFile::seek, &PositionedFile::read,
                            &PositionedFile::write, &PositionedFile::tell};
    return open_virtual(io, info, this, refused);
}

sf_count_t PositionedFile::read(void* to, sf_count_t n, void* user)
{
    PositionedFile& f = of(user);
    sf_count_t got = 0;
    // pread may give fewer bytes than asked, so it is repeated until the request is met. An error
    // other than an interruption ends the read as the end of the file does, with a short count.
    while (got < n) {
        const ssize_t r = pread(f.fd_, static_cast<char*>(to) + got,
                                static_cast<std::size_t>(n - got), f.start_ + f.at_ + got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += r;
    }
    f.at_ += got;
    return got;
}

SNDFILE* ForwardFile::open(SF_INFO& info, std::string& refused)
{
    static SF_VIRTUAL_IO io{&ForwardFile::length, &ForwardFile::seek, &ForwardFile::read,
                            &ForwardFile::write, &ForwardFile::tell};
    SNDFILE* file = open_virtual(io, info, this, refused);
    // Cleared even when the open was refused: from here on, bytes taken are no longer kept, and a
    // read past them pulls the stream forward.
    opening_ = false;
    return file;
}

sf_count_t ForwardFile::seek(sf_count_t offset, int whence, void* user)
{
    ForwardFile& f = of(user);
    if (whence == SEEK_END) {
        return -1;
    }
    const sf_count_t to = whence == SEEK_CUR ? f.at_ + offset : offset;
    // Bytes between the kept head and the stream's place are gone. With 4096 kept and 100000
    // taken, a seek to 4000 or 100000 works, while one to 50000 is refused and marks the file
    // lost. While opening the two are equal, so nothing is gone.
    const bool gone = to < f.taken_ && to >= static_cast<sf_count_t>(f.head_.size());
    if (to < 0 || gone) {
        f.lost_ = f.lost_ || gone;
        return -1;
    }
    f.at_ = to;
    return to;
}

sf_count_t ForwardFile::read(void* to, sf_count_t n, void* user)
{
    ForwardFile& f = of(user);
    auto* out = static_cast<char*>(to);
    sf_count_t done = 0;
    const auto kept = static_cast<sf_count_t>(f.head_.size());
    if (f.at_ < kept && n > 0) {
        done = std::min(n, kept - f.at_);
        std::memcpy(out, f.head_.data() + f.at_, static_cast<std::size_t>(done));
        f.at_ += done;
    }
    if (done == n) {
        return done;
    }
    // A read that starts in the head can run off its end after the stream has moved on: with 4096
    // kept and 10000 taken, 200 bytes from 4000 give 96.
    if (f.at_ < f.taken_) {
        f.lost_ = true;
        return done;
    }
    if (f.at_ > f.taken_ && f.opening_) {
        return done;
    }
    std::array<char, skip_bytes> skipped{};
    // A forward seek is carried out only here, by reading up to the place and discarding; the
    // skipped bytes still pass through the checks.
    while (f.taken_ < f.at_) {
        const auto want = static_cast<std::size_t>(
            std::min<sf_count_t>(static_cast<sf_count_t>(skipped.size()), f.at_ - f.taken_));
        if (f.take(skipped.data(), want) < want) {
            return done;
        }
    }
    const std::size_t got = f.take(out + done, static_cast<std::size_t>(n - done));
    f.at_ += static_cast<sf_count_t>(got);
    return done + static_cast<sf_count_t>(got);
}

std::size_t ForwardFile::chunks_after(const char (&id)[5])
{
    constexpr std::size_t id_bytes = 4;
    constexpr std::size_t header_bytes = 8;
    std::array<char, skip_bytes> skipped{};
    // Chunks start on even bytes: an odd one is padding.
    std::size_t pass = static_cast<std::size_t>(taken_) % 2;
    std::size_t found = 0;
    for (;;) {
        while (pass > 0) {
            const std::size_t got = take(skipped.data(), std::min(pass, skipped.size()));
            if (got == 0) {
                return found;
            }
            pass -= got;
        }
        std::array<unsigned char, header_bytes> header{};
        if (take(reinterpret_cast<char*>(header.data()), header_bytes) < header_bytes) {
            return found;
        }
        found += std::memcmp(header.data(), id, id_bytes) == 0 ? 1 : 0;
        std::uint32_t size = 0;
        // The size is little-endian in header bytes 4 to 7, so it is built from the last byte
        // down: 16, 0, 0, 0 gives 16.
        for (std::size_t b = header_bytes; b-- > id_bytes;) {
            size = size << 8U | header[b];
        }
        // An odd body has a padding byte after it, so a size of 5 passes 6 bytes. The chunk is
        // already counted, even if the stream ends inside its body.
        pass = static_cast<std::size_t>(size) + (size % 2);
    }
}

// The reads that deliver, skip or search bytes come through here, which keeps taken_, the head and
// the checks in step. A short count means the end or the most was reached.
std::size_t ForwardFile::take(char* to, std::size_t n)
{
    const std::size_t room = most_bytes_ - static_cast<std::size_t>(taken_);
    std::size_t got = 0;
    while (got < std::min(n, room)) {
        const std::size_t more = StreamBytes::read_some(fd_, to + got, std::min(n, room) - got);
        if (more == 0) {
            ended_ = true;
            break;
        }
        got += more;
    }
    if (got < n && got == room && !cut_short_) {
        char more = 0;
        cut_short_ = StreamBytes::read_some(fd_, &more, 1) > 0;
    }
    if (opening_) {
        head_.insert(head_.end(), to, to + got);
    }
    checks_.add(to, got);
    taken_ += static_cast<sf_count_t>(got);
    return got;
}

OwnChecks& ForwardFile::walked_to_end()
{
    constexpr std::size_t piece_bytes = 1 << 16;
    std::vector<char> piece(piece_bytes);
    // The test against the most is needed to stop: once there, take has no room and returns 0, and
    // a stream ending exactly there sets neither flag. at_ stays behind while taken_ moves on, so
    // decoding cannot resume afterwards.
    while (!ended_ && !cut_short_ && static_cast<std::size_t>(taken_) < most_bytes_) {
        take(piece.data(), piece.size());
    }
    return checks_;
}

}  // namespace toneladder::measure::reading
