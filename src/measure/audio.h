// Decoded audio as the measuring command sees it: one vector of samples per
// channel, scaled so that full scale is 1.0, with what the analysis needs to
// know of the format it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memory.h"

namespace toneladder::measure {

// One channel's samples, full scale 1.0, stored as float: exact for every
// integer format up to 24 bits, for float files and for what the lossy
// decoders give (they decode to float), and half the memory of double,
// whose first touch is most of a decode's cost.  The analysis sums them in
// double.
using Samples = std::vector<float, SampleAllocator<float>>;

struct SampleFormat {
    double sample_rate_hz = 0;
    // Samples at or beyond these are clipped: for an integer format the
    // most positive and most negative codes (32767/32768 and -1.0 for
    // 16-bit), for a float format +1.0 and -1.0.
    double clip_positive = 1.0;
    double clip_negative = -1.0;
    // A float format, whose samples beyond +-1.0 no converter made.
    bool float_samples = false;
};

struct Audio {
    std::string container;  // "WAV", "AIFF", "FLAC", "OGG", "MPEG", ...
    std::string subtype;    // "PCM_16", "PCM_24", "FLOAT", "VORBIS", "OPUS", ...
    SampleFormat format;
    std::int64_t frames = 0;
    std::vector<Samples> channels;  // channels[c][frame]
};

}  // namespace toneladder::measure
