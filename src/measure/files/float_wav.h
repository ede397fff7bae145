// The recording kept by --save: 32-bit IEEE float WAV, laid out by hand
// because libsndfile writes its float fmt chunk without the cbSize field
// that readers expect of every format but PCM (sox warns "wave header
// missing extended part of fmt chunk").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace toneladder::measure {

// RIFF, fmt (18 bytes: WAVEFORMATEX with cbSize 0), fact (the frame count,
// which a format other than PCM carries) and the data chunk's own header.
constexpr std::size_t float_wav_header_bytes = 12 + 8 + 18 + 8 + 4 + 8;
static_assert(float_wav_header_bytes == 58);
constexpr std::uint16_t wave_format_ieee_float = 3;
constexpr std::size_t float_sample_bytes = 4;

// The RIFF sizes are 32 bits: the most samples (all channels) a file holds.
constexpr std::uint64_t float_wav_max_samples =
    (std::uint64_t{UINT32_MAX} - (float_wav_header_bytes - 8)) / float_sample_bytes;

// The file's bytes for input[channel][frame] (full scale 1.0) at `rate_hz`,
// each sample rounded to the nearest float, or empty where the recording is
// longer than a WAV file holds.
std::string float_wav(const std::vector<std::vector<double>>& input, std::int32_t rate_hz);

}  // namespace toneladder::measure
