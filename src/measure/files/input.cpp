/*
 * Chooses where a sound's bytes come from and opens it over one of three virtual files. A file
 * that seeks is read by position through fd_. A stream that doesn't is tried as it comes through
 * forward_, and where its format doesn't allow that, it is read whole into stream_ and decoded
 * from memory_, as bytes handed over are. The later calls go by which of these open_sound left
 * set.
 */
#include "measure/files/input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "measure/files/read.h"
#include "measure/files/sndfile_formats.h"

namespace toneladder::measure::reading {

namespace {

constexpr const char* standard_input = "-";

// The most samples a byte of a real file decodes to: Opus at 6 kb/s gives
// 48000 samples a second from 750 bytes.
constexpr double most_samples_per_byte = 64;

}  // namespace

std::string number_text(double s)
{
    // Six digits, the default, would turn 1383448576 into 1.38345e+09; seventeen would show 0.1 as
    // 0.10000000000000001.
    constexpr int significant_digits = 15;
    std::ostringstream text;
    text.precision(significant_digits);
    text << s;
    return text.str();
}

Input::Input(const std::string& path, double max_length_s)
{
    if (path != standard_input) {
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw unreadable(std::strerror(errno));
        }
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        // Kept first, as close may change errno. The destructor doesn't run when a constructor
        // throws, so each refusal closes the descriptor itself.
        const int err = errno;
        close_own();
        throw unreadable(std::strerror(err));
    }
    if (S_ISDIR(st.st_mode)) {
        close_own();
        throw unreadable(std::strerror(EISDIR));
    }
    // libsndfile would call it an unknown format.
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        close_own();
        throw unreadable("empty file");
    }
    if (S_ISREG(st.st_mode)) {
        size_bytes_ = st.st_size;
        // Standard input redirected from a file may stand past its start; a failed lseek (-1)
        // counts as 0.
        start_offset_ = std::max<off_t>(0, lseek(fd_, 0, SEEK_CUR));
    } else if (lseek(fd_, 0, SEEK_CUR) < 0) {
        // The bound keeps the cast to size_t defined even for a huge or infinite limit.
        most_stream_bytes_ =
            stream_header_allowance_bytes +
            std::min(max_length_s * stream_bytes_per_limit_s, static_cast<double>(PTRDIFF_MAX) / 2);
        forward_.emplace(fd_, static_cast<std::size_t>(most_stream_bytes_));
    }
}

Input::Input(const char* bytes, std::size_t n)
{
    fd_ = -1;
    if (n == 0) {
        throw unreadable("empty file");
    }
    stream_.emplace(bytes, n);
    size_bytes_ = static_cast<std::int64_t>(n);
}

SNDFILE* Input::reopen_sound(SF_INFO& info, std::string& refused)
{
    memory_.reset();
    positioned_.reset();
    info = SF_INFO{};
    return open_sound(info, refused);
}

SNDFILE* Input::open_sound(SF_INFO& info, std::string& refused)
{
    if (forward_ && !stream_) {
        SNDFILE* file = forward_->open(info, refused);
        if (file != nullptr && decodes_forward(info.format)) {
            return file;
        }
        if (file != nullptr) {
            sf_close(file);
        }
        // Bytes taken from a pipe can't be read again, so those forward_ holds are passed on
        // before it is reset.
        stream_.emplace(fd_, static_cast<std::size_t>(most_stream_bytes_), forward_->head());
        forward_.reset();
        size_bytes_ = static_cast<std::int64_t>(stream_->size());
        info = SF_INFO{};
    }
    if (stream_) {
        memory_.emplace(*stream_);
        return memory_->open(info, refused);
    }
    positioned_.emplace(beside());
    return positioned_->open(info, refused);
}

OwnChecks Input::own_checks()
{
    if (forward_) {
        return forward_->walked_to_end();
    }
    OwnChecks checks;
    constexpr std::size_t piece_bytes = std::size_t{1} << 16;
    std::vector<char> piece(piece_bytes);
    for (std::size_t at = 0;;) {
        std::size_t got = 0;
        if (stream_) {
            got = stream_->copy(piece.data(), piece.size(), at);
        } else {
            // pread leaves the descriptor's own offset alone; an interrupted read is tried again
            // at the same place.
            const ssize_t n =
                pread(fd_, piece.data(), piece.size(), start_offset_ + static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            got = n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        if (got == 0) {
            break;
        }
        checks.add(piece.data(), got);
        at += got;
    }
    return checks;
}

std::size_t Input::expected_frames(const SF_INFO& info) const
{
    if (info.seekable == 0 || info.frames <= 0 || size_bytes_ <= 0) {
        return 0;
    }
    // A stereo file of 1,000,000 bytes gets room for at most 32,000,000 frames, whatever its
    // header claims. Reckoned in double, the product can't overflow.
    const double most_frames =
        static_cast<double>(size_bytes_) * most_samples_per_byte / info.channels;
    return static_cast<std::size_t>(std::min(static_cast<double>(info.frames), most_frames));
}

std::optional<std::string> Input::cut_short(double max_length_s) const
{
    const bool cut = (stream_ && stream_->cut_short()) || (forward_ && forward_->cut_short());
    if (!cut) {
        return std::nullopt;
    }
    // The byte count comes from the constructor's limit, so the caller passes the same
    // max_length_s here.
    return "more than " + number_text(most_stream_bytes_) +
           " bytes, the most read from a stream for the " + number_text(max_length_s) + " s limit";
}

void Input::close_own() noexcept
{
    // Standard input isn't this object's to close; the -1 makes a second call do nothing.
    if (fd_ != STDIN_FILENO && fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

}  // namespace toneladder::measure::reading
