// libsndfile's virtual I/O over what the reader decodes from: a regular
// file read at a place of each decoder's own, a stream's bytes held in
// memory, and a stream read as it comes.  Every open goes through
// open_virtual, so that each file opened side by side gets its own reason
// for a refusal.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "measure/failure.h"
#include "measure/files/own_checks.h"

namespace toneladder::measure::reading {

// Thrown where the path is not known; read_audio names it.
inline Failure unreadable(std::string reason)
{
    return {Status::unreadable, {}, {}, std::move(reason)};
}

// Opens `user` through `io`; where libsndfile refuses it, nullptr, and why
// in `refused`.  A virtual file's descriptor is the caller's alone: a
// refused open releases nothing (sf_open_fd closes a descriptor it was told
// to keep when it refuses a file).
SNDFILE* open_virtual(SF_VIRTUAL_IO& io, SF_INFO& info, void* user, std::string& refused);

// A stream's bytes, read to its end into blocks that never move, so that
// holding it costs its length and no copy of it.
class StreamBytes {
public:
    // Reads `fd` to its end, or until it has given `most_bytes`, after
    // `start`, the stream's bytes already read.
    StreamBytes(int fd, std::size_t most_bytes, const std::vector<char>& start = {});
    // Bytes already in memory, a file handed over whole.
    StreamBytes(const char* bytes, std::size_t n);
    std::size_t size() const { return size_; }
    // Whether the stream held more than the most it may give.
    bool cut_short() const { return cut_short_; }

    // Copies up to `n` bytes from `at` on; returns how many there were.
    std::size_t copy(char* to, std::size_t n, std::size_t at) const;

private:
    static constexpr std::size_t block_bytes = std::size_t{1} << 20;

public:
    // One read, again when a signal interrupts it; 0 at the end.
    static std::size_t read_some(int fd, char* to, std::size_t n);

private:
    std::vector<std::vector<char>> blocks_;
    std::size_t size_ = 0;
    bool cut_short_ = false;
};

// A seek of libsndfile's virtual I/O in a file of `length` bytes, from
// `at`: moves `at` and returns it; a place before the start is refused
// (-1) and `at` stays.
sf_count_t seek_within(sf_count_t& at, sf_count_t length, sf_count_t offset, int whence);

// libsndfile's virtual I/O over a stream's bytes: a file in memory, which
// it may seek in as in any other.
class MemoryFile {
public:
    explicit MemoryFile(const StreamBytes& bytes) : bytes_(bytes) {}

    SNDFILE* open(SF_INFO& info, std::string& refused);
    // Whether libsndfile has read to the last byte.
    bool at_end() const { return at_ >= static_cast<sf_count_t>(bytes_.size()); }

private:
    static MemoryFile& of(void* user) { return *static_cast<MemoryFile*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes_.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user);
    static sf_count_t read(void* to, sf_count_t n, void* user);
    // Opened to read only; libsndfile asks for a writer all the same.
    static sf_count_t write(const void* /*from*/, sf_count_t /*n*/, void* /*user*/) { return 0; }
    static sf_count_t tell(void* user) { return of(user).at_; }

    const StreamBytes& bytes_;
    sf_count_t at_ = 0;
};

// libsndfile's virtual I/O over a regular file from `start`, read with
// pread at a place of its own: decoders of one descriptor side by side,
// each through one of these, do not move each other's place.
class PositionedFile {
public:
    PositionedFile(int fd, off_t start, std::int64_t size_bytes)
        : fd_(fd), start_(start), length_(std::max<std::int64_t>(0, size_bytes - start))
    {
    }

    SNDFILE* open(SF_INFO& info, std::string& refused);
    // Whether libsndfile has read to the last byte.
    bool at_end() const { return at_ >= length_; }

private:
    static PositionedFile& of(void* user) { return *static_cast<PositionedFile*>(user); }
    static sf_count_t length(void* user) { return of(user).length_; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        PositionedFile& f = of(user);
        return seek_within(f.at_, f.length_, offset, whence);
    }
    static sf_count_t read(void* to, sf_count_t n, void* user);
    // Opened to read only; libsndfile asks for a writer all the same.
    static sf_count_t write(const void* /*from*/, sf_count_t /*n*/, void* /*user*/) { return 0; }
    static sf_count_t tell(void* user) { return of(user).at_; }

    int fd_;
    off_t start_;
    sf_count_t length_;
    sf_count_t at_ = 0;
};

// libsndfile's virtual I/O straight from a stream, for the formats it
// decodes front to back.  While it opens the stream, every byte it reads is
// kept and it may seek anywhere in them; a seek past them reads as the end,
// since a reader looking for chunks after the sound (as its WAV reader
// does) must not pull the sound through to find them.  After that it reads
// on, and may seek back only into those first bytes.
class ForwardFile {
public:
    ForwardFile(int fd, std::size_t most_bytes) : fd_(fd), most_bytes_(most_bytes) {}

    SNDFILE* open(SF_INFO& info, std::string& refused);
    // The bytes read so far, while opening: all of them.
    const std::vector<char>& head() const { return head_; }
    bool cut_short() const { return cut_short_; }
    // Whether libsndfile asked for bytes gone by.
    bool lost() const { return lost_; }
    // Whether the stream has given its last byte.
    bool at_end() const { return ended_; }
    // The stream's own checks walked, every byte of it having passed
    // through them: the rest of the stream is read to its end (or its most)
    // first.
    OwnChecks& walked_to_end();

private:
    static ForwardFile& of(void* user) { return *static_cast<ForwardFile*>(user); }
    // Not known: as far as a file can reach.
    static sf_count_t length(void* /*user*/) { return SF_COUNT_MAX; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user);
    static sf_count_t read(void* to, sf_count_t n, void* user);

public:
    // How many chunks named `id` a RIFF stream holds after where libsndfile
    // stopped reading it, the end of its sound, which it does not read on
    // from to look for more (a file it does).
    std::size_t chunks_after(const char (&id)[5]);

private:
    // Opened to read only; libsndfile asks for a writer all the same.
    static sf_count_t write(const void* /*from*/, sf_count_t /*n*/, void* /*user*/) { return 0; }
    static sf_count_t tell(void* user) { return of(user).at_; }

    // Up to n bytes from the stream, none past the most it may give.
    std::size_t take(char* to, std::size_t n);

    static constexpr std::size_t skip_bytes = 4096;

    int fd_;
    std::size_t most_bytes_;
    std::vector<char> head_;
    sf_count_t taken_ = 0;  // bytes read from the stream
    sf_count_t at_ = 0;     // where libsndfile stands
    bool opening_ = true;
    bool cut_short_ = false;
    bool lost_ = false;
    bool ended_ = false;
    OwnChecks checks_;  // every byte taken, as it comes
};

}  // namespace toneladder::measure::reading
