#include "read.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace toneladder::measure {

namespace {

constexpr const char* standard_input = "-";
// Frames decoded per call: large enough that the calls cost nothing, small
// enough that the interleaved buffer stays in cache.
constexpr sf_count_t chunk_frames = 4096;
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

// The descriptor to decode: standard input for "-", else the file, opened
// here so that a missing or forbidden file gets the system's own words.
// Nothing was written through it, so its close has nothing to report.
class Input {
public:
    explicit Input(const std::string& path)
    {
        if (path == standard_input) {
            return;
        }
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw ReadError(std::strerror(errno));
        }
        struct stat st {};
        if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd_);
            throw ReadError(std::strerror(EISDIR));
        }
        // libsndfile would call it an unknown format.
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            close(fd_);
            throw ReadError("empty file");
        }
    }
    ~Input()
    {
        if (fd_ != STDIN_FILENO) {
            close(fd_);
        }
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    int fd() const { return fd_; }

    // The frames to make room for before decoding: the header's claim, but
    // no more than a file of this size could hold, so that a header that
    // lies, or libsndfile's "unknown" (SF_COUNT_MAX, as for an Ogg file cut
    // short), costs no more memory than the file can fill.
    std::size_t expected_frames(const SF_INFO& info) const
    {
        struct stat st {};
        if (info.seekable == 0 || info.frames <= 0 || fstat(fd_, &st) != 0 || st.st_size <= 0) {
            return 0;
        }
        const double most_frames =
            static_cast<double>(st.st_size) * most_samples_per_byte / info.channels;
        return static_cast<std::size_t>(std::min(static_cast<double>(info.frames), most_frames));
    }

private:
    int fd_ = STDIN_FILENO;
};

}  // namespace

Audio read_audio(const std::string& path, Audio reuse)
{
    const Input input(path);
    SF_INFO info{};
    // Declared after the input, so closed before it.
    SndfilePtr file(sf_open_fd(input.fd(), SFM_READ, &info, SF_FALSE));
    if (!file) {
        throw ReadError(reason_of(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1) {
        throw ReadError("no audio in the file");
    }

    Audio audio = std::move(reuse);
    audio.container = container_name(info.format);
    const Subtype subtype = subtype_of(info.format);
    audio.subtype = subtype.name;
    audio.format.sample_rate_hz = info.samplerate;
    audio.format.clip_positive = subtype.clip_positive;
    audio.format.clip_negative = subtype.clip_negative;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    audio.format.float_samples = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;

    const auto channel_count = static_cast<std::size_t>(info.channels);
    // A pipe's length is unknown, and a file's is only what its header
    // claims: make room for the claim, and grow when more comes.
    const std::size_t capacity = input.expected_frames(info);
    audio.channels.resize(channel_count);
    for (auto& c : audio.channels) {
        c.clear();
        c.reserve(capacity);
    }
    const auto chunk_samples = static_cast<std::size_t>(chunk_frames) * channel_count;
    std::size_t frames = 0;
    // Appends a decoded chunk of n frames, each channel's samples from its
    // place in the interleaved chunk.
    const auto append = [&](const auto* interleaved, std::size_t n, auto to_sample) {
        // Grown a chunk at a time, so that the zeros resize writes are
        // still in cache when the samples overwrite them.
        for (std::size_t c = 0; c < channel_count; ++c) {
            audio.channels[c].resize(frames + n);
            float* to = audio.channels[c].data() + frames;
            const auto* from = interleaved + c;
            for (std::size_t f = 0; f < n; ++f) {
                to[f] = to_sample(from[f * channel_count]);
            }
        }
        frames += n;
    };
    // Shorts are whole floats and the scale a power of two, so one float
    // multiplication is exact; ints and doubles may need rounding.
    const Decode decode = decode_of(info.format);
    if (decode == Decode::shorts) {
        std::vector<short> interleaved(chunk_samples);
        sf_count_t got = 0;
        while ((got = sf_readf_short(file.get(), interleaved.data(), chunk_frames)) > 0) {
            append(interleaved.data(), static_cast<std::size_t>(got),
                   [](short code) { return static_cast<float>(code) * (1 / short_full_scale); });
        }
    } else if (decode == Decode::ints) {
        std::vector<int> interleaved(chunk_samples);
        sf_count_t got = 0;
        while ((got = sf_readf_int(file.get(), interleaved.data(), chunk_frames)) > 0) {
            append(interleaved.data(), static_cast<std::size_t>(got),
                   [](int code) { return stored(static_cast<double>(code) / int_full_scale); });
        }
    } else {
        std::vector<double> interleaved(chunk_samples);
        sf_count_t got = 0;
        while ((got = sf_readf_double(file.get(), interleaved.data(), chunk_frames)) > 0) {
            append(interleaved.data(), static_cast<std::size_t>(got), stored);
        }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw ReadError(reason_of(file.get()));
    }
    audio.frames = static_cast<std::int64_t>(frames);
    return audio;
}

}  // namespace toneladder::measure
