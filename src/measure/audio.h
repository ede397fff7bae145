// Decoded audio as the measuring command sees it: one vector of samples per
// channel, scaled so that full scale is 1.0, with what the analysis needs to
// know of the format it came from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace toneladder::measure {

struct SampleFormat {
    double sample_rate_hz = 0;
    // Samples at or beyond these are clipped: for an integer format the
    // most positive and most negative codes (32767/32768 and -1.0 for
    // 16-bit), for a float format +1.0 and -1.0.
    double clip_positive = 1.0;
    double clip_negative = -1.0;
};

struct Audio {
    std::string container;  // "WAV", "AIFF", "FLAC", "OGG", "MPEG", ...
    std::string subtype;    // "PCM_16", "PCM_24", "FLOAT", "VORBIS", "OPUS", ...
    SampleFormat format;
    std::int64_t frames = 0;
    std::vector<std::vector<double>> channels;  // channels[c][frame]
};

}  // namespace toneladder::measure
