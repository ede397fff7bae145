// What the reader decodes from: a file opened here, standard input, or
// bytes handed over whole; and through which of the virtual files the
// sound is opened, which depends on whether the input seeks and on the
// format found.
#pragma once

#include <sndfile.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "measure/files/virtual_files.h"

namespace toneladder::measure::reading {

// A limit as a person writes it: 3600, 0.5, 1383448576.
std::string number_text(double s);

// The input to decode: standard input for "-", else the file, opened here
// so that a missing or forbidden file gets the system's own words.  What
// can seek is decoded from its descriptor; a stream as it comes, where its
// format allows, else from its bytes, read whole.  Nothing was written
// through it, so its close has nothing to report.
class Input {
public:
    Input(const std::string& path, double max_length_s);
    // A file handed over whole as bytes, read from memory as a stream read
    // whole would be.
    Input(const char* bytes, std::size_t n);
    ~Input() { close_own(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // The sound again from its start, for a second pass; the one opened
    // before is closed.
    SNDFILE* reopen_sound(SF_INFO& info, std::string& refused);

    // The sound opened, or nullptr and why not in `refused`.  Every path
    // reads through libsndfile's virtual I/O, so that the descriptor is
    // released here only, once.
    SNDFILE* open_sound(SF_INFO& info, std::string& refused);

    // Whether more decoders can read the file beside the one opened: a
    // regular file, read through its descriptor.
    bool shareable() const { return !forward_ && !stream_ && size_bytes_ > 0; }
    // Another view of a shareable file, for a decoder of its own.
    PositionedFile beside() const { return {fd_, start_offset_, size_bytes_}; }

    // Whether the sound is decoded as the stream comes, so that it can be
    // read only once.
    bool forward() const { return forward_.has_value(); }
    // Whether libsndfile asked a stream read as it comes for bytes gone by.
    bool lost() const { return forward_ && forward_->lost(); }
    // How many more data chunks a WAV stream read as it comes holds after
    // the one decoded (a file's, libsndfile has met while opening it).
    std::size_t more_data_chunks() { return forward_ ? forward_->chunks_after("data") : 0; }
    // Whether the sound opened last has been read to its last byte.
    bool at_end() const
    {
        return forward_  ? forward_->at_end()
               : memory_ ? memory_->at_end()
                         : positioned_ && positioned_->at_end();
    }

    // The stream's own checks (a FLAC's frames, an Ogg's pages) walked
    // over all its bytes: a file's read again from its start, a stream read
    // as it comes read on to its end, bytes in memory from memory.
    OwnChecks own_checks();

    // The frames to make room for before decoding: the header's claim, but
    // no more than a file of this size could hold, so that a header that
    // lies, or libsndfile's "unknown" (SF_COUNT_MAX, as for an Ogg file cut
    // short), costs no more memory than the file can fill.
    std::size_t expected_frames(const SF_INFO& info) const;

    // Why the stream was not read to its end, when it was not.
    std::optional<std::string> cut_short(double max_length_s) const;

private:
    void close_own() noexcept;

    int fd_ = STDIN_FILENO;
    std::int64_t size_bytes_ = 0;  // 0 where unknown
    off_t start_offset_ = 0;       // where the sound begins in a file
    double most_stream_bytes_ = 0;
    std::optional<ForwardFile> forward_;  // until the format is known, and on if it allows
    std::optional<StreamBytes> stream_;
    std::optional<MemoryFile> memory_;          // reads stream_
    std::optional<PositionedFile> positioned_;  // reads a file that seeks, through fd_
};

}  // namespace toneladder::measure::reading
