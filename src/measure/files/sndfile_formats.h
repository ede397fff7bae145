// What the reader needs to know of libsndfile's formats: their names and
// clip levels as the report gives them, how each hands over its samples,
// which seek to the sample and which decode front to back; and the
// library's reasons in plain words.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

namespace toneladder::measure::reading {

// Frames decoded per call: large enough that the calls cost nothing, small
// enough that the interleaved buffer stays in cache.
constexpr std::size_t chunk_frames = 4096;

// libsndfile's own names for a format's container ("WAV", "FLAC", ...).
std::string container_name(int format);

struct Subtype {
    int code;  // cppcheck-suppress unusedStructMember
    const char* name;
    // The most positive and most negative codes at full scale 1.0; a float
    // or a lossy format clips at +-1.0.
    double clip_positive;
    double clip_negative;
};

// libsndfile's own name for a format's encoding ("PCM_16", "VORBIS", ...),
// with its clip levels.
Subtype subtype_of(int format);

// How libsndfile hands over the samples: integer PCM as integers, which it
// copies where they fit and shifts into place otherwise, rather than with
// the conversion to double it makes for every sample; code / full scale
// is exactly the double it would have made.
enum class Decode { shorts, ints, doubles };

Decode decode_of(int format);
constexpr float short_full_scale = 32768.0F;     // 2^15
constexpr double int_full_scale = 2147483648.0;  // 2^31

// A decoded sample as the analysis stores it (see Samples).  The only
// formats float cannot hold exactly are 32-bit integers and doubles; a
// sample of those that rounds onto a 16-bit code moves one float step
// back towards its value, so that it still differs from the code, as it
// did: the bit-exact comparison stays true to the file.  (-1.0 is such a
// code, so a 32-bit sample a step above the most negative code is not
// counted as clipped; +1.0 is not, and the most positive code, which
// rounds to it, still is.)
inline float stored(double v)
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

// Formats that libsndfile seeks in to the very sample, every sample after
// the seek as a decode from the start gives it; the others are decoded
// again from their start for the second pass over a long file.
bool seeks_exactly(int format);

// The containers libsndfile opens and decodes from a ForwardFile as from
// the file itself, sample for sample, without asking for bytes gone by:
// WAV, W64, AIFF, AU, CAF, FLAC and Ogg (Vorbis, Opus).  Its MP3 reader
// looks for the end before it decodes, and the rarer containers are not
// known to keep to their start: those are read whole.
bool decodes_forward(int format);

// libsndfile's messages are sentences ("Format not recognised."), some
// behind a label ("System error : ..."); the report's line wants neither.
std::string plain(std::string reason);

// Why libsndfile gave up on a file it had opened.
inline std::string reason_of(SNDFILE* file) { return plain(sf_strerror(file)); }

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace toneladder::measure::reading
