#include "measure/files/read.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "measure/analysis/sample_faults.h"
#include "measure/analysis/stretch.h"
#include "platform/threads.h"

namespace toneladder::measure {

namespace {

constexpr const char* standard_input = "-";

// Thrown where the path is not known; read_audio names it.
Failure unreadable(std::string reason) { return {Status::unreadable, {}, {}, std::move(reason)}; }

// An input beyond --max-length, which the line says can be raised.
Failure too_long(const std::string& how_much)
{
    return unreadable(how_much + " (--max-length raises it)");
}
// Frames decoded per call: large enough that the calls cost nothing, small
// enough that the interleaved buffer stays in cache.
constexpr std::size_t chunk_frames = 4096;
// The most samples a byte of a real file decodes to: Opus at 6 kb/s gives
// 48000 samples a second from 750 bytes.
constexpr double most_samples_per_byte = 64;

// cppcheck does not see members read in a loop over a constexpr table.
struct Name {
    int code;          // cppcheck-suppress unusedStructMember
    const char* name;  // cppcheck-suppress unusedStructMember
};

// libsndfile's own names for its formats, as its constants spell them.
constexpr std::array<Name, 24> containers = {{
    {SF_FORMAT_WAV, "WAV"},   {SF_FORMAT_WAVEX, "WAVEX"}, {SF_FORMAT_RF64, "RF64"},
    {SF_FORMAT_W64, "W64"},   {SF_FORMAT_AIFF, "AIFF"},   {SF_FORMAT_AU, "AU"},
    {SF_FORMAT_RAW, "RAW"},   {SF_FORMAT_PAF, "PAF"},     {SF_FORMAT_SVX, "SVX"},
    {SF_FORMAT_NIST, "NIST"}, {SF_FORMAT_VOC, "VOC"},     {SF_FORMAT_IRCAM, "IRCAM"},
    {SF_FORMAT_MAT4, "MAT4"}, {SF_FORMAT_MAT5, "MAT5"},   {SF_FORMAT_PVF, "PVF"},
    {SF_FORMAT_XI, "XI"},     {SF_FORMAT_HTK, "HTK"},     {SF_FORMAT_SDS, "SDS"},
    {SF_FORMAT_AVR, "AVR"},   {SF_FORMAT_SD2, "SD2"},     {SF_FORMAT_FLAC, "FLAC"},
    {SF_FORMAT_CAF, "CAF"},   {SF_FORMAT_OGG, "OGG"},     {SF_FORMAT_MPEG, "MPEG"},
}};

struct Subtype {
    int code;  // cppcheck-suppress unusedStructMember
    const char* name;
    // The most positive and most negative codes at full scale 1.0; a float
    // or a lossy format clips at +-1.0.
    double clip_positive;
    double clip_negative;
};

constexpr double twos_complement_top(int bits)
{
    double full_scale = 1.0;
    for (int i = 1; i < bits; ++i) {
        full_scale *= 2;
    }
    return (full_scale - 1) / full_scale;
}

// The largest magnitudes mu-law and A-law decode to, of 32768.
constexpr double ulaw_top = 32124.0 / 32768.0;
constexpr double alaw_top = 32256.0 / 32768.0;

constexpr std::array<Subtype, 19> subtypes = {{
    {SF_FORMAT_PCM_S8, "PCM_S8", twos_complement_top(8), -1.0},
    {SF_FORMAT_PCM_U8, "PCM_U8", twos_complement_top(8), -1.0},
    {SF_FORMAT_PCM_16, "PCM_16", twos_complement_top(16), -1.0},
    {SF_FORMAT_PCM_24, "PCM_24", twos_complement_top(24), -1.0},
    {SF_FORMAT_PCM_32, "PCM_32", twos_complement_top(32), -1.0},
    {SF_FORMAT_FLOAT, "FLOAT", 1.0, -1.0},
    {SF_FORMAT_DOUBLE, "DOUBLE", 1.0, -1.0},
    {SF_FORMAT_ULAW, "ULAW", ulaw_top, -ulaw_top},
    {SF_FORMAT_ALAW, "ALAW", alaw_top, -alaw_top},
    {SF_FORMAT_IMA_ADPCM, "IMA_ADPCM", twos_complement_top(16), -1.0},
    {SF_FORMAT_MS_ADPCM, "MS_ADPCM", twos_complement_top(16), -1.0},
    {SF_FORMAT_GSM610, "GSM610", twos_complement_top(16), -1.0},
    {SF_FORMAT_ALAC_16, "ALAC_16", twos_complement_top(16), -1.0},
    {SF_FORMAT_ALAC_20, "ALAC_20", twos_complement_top(20), -1.0},
    {SF_FORMAT_ALAC_24, "ALAC_24", twos_complement_top(24), -1.0},
    {SF_FORMAT_ALAC_32, "ALAC_32", twos_complement_top(32), -1.0},
    {SF_FORMAT_VORBIS, "VORBIS", 1.0, -1.0},
    {SF_FORMAT_OPUS, "OPUS", 1.0, -1.0},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG_LAYER_III", 1.0, -1.0},
}};

std::string container_name(int format)
{
    for (const auto& c : containers) {
        if ((format & SF_FORMAT_TYPEMASK) == c.code) {
            return c.name;
        }
    }
    return "UNKNOWN";
}

Subtype subtype_of(int format)
{
    for (const auto& s : subtypes) {
        if ((format & SF_FORMAT_SUBMASK) == s.code) {
            return s;
        }
    }
    return {0, "UNKNOWN", 1.0, -1.0};
}

// libsndfile's messages are sentences ("Format not recognised."), some
// behind a label ("System error : ..."); the report's line wants neither.
std::string reason_of(SNDFILE* file)
{
    std::string reason = sf_strerror(file);
    for (const char* label : {"System error : ", "Error : "}) {
        if (reason.rfind(label, 0) == 0) {
            reason.erase(0, std::strlen(label));
        }
    }
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) {
        reason.pop_back();
    }
    return reason;
}

// A decoded sample as the analysis stores it (see Samples).  The only
// formats float cannot hold exactly are 32-bit integers and doubles; a
// sample of those that rounds onto a 16-bit code moves one float step
// back towards its value, so that it still differs from the code, as it
// did: the bit-exact comparison stays true to the file.  (-1.0 is such a
// code, so a 32-bit sample a step above the most negative code is not
// counted as clipped; +1.0 is not, and the most positive code, which
// rounds to it, still is.)
float stored(double v)
{
    constexpr double code_scale = 32768.0;
    constexpr double lowest_code = -32768.0;
    constexpr double highest_code = 32767.0;
    const auto f = static_cast<float>(v);
    if (static_cast<double>(f) == v || !std::isfinite(f)) {
        return f;
    }
    const double code = static_cast<double>(f) * code_scale;
    if (code != std::nearbyint(code) || code < lowest_code || code > highest_code) {
        return f;
    }
    return std::nextafter(f, v > static_cast<double>(f) ? HUGE_VALF : -HUGE_VALF);
}

// How libsndfile hands over the samples: integer PCM as integers, which it
// copies where they fit and shifts into place otherwise, rather than with
// the conversion to double it makes for every sample; code / full scale
// is exactly the double it would have made.
enum class Decode { shorts, ints, doubles };

Decode decode_of(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
        return Decode::shorts;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return Decode::ints;
    default:
        return Decode::doubles;
    }
}
constexpr float short_full_scale = 32768.0F;     // 2^15
constexpr double int_full_scale = 2147483648.0;  // 2^31

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

// A stream's bytes, read to its end into blocks that never move, so that
// holding it costs its length and no copy of it.
class StreamBytes {
public:
    // Reads `fd` to its end, or until it has given `most_bytes`, after
    // `start`, the stream's bytes already read.
    StreamBytes(int fd, std::size_t most_bytes, const std::vector<char>& start = {})
    {
        for (std::size_t at = 0; at < start.size(); at += block_bytes) {
            blocks_.emplace_back(start.begin() + static_cast<std::ptrdiff_t>(at),
                                 start.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(start.size(), at + block_bytes)));
        }
        size_ = start.size();
        if (size_ % block_bytes != 0) {
            blocks_.back().resize(
                std::min(block_bytes, most_bytes - (size_ - size_ % block_bytes)));
        }
        for (;;) {
            if (size_ == most_bytes) {
                char more = 0;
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
                return;
            }
            size_ += got;
        }
    }
    // Bytes already in memory, a file handed over whole.
    StreamBytes(const char* bytes, std::size_t n) : size_(n)
    {
        for (std::size_t at = 0; at < n; at += block_bytes) {
            blocks_.emplace_back(bytes + at, bytes + std::min(n, at + block_bytes));
        }
    }
    std::size_t size() const { return size_; }
    // Whether the stream held more than the most it may give.
    bool cut_short() const { return cut_short_; }

    // Copies up to `n` bytes from `at` on; returns how many there were.
    std::size_t copy(char* to, std::size_t n, std::size_t at) const
    {
        std::size_t done = 0;
        while (done < n && at < size_) {
            const std::vector<char>& block = blocks_[at / block_bytes];
            const std::size_t within = at % block_bytes;
            const std::size_t take = std::min({n - done, size_ - at, block_bytes - within});
            std::memcpy(to + done, block.data() + within, take);
            done += take;
            at += take;
        }
        return done;
    }

private:
    static constexpr std::size_t block_bytes = std::size_t{1} << 20;

public:
    // One read, again when a signal interrupts it; 0 at the end.
    static std::size_t read_some(int fd, char* to, std::size_t n)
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

private:
    std::vector<std::vector<char>> blocks_;
    std::size_t size_ = 0;
    bool cut_short_ = false;
};

// A seek of libsndfile's virtual I/O in a file of `length` bytes, from
// `at`: moves `at` and returns it; a place before the start is refused
// (-1) and `at` stays.
sf_count_t seek_within(sf_count_t& at, sf_count_t length, sf_count_t offset, int whence)
{
    const sf_count_t from = whence == SEEK_CUR ? at : whence == SEEK_END ? length : 0;
    if (offset < -from) {
        return -1;
    }
    at = from + offset;
    return at;
}

// libsndfile's virtual I/O over a stream's bytes: a file in memory, which
// it may seek in as in any other.
class MemoryFile {
public:
    explicit MemoryFile(const StreamBytes& bytes) : bytes_(bytes) {}

    SNDFILE* open(SF_INFO& info)
    {
        static SF_VIRTUAL_IO io{&MemoryFile::length, &MemoryFile::seek, &MemoryFile::read,
                                &MemoryFile::write, &MemoryFile::tell};
        return sf_open_virtual(&io, SFM_READ, &info, this);
    }

private:
    static MemoryFile& of(void* user) { return *static_cast<MemoryFile*>(user); }
    static sf_count_t length(void* user) { return static_cast<sf_count_t>(of(user).bytes_.size()); }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        MemoryFile& f = of(user);
        return seek_within(f.at_, length(user), offset, whence);
    }
    static sf_count_t read(void* to, sf_count_t n, void* user)
    {
        MemoryFile& f = of(user);
        if (n <= 0) {
            return 0;
        }
        const std::size_t got = f.bytes_.copy(static_cast<char*>(to), static_cast<std::size_t>(n),
                                              static_cast<std::size_t>(f.at_));
        f.at_ += static_cast<sf_count_t>(got);
        return static_cast<sf_count_t>(got);
    }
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
        : fd_(fd), start_(start), length_(size_bytes - start)
    {
    }

    SNDFILE* open(SF_INFO& info)
    {
        static SF_VIRTUAL_IO io{&PositionedFile::length, &PositionedFile::seek,
                                &PositionedFile::read, &PositionedFile::write,
                                &PositionedFile::tell};
        return sf_open_virtual(&io, SFM_READ, &info, this);
    }

private:
    static PositionedFile& of(void* user) { return *static_cast<PositionedFile*>(user); }
    static sf_count_t length(void* user) { return of(user).length_; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        PositionedFile& f = of(user);
        return seek_within(f.at_, f.length_, offset, whence);
    }
    static sf_count_t read(void* to, sf_count_t n, void* user)
    {
        PositionedFile& f = of(user);
        sf_count_t got = 0;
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

    SNDFILE* open(SF_INFO& info)
    {
        static SF_VIRTUAL_IO io{&ForwardFile::length, &ForwardFile::seek, &ForwardFile::read,
                                &ForwardFile::write, &ForwardFile::tell};
        SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, this);
        opening_ = false;
        return file;
    }
    // The bytes read so far, while opening: all of them.
    const std::vector<char>& head() const { return head_; }
    bool cut_short() const { return cut_short_; }
    // Whether libsndfile asked for bytes gone by.
    bool lost() const { return lost_; }

private:
    static ForwardFile& of(void* user) { return *static_cast<ForwardFile*>(user); }
    // Not known: as far as a file can reach.
    static sf_count_t length(void* /*user*/) { return SF_COUNT_MAX; }
    static sf_count_t seek(sf_count_t offset, int whence, void* user)
    {
        ForwardFile& f = of(user);
        if (whence == SEEK_END) {
            return -1;
        }
        const sf_count_t to = whence == SEEK_CUR ? f.at_ + offset : offset;
        const bool gone = to < f.taken_ && to >= static_cast<sf_count_t>(f.head_.size());
        if (to < 0 || gone) {
            f.lost_ = f.lost_ || gone;
            return -1;
        }
        f.at_ = to;
        return to;
    }
    static sf_count_t read(void* to, sf_count_t n, void* user)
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
        if (f.at_ < f.taken_) {
            f.lost_ = true;
            return done;
        }
        if (f.at_ > f.taken_ && f.opening_) {
            return done;
        }
        std::array<char, skip_bytes> skipped{};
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
    // Opened to read only; libsndfile asks for a writer all the same.
    static sf_count_t write(const void* /*from*/, sf_count_t /*n*/, void* /*user*/) { return 0; }
    static sf_count_t tell(void* user) { return of(user).at_; }

    // Up to n bytes from the stream, none past the most it may give.
    std::size_t take(char* to, std::size_t n)
    {
        const std::size_t room = most_bytes_ - static_cast<std::size_t>(taken_);
        std::size_t got = 0;
        while (got < std::min(n, room)) {
            const std::size_t more = StreamBytes::read_some(fd_, to + got, std::min(n, room) - got);
            if (more == 0) {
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
        taken_ += static_cast<sf_count_t>(got);
        return got;
    }

    static constexpr std::size_t skip_bytes = 4096;

    int fd_;
    std::size_t most_bytes_;
    std::vector<char> head_;
    sf_count_t taken_ = 0;  // bytes read from the stream
    sf_count_t at_ = 0;     // where libsndfile stands
    bool opening_ = true;
    bool cut_short_ = false;
    bool lost_ = false;
};

// The containers libsndfile opens and decodes from a ForwardFile as from
// the file itself, sample for sample, without asking for bytes gone by:
// WAV, W64, AIFF, AU, CAF, FLAC and Ogg (Vorbis, Opus).  Its MP3 reader
// looks for the end before it decodes, and the rarer containers are not
// known to keep to their start: those are read whole.
bool decodes_forward(int format)
{
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
        return true;
    default:
        return false;
    }
}

// A limit as a person writes it: 3600, 0.5, 1383448576.
std::string number_text(double s)
{
    constexpr int significant_digits = 15;
    std::ostringstream text;
    text.precision(significant_digits);
    text << s;
    return text.str();
}

// The input to decode: standard input for "-", else the file, opened here
// so that a missing or forbidden file gets the system's own words.  What
// can seek is decoded from its descriptor; a stream as it comes, where its
// format allows, else from its bytes, read whole.  Nothing was written
// through it, so its close has nothing to report.
class Input {
public:
    Input(const std::string& path, double max_length_s)
    {
        if (path != standard_input) {
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                throw unreadable(std::strerror(errno));
            }
        }
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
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
            start_offset_ = std::max<off_t>(0, lseek(fd_, 0, SEEK_CUR));
        } else if (lseek(fd_, 0, SEEK_CUR) < 0) {
            most_stream_bytes_ =
                stream_header_allowance_bytes + std::min(max_length_s * stream_bytes_per_limit_s,
                                                         static_cast<double>(PTRDIFF_MAX) / 2);
            forward_.emplace(fd_, static_cast<std::size_t>(most_stream_bytes_));
        }
    }
    // A file handed over whole as bytes, read from memory as a stream read
    // whole would be.
    Input(const char* bytes, std::size_t n)
    {
        fd_ = -1;
        if (n == 0) {
            throw unreadable("empty file");
        }
        stream_.emplace(bytes, n);
        size_bytes_ = static_cast<std::int64_t>(n);
    }
    ~Input() { close_own(); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // The sound again from its start, for a second pass; the one opened
    // before is closed.
    SNDFILE* reopen_sound(SF_INFO& info)
    {
        if (!stream_ && lseek(fd_, start_offset_, SEEK_SET) != start_offset_) {
            return nullptr;
        }
        memory_.reset();
        info = SF_INFO{};
        return open_sound(info);
    }

    SNDFILE* open_sound(SF_INFO& info)
    {
        if (forward_ && !stream_) {
            SNDFILE* file = forward_->open(info);
            if (file != nullptr && decodes_forward(info.format)) {
                return file;
            }
            if (file != nullptr) {
                sf_close(file);
            }
            stream_.emplace(fd_, static_cast<std::size_t>(most_stream_bytes_), forward_->head());
            forward_.reset();
            size_bytes_ = static_cast<std::int64_t>(stream_->size());
            info = SF_INFO{};
        }
        if (stream_) {
            memory_.emplace(*stream_);
            return memory_->open(info);
        }
        return sf_open_fd(fd_, SFM_READ, &info, SF_FALSE);
    }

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

    // The frames to make room for before decoding: the header's claim, but
    // no more than a file of this size could hold, so that a header that
    // lies, or libsndfile's "unknown" (SF_COUNT_MAX, as for an Ogg file cut
    // short), costs no more memory than the file can fill.
    std::size_t expected_frames(const SF_INFO& info) const
    {
        if (info.seekable == 0 || info.frames <= 0 || size_bytes_ <= 0) {
            return 0;
        }
        const double most_frames =
            static_cast<double>(size_bytes_) * most_samples_per_byte / info.channels;
        return static_cast<std::size_t>(std::min(static_cast<double>(info.frames), most_frames));
    }

    // Why the stream was not read to its end, when it was not.
    std::optional<std::string> cut_short(double max_length_s) const
    {
        const bool cut = (stream_ && stream_->cut_short()) || (forward_ && forward_->cut_short());
        if (!cut) {
            return std::nullopt;
        }
        return "more than " + number_text(most_stream_bytes_) +
               " bytes, the most read from a stream for the " + number_text(max_length_s) +
               " s limit";
    }

private:
    void close_own() noexcept
    {
        if (fd_ != STDIN_FILENO && fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = STDIN_FILENO;
    std::int64_t size_bytes_ = 0;  // 0 where unknown
    off_t start_offset_ = 0;       // where the sound begins in a file
    double most_stream_bytes_ = 0;
    std::optional<ForwardFile> forward_;  // until the format is known, and on if it allows
    std::optional<StreamBytes> stream_;
    std::optional<MemoryFile> memory_;  // reads stream_
};

}  // namespace

std::string max_length_problem(const std::string& text)
{
    char* end = nullptr;
    const double s = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(s) || s <= 0) {
        return "\"" + text + "\" is not a length in seconds above 0";
    }
    return "";
}

namespace {

// A capture this long or shorter is decoded whole: a long one only around
// its ladder, found in a first pass that keeps nothing but block energies.
constexpr double whole_decode_most_s = 30;

// Formats that libsndfile seeks in to the very sample, every sample after
// the seek as a decode from the start gives it; the others are decoded
// again from their start for the second pass.
bool seeks_exactly(int format)
{
    const int container = format & SF_FORMAT_TYPEMASK;
    if (container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG) {
        return false;
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return true;
    default:
        return false;
    }
}

// Decodes up to `most` frames from where the file stands, a chunk at a
// time, each handed to sink(interleaved floats as Samples holds them, frames).
// Returns how many frames there were.
template <class Sink>
std::size_t decode_chunks(SNDFILE* file, int format, std::size_t channel_count, std::size_t most,
                          Sink&& sink)
{
    const std::size_t chunk_samples = chunk_frames * channel_count;
    std::vector<float> floats(chunk_samples);
    std::size_t frames = 0;
    const auto decode = [&](auto& interleaved, auto read_frames, auto to_sample) {
        sf_count_t got = 0;
        while (frames < most &&
               (got = read_frames(file, interleaved.data(),
                                  static_cast<sf_count_t>(std::min(chunk_frames, most - frames)))) >
                   0) {
            const auto n = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i < n * channel_count; ++i) {
                floats[i] = to_sample(interleaved[i]);
            }
            sink(floats.data(), n);
            frames += n;
        }
    };
    // Shorts are whole floats and the scale a power of two, so one float
    // multiplication is exact; ints and doubles may need rounding.
    const Decode how = decode_of(format);
    if (how == Decode::shorts) {
        std::vector<short> interleaved(chunk_samples);
        decode(interleaved, sf_readf_short,
               [](short code) { return static_cast<float>(code) * (1 / short_full_scale); });
    } else if (how == Decode::ints) {
        std::vector<int> interleaved(chunk_samples);
        decode(interleaved, sf_readf_int,
               [](int code) { return stored(static_cast<double>(code) / int_full_scale); });
    } else {
        std::vector<double> interleaved(chunk_samples);
        decode(interleaved, sf_readf_double, stored);
    }
    return frames;
}

// Channel c of n interleaved frames, into `to`.  Mono and stereo have a
// loop each whose stride the compiler knows, which it makes vector
// shuffles of: most captures are one or the other.
void deinterleave(const float* interleaved, std::size_t n, std::size_t channel_count, std::size_t c,
                  float* to)
{
    const auto strided = [&](auto stride) {
        const float* from = interleaved + c;
        for (std::size_t f = 0; f < n; ++f) {
            to[f] = from[f * stride];
        }
    };
    if (channel_count == 1) {
        std::copy_n(interleaved, n, to);
    } else if (channel_count == 2) {
        strided(std::integral_constant<std::size_t, 2>{});
    } else {
        strided(channel_count);
    }
}

// Whether the file holds another frame where it stands.
bool another_frame(SNDFILE* file, std::size_t channel_count)
{
    std::vector<double> frame(channel_count);
    return sf_readf_double(file, frame.data(), 1) > 0;
}

// Each decoder of a file decoded side by side takes at least this many
// frames: fewer would cost more to start than they save.
constexpr std::size_t beside_least_frames = std::size_t{1} << 17;

// How many decoders to share a whole file of `frames` frames among, at most
// `most`.
std::size_t decoders_for(std::size_t frames, unsigned most)
{
    return std::max<std::size_t>(1, std::min<std::size_t>(most, frames / beside_least_frames));
}

// Decodes frames [first, first + count) of `file` into `channels`, which
// have room for them.  False where the file gave fewer or failed.
bool decode_stretch(SNDFILE* file, int format, std::size_t first, std::size_t count,
                    std::vector<Samples>& channels)
{
    const std::size_t channel_count = channels.size();
    std::size_t at = first;
    const auto place = [&](const float* interleaved, std::size_t n) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            deinterleave(interleaved, n, channel_count, c, channels[c].data() + at);
        }
        at += n;
    };
    return sf_seek(file, static_cast<sf_count_t>(first), SEEK_SET) ==
               static_cast<sf_count_t>(first) &&
           decode_chunks(file, format, channel_count, count, place) == count &&
           sf_error(file) == SF_ERR_NO_ERROR;
}

// Decodes the `frames` frames a shareable file claims into `channels`, in
// `decoders` stretches side by side: the first by `opened` on the caller's
// thread, each other by a decoder of its own, reading a view of its own, on
// a thread of its own (where no thread can be had, the caller decodes that
// stretch too).  False where a stretch falls short or fails, or the file
// holds more than it claims: it is then decoded again from its start in
// one pass, which finds its fault and tells it as ever.  Only for formats
// that seek exactly, whose every sample decodes the same wherever the
// decode began.
bool decode_beside(const Input& input, SNDFILE* opened, const SF_INFO& info, std::size_t frames,
                   std::size_t decoders, std::vector<Samples>& channels)
{
    const auto channel_count = static_cast<std::size_t>(info.channels);
    channels.resize(channel_count);
    for (Samples& c : channels) {
        c.clear();
        c.resize(frames);
    }
    const std::size_t stretch = (frames + decoders - 1) / decoders;
    const auto first_of = [&](std::size_t d) { return d * stretch; };
    const auto count_of = [&](std::size_t d) { return std::min(stretch, frames - d * stretch); };
    const auto last = [&](std::size_t d, SNDFILE* file) {
        return d + 1 < decoders || !another_frame(file, channel_count);
    };
    const auto decode_own = [&](std::size_t d) {
        PositionedFile view = input.beside();
        SF_INFO seen{};
        // Declared after its view, so closed before it.
        const SndfilePtr file(view.open(seen));
        return file && seen.format == info.format && seen.channels == info.channels &&
               seen.samplerate == info.samplerate && seen.frames == info.frames &&
               decode_stretch(file.get(), info.format, first_of(d), count_of(d), channels) &&
               last(d, file.get());
    };
    std::vector<platform::Async<bool>> others;
    for (std::size_t d = 1; d < decoders; ++d) {
        try {
            others.emplace_back([&decode_own, d] { return decode_own(d); });
        } catch (const std::exception&) {
            break;
        }
    }
    bool whole = true;
    for (std::size_t d = 0; d < decoders; ++d) {
        if (d == 0 || d > others.size()) {
            whole = decode_stretch(opened, info.format, first_of(d), count_of(d), channels) &&
                    last(d, opened) && whole;
        }
    }
    for (platform::Async<bool>& other : others) {
        whole = other.get() && whole;
    }
    return whole;
}

// What the first pass over a long file keeps of each channel: the mean
// square of each stretch block (0 where a sample is unusable, as the
// analysis takes such a block for silence), and the whole channel's counts.
struct Survey {
    std::size_t block = 1;
    std::size_t frames = 0;
    std::vector<std::vector<double>> mean_squares;
    std::vector<double> sums;
    std::vector<char> broken;
    std::vector<std::int64_t> clipped;
    std::vector<std::int64_t> unusable;

    Survey(std::size_t channel_count, std::size_t block_frames)
        : block(block_frames), mean_squares(channel_count), sums(channel_count),
          broken(channel_count), clipped(channel_count), unusable(channel_count)
    {
    }

    void add(const float* interleaved, std::size_t n, const SampleFormat& format)
    {
        const std::size_t channel_count = sums.size();
        const FloatClip clip(format);
        std::size_t done = 0;
        while (done < n) {
            const std::size_t within = (frames + done) % block;
            const std::size_t take = std::min(n - done, block - within);
            for (std::size_t c = 0; c < channel_count; ++c) {
                double sum = 0;
                std::int64_t bad = 0;
                std::int64_t clips = 0;
                const float* from = interleaved + done * channel_count + c;
                for (std::size_t f = 0; f < take; ++f) {
                    const float v = from[f * channel_count];
                    const bool u = measure::unusable(v, format);
                    bad += static_cast<int>(u);
                    clips += static_cast<int>(!u && clip.clipped(v));
                    sum += u ? 0.0 : static_cast<double>(v) * v;
                }
                sums[c] += sum;
                broken[c] = static_cast<char>(broken[c] != 0 || bad > 0);
                unusable[c] += bad;
                clipped[c] += clips;
                if (within + take == block) {
                    mean_squares[c].push_back(
                        broken[c] != 0 ? 0.0 : sums[c] / static_cast<double>(block));
                    sums[c] = 0;
                    broken[c] = 0;
                }
            }
            done += take;
        }
        frames += n;
    }
};

// Every channel's ladders inside `within`, from each channel's candidates,
// and what lies between them, as the whole file would give them to the
// analysis; empty where none is.
Span ladders_stretch(const std::vector<std::vector<LadderCandidate>>& candidates, double rate_hz,
                     std::int64_t frames, Span within)
{
    const std::int64_t end = within.first + within.count;
    std::int64_t first = end;
    std::int64_t last = within.first;
    for (const auto& channel : candidates) {
        for (const LadderCandidate& candidate : channel) {
            const Span span = stretch_around(candidate, rate_hz, frames);
            if (span.first >= within.first && span.first + span.count <= end) {
                first = std::min(first, span.first);
                last = std::max(last, span.first + span.count);
            }
        }
    }
    return {first, std::max<std::int64_t>(0, last - first)};
}

Span ladders_stretch(const Survey& survey, double rate_hz, Span within)
{
    std::vector<std::vector<LadderCandidate>> candidates;
    for (const auto& mean_squares : survey.mean_squares)
        candidates.push_back(ladder_candidates(mean_squares, rate_hz));
    return ladders_stretch(candidates, rate_hz, static_cast<std::int64_t>(survey.frames), within);
}

// The last frames decoded, per channel, in a ring that a stream's decode
// writes over as it goes.
class RecentPast {
public:
    RecentPast(std::size_t channel_count, std::size_t capacity)
        : capacity_(capacity), ring_(channel_count)
    {
        // Address space only: a short capture touches no more than it fills.
        for (Samples& ring : ring_) {
            ring.reserve(capacity_);
        }
    }

    void add(const float* interleaved, std::size_t n)
    {
        const std::size_t channel_count = ring_.size();
        for (std::size_t c = 0; c < channel_count; ++c) {
            Samples& ring = ring_[c];
            if (ring.size() < capacity_) {
                ring.resize(std::min(capacity_, frames_ + n));
            }
            std::size_t at = frames_ % capacity_;
            const float* from = interleaved + c;
            for (std::size_t f = 0; f < n; ++f) {
                ring[at] = from[f * channel_count];
                at = at + 1 == capacity_ ? 0 : at + 1;
            }
        }
        frames_ += n;
    }
    // A ring of the last `capacity` of these frames, and no more room.
    RecentPast last(std::size_t capacity) const
    {
        RecentPast kept(ring_.size(), capacity);
        kept.frames_ = frames_;
        const std::size_t first = std::max(oldest(), frames_ - std::min(frames_, capacity));
        for (std::size_t c = 0; c < ring_.size(); ++c) {
            kept.ring_[c].resize(std::min(capacity, frames_));
            for (std::size_t f = first; f < frames_; ++f) {
                kept.ring_[c][f % capacity] = ring_[c][f % capacity_];
            }
        }
        return kept;
    }
    std::size_t frames() const { return frames_; }
    // The first frame still held.
    std::size_t oldest() const { return frames_ - std::min(frames_, capacity_); }

    // Appends frames [first, last), all of them still held, to `to`.
    void copy(std::size_t first, std::size_t last, std::vector<Samples>& to) const
    {
        for (std::size_t c = 0; c < ring_.size(); ++c) {
            for (std::size_t f = first; f < last; ++f) {
                to[c].push_back(ring_[c][f % capacity_]);
            }
        }
    }

private:
    std::size_t capacity_;
    std::size_t frames_ = 0;
    std::vector<Samples> ring_;
};

// A stream decoded as it comes, once: what the first pass over a long file
// keeps (the survey), the recent past in a ring, and, copied out of it
// before it goes by, the stretch around the first ladder (the best offset
// within a ladder's length of the first that scores as one), so that it is
// kept whatever follows.  The ring holds what a short capture is decoded
// whole for, and after that two stretches: room to wait for the best
// offset to be known.  The
// analysis then gets the samples the two passes over a file give it, but
// where the candidates lie further apart than these hold: those around the
// first ladder (or, where nothing scores as one, the capture's last
// stretch), as no memory the ladder bounds can keep what lies between.
class AsItComes {
    // Before and after the first ladder's stretch, for the other channels'
    // candidates around it.
    static constexpr double held_slack_s = 1.0;

public:
    AsItComes(std::size_t channel_count, const SampleFormat& format, std::size_t whole_most_frames)
        : format_(format),
          survey_(channel_count,
                  static_cast<std::size_t>(stretch_block_samples(format.sample_rate_hz))),
          stretch_frames_(stretch_frames(format.sample_rate_hz)),
          whole_most_frames_(whole_most_frames),
          recent_(channel_count,
                  std::max(whole_most_frames, 2 * stretch_frames_) + 2 * chunk_frames),
          held_(channel_count)
    {
        for (std::size_t c = 0; c < channel_count; ++c) {
            scores_.emplace_back(format.sample_rate_hz);
        }
    }

    void add(const float* interleaved, std::size_t n)
    {
        recent_.add(interleaved, n);
        // Too long to be decoded whole: from here on a stretch is enough.
        if (recent_.frames() > whole_most_frames_ && !past_whole_) {
            past_whole_ = true;
            recent_ = recent_.last(2 * (stretch_frames_ + chunk_frames));
        }
        survey_.add(interleaved, n, format_);
        for (std::size_t c = 0; c < scores_.size(); ++c) {
            // Each block's energy is scored as it comes, and let go.
            std::vector<double>& mean_squares = survey_.mean_squares[c];
            for (const double mean_square : mean_squares) {
                scores_[c].add(mean_square);
            }
            mean_squares.clear();
            while (const auto candidate = scores_[c].next()) {
                scored(c, *candidate);
                const bool better = !best_ || candidate->contrast_db > best_->contrast_db;
                if (!holding_ && better && candidate->contrast_db >= ladder_min_contrast_db) {
                    best_ = candidate;
                }
            }
        }
        // The first ladder's best offset is known once every offset that
        // could outscore it as the same ladder has been scored.
        if (best_ && !holding_ && all_scored_past(best_->first_sample + apart_samples_)) {
            holding_ = true;
            const std::int64_t first =
                stretch_around(*best_, format_.sample_rate_hz, most_frames).first - slack_frames_;
            held_first_ = std::max(recent_.oldest(),
                                   static_cast<std::size_t>(std::max<std::int64_t>(0, first)));
            for (Samples& held : held_) {
                held.reserve(held_frames());
            }
        }
        if (holding_) {
            const std::size_t end = std::min(recent_.frames(), held_first_ + held_frames());
            recent_.copy(std::max(held_end(), held_first_), end, held_);
        }
    }

    std::size_t frames() const { return recent_.frames(); }
    const Survey& survey() const { return survey_; }

    // Once the stream has ended: the offsets that reach past its end scored
    // too, and each channel's candidates chosen among them all.
    void finish()
    {
        for (std::size_t c = 0; c < scores_.size(); ++c) {
            while (const auto candidate = scores_[c].next_at_end()) {
                scored(c, *candidate);
            }
            candidates_.push_back(best_scored_[c] ? strongest_apart(strong_[c], *best_scored_[c],
                                                                    format_.sample_rate_hz)
                                                  : std::vector<LadderCandidate>{});
        }
    }

    // The stretch the analysis gets, from the samples kept: all of a short
    // capture.
    Span stretch() const
    {
        const auto decoded = static_cast<std::int64_t>(recent_.frames());
        if (recent_.frames() <= whole_most_frames_) {
            return {0, decoded};
        }
        const Span all =
            ladders_stretch(candidates_, format_.sample_rate_hz, decoded, {0, decoded});
        if (all.count > 0 && holds(all)) {
            return all;
        }
        if (!held_[0].empty()) {
            const Span held{static_cast<std::int64_t>(held_first_),
                            static_cast<std::int64_t>(held_[0].size())};
            const Span first = ladders_stretch(candidates_, format_.sample_rate_hz, decoded, held);
            return first.count > 0 ? first : held;
        }
        const std::int64_t block = stretch_block_samples(format_.sample_rate_hz);
        const std::int64_t first =
            (decoded - static_cast<std::int64_t>(stretch_frames_)) / block * block;
        return {first, decoded - first};
    }

    // The samples of a stretch that holds() says are kept.
    void copy(Span span, std::vector<Samples>& to) const
    {
        auto f = static_cast<std::size_t>(span.first);
        const auto last = static_cast<std::size_t>(span.first + span.count);
        for (std::size_t c = 0; c < to.size(); ++c) {
            to[c].clear();
            to[c].reserve(last - f);
        }
        if (f >= held_first_ && f < held_end()) {
            const std::size_t upto = std::min(last, held_end());
            for (std::size_t c = 0; c < to.size(); ++c) {
                to[c].insert(to[c].end(),
                             held_[c].begin() + static_cast<std::ptrdiff_t>(f - held_first_),
                             held_[c].begin() + static_cast<std::ptrdiff_t>(upto - held_first_));
            }
            f = upto;
        }
        recent_.copy(f, last, to);
    }

private:
    static constexpr std::int64_t most_frames = std::int64_t{1} << 62;

    // The most frames stretch_around gives, and a block for its rounding.
    static std::size_t stretch_frames(double rate_hz)
    {
        const std::int64_t block = stretch_block_samples(rate_hz);
        const LadderCandidate far{most_frames / 2, 0};
        return static_cast<std::size_t>(stretch_around(far, rate_hz, most_frames).count + block);
    }
    // What ladder_candidates chooses from: the strong offsets and the best.
    void scored(std::size_t c, const LadderCandidate& candidate)
    {
        if (candidate.contrast_db >= ladder_min_contrast_db) {
            strong_[c].push_back(candidate);
        }
        if (!best_scored_[c] || candidate.contrast_db > best_scored_[c]->contrast_db) {
            best_scored_[c] = candidate;
        }
    }
    std::size_t held_end() const { return held_first_ + held_[0].size(); }
    // A stretch and the slack either side: room for every channel's
    // candidates around one ladder, which lie a few blocks apart.
    std::size_t held_frames() const
    {
        return stretch_frames_ + 2 * static_cast<std::size_t>(slack_frames_);
    }
    bool all_scored_past(std::int64_t sample) const
    {
        return std::all_of(scores_.begin(), scores_.end(), [&](const LadderScores& scores) {
            return scores.next_first_sample() > sample;
        });
    }
    bool holds(Span span) const
    {
        const auto first = static_cast<std::size_t>(span.first);
        const auto last = static_cast<std::size_t>(span.first + span.count);
        const bool from_held = first >= held_first_ && first <= held_end() && !held_[0].empty();
        const std::size_t rest = from_held ? std::max(first, held_end()) : first;
        return last <= recent_.frames() && (rest >= last || rest >= recent_.oldest());
    }

    SampleFormat format_;
    Survey survey_;
    std::size_t stretch_frames_;
    std::size_t whole_most_frames_;
    bool past_whole_ = false;
    RecentPast recent_;
    std::vector<LadderScores> scores_;
    std::vector<std::vector<LadderCandidate>> strong_ =
        std::vector<std::vector<LadderCandidate>>(survey_.sums.size());
    std::vector<std::optional<LadderCandidate>> best_scored_ =
        std::vector<std::optional<LadderCandidate>>(survey_.sums.size());
    std::vector<std::vector<LadderCandidate>> candidates_;  // once finished
    std::int64_t apart_samples_ = candidates_apart_samples(format_.sample_rate_hz);
    std::int64_t slack_frames_ =
        static_cast<std::int64_t>(std::ceil(held_slack_s * format_.sample_rate_hz));
    std::optional<LadderCandidate> best_;  // of the first ladder, so far
    bool holding_ = false;
    std::size_t held_first_ = 0;
    std::vector<Samples> held_;
};

Audio decode_audio(Input& input, double max_length_s, unsigned max_decoders)
{
    SF_INFO info{};
    // Declared after the input, so closed before it.
    SndfilePtr file(input.open_sound(info));
    const auto past_limit = [&] {
        return too_long("longer than the " + number_text(max_length_s) + " s limit");
    };
    // A stream cut short by the limit is a fault of its length, whatever
    // libsndfile makes of what was read of it.
    const auto give_up = [&](const std::string& reason) {
        if (const auto cut = input.cut_short(max_length_s)) {
            throw too_long(*cut);
        }
        throw unreadable(reason);
    };
    if (!file) {
        give_up(reason_of(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1) {
        give_up("no audio in the file");
    }
    // An hour at 48 kHz is 1.7e8 frames: a double holds the limit exactly,
    // and no sample count comes near the cap.
    constexpr double most_frames_ever = 1e18;
    const auto max_frames = static_cast<std::size_t>(
        std::min(std::floor(max_length_s * info.samplerate), most_frames_ever));
    // libsndfile's SF_COUNT_MAX is "unknown", not a claim; nor is a header
    // read as the stream comes, which nothing after it can check.
    if (!input.forward() && info.frames != SF_COUNT_MAX &&
        info.frames > static_cast<sf_count_t>(max_frames)) {
        throw past_limit();
    }

    Audio audio;
    audio.container = container_name(info.format);
    const Subtype subtype = subtype_of(info.format);
    audio.subtype = subtype.name;
    audio.format.sample_rate_hz = info.samplerate;
    audio.format.clip_positive = subtype.clip_positive;
    audio.format.clip_negative = subtype.clip_negative;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    audio.format.float_samples = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;

    const auto channel_count = static_cast<std::size_t>(info.channels);
    const auto whole_most_frames =
        static_cast<sf_count_t>(std::floor(whole_decode_most_s * info.samplerate));
    const bool whole = info.seekable == 0 || info.frames <= whole_most_frames;

    if (input.forward()) {
        const auto whole_most = static_cast<std::size_t>(whole_most_frames);
        AsItComes stream(channel_count, audio.format, whole_most);
        decode_chunks(file.get(), info.format, channel_count, max_frames,
                      [&](const float* interleaved, std::size_t n) { stream.add(interleaved, n); });
        if (stream.frames() == max_frames && another_frame(file.get(), channel_count)) {
            throw past_limit();
        }
        if (input.lost()) {
            give_up("the stream's format asked to read it again");
        }
        if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
            give_up(reason_of(file.get()));
        }
        if (const auto cut = input.cut_short(max_length_s)) {
            throw too_long(*cut);
        }
        stream.finish();
        const Span span = stream.stretch();
        audio.channels.resize(channel_count);
        stream.copy(span, audio.channels);
        audio.frames = static_cast<std::int64_t>(stream.frames());
        if (stream.frames() > whole_most) {
            audio.first_frame = span.first;
            audio.clipped_samples = stream.survey().clipped;
            audio.nonfinite_samples = stream.survey().unusable;
        }
        return audio;
    }

    // Where a long file's ladder may lie, and its whole length, from a
    // first pass; the decode below then keeps only the stretch around it.
    std::size_t keep_frames = max_frames;
    if (!whole) {
        Survey survey(channel_count,
                      static_cast<std::size_t>(stretch_block_samples(info.samplerate)));
        decode_chunks(file.get(), info.format, channel_count, max_frames,
                      [&](const float* interleaved, std::size_t n) {
                          survey.add(interleaved, n, audio.format);
                      });
        if (survey.frames == max_frames && another_frame(file.get(), channel_count)) {
            throw past_limit();
        }
        if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
            give_up(reason_of(file.get()));
        }
        const auto frames = static_cast<std::int64_t>(survey.frames);
        std::int64_t first = 0;
        std::int64_t last = frames;
        if (frames > whole_most_frames) {
            const Span span = ladders_stretch(survey, info.samplerate, {0, frames});
            first = span.first;
            last = span.first + span.count;
            if (last <= first) {
                first = 0;
                last = frames;
            }
        }
        audio.frames = frames;
        audio.first_frame = first;
        audio.clipped_samples = survey.clipped;
        audio.nonfinite_samples = survey.unusable;
        const auto keep_first = static_cast<std::size_t>(first);
        keep_frames = static_cast<std::size_t>(last - first);
        if (seeks_exactly(info.format)) {
            if (sf_seek(file.get(), first, SEEK_SET) != first) {
                give_up(reason_of(file.get()));
            }
        } else {
            file.reset();
            file.reset(input.reopen_sound(info));
            if (!file) {
                give_up(reason_of(nullptr));
            }
            decode_chunks(file.get(), info.format, channel_count, keep_first,
                          [](const float* /*interleaved*/, std::size_t /*n*/) {});
        }
    }

    // A whole file that claims its length, and that several decoders can
    // read at once, is decoded side by side.
    const auto claimed = static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames));
    const std::size_t decoders = decoders_for(claimed, max_decoders);
    if (whole && decoders > 1 && input.shareable() && seeks_exactly(info.format) &&
        claimed < max_frames && input.expected_frames(info) == claimed) {
        if (decode_beside(input, file.get(), info, claimed, decoders, audio.channels)) {
            audio.frames = static_cast<std::int64_t>(claimed);
            return audio;
        }
        if (sf_seek(file.get(), 0, SEEK_SET) != 0) {
            give_up(reason_of(file.get()));
        }
    }

    // A file's length is only what its header claims: make room for the
    // claim, and grow when more comes, never past the limit.
    const std::size_t capacity =
        whole ? std::min(input.expected_frames(info), max_frames) : keep_frames;
    audio.channels.resize(channel_count);
    for (auto& c : audio.channels) {
        c.clear();
        c.reserve(capacity);
    }
    std::size_t frames = 0;
    // Appends a decoded chunk of n frames, each channel's samples from its
    // place in the interleaved chunk, gathered where they stay in cache and
    // copied on in one go (so that no zeros are written first); grown in
    // doublings as a vector grows, but only up to the limit.
    std::vector<float> one_channel(chunk_frames);
    const auto append = [&](const float* interleaved, std::size_t n) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            Samples& samples = audio.channels[c];
            if (samples.capacity() < frames + n) {
                samples.reserve(std::min(std::max(frames + n, 2 * samples.capacity()), max_frames));
            }
            deinterleave(interleaved, n, channel_count, c, one_channel.data());
            samples.insert(samples.end(), one_channel.begin(),
                           one_channel.begin() + static_cast<std::ptrdiff_t>(n));
        }
        frames += n;
    };
    decode_chunks(file.get(), info.format, channel_count, keep_frames, append);
    // Decoded up to the limit: an input with one frame more is too long.
    if (whole && frames == max_frames && another_frame(file.get(), channel_count)) {
        throw past_limit();
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        give_up(reason_of(file.get()));
    }
    if (const auto cut = input.cut_short(max_length_s)) {
        throw too_long(*cut);
    }
    if (whole) {
        audio.frames = static_cast<std::int64_t>(frames);
    } else if (frames != keep_frames) {
        give_up("the file gave other samples when read again");
    }
    return audio;
}

}  // namespace

Audio read_audio(const std::string& path, double max_length_s, unsigned max_decoders)
{
    try {
        Input input(path, max_length_s);
        return decode_audio(input, max_length_s, max_decoders);
    } catch (Failure& failure) {
        failure.subject = path;
        throw;
    }
}

Audio read_audio_bytes(const std::string& name, const char* bytes, std::size_t n,
                       double max_length_s)
{
    try {
        Input input(bytes, n);
        return decode_audio(input, max_length_s, 1);
    } catch (Failure& failure) {
        failure.subject = name;
        throw;
    }
}

}  // namespace toneladder::measure
