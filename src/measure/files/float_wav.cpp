/*
 * Builds a float WAV file in memory as one string, refusing an oversized recording first, then
 * appending the header fields in file order and the samples frame by frame, channels interleaved.
 */
#include "measure/files/float_wav.h"

#include <cstring>

#include "core/wav_header.h"

namespace toneladder::measure {

namespace {

// `width` must be at most 4, the bytes `b` holds.
void append_le(std::string& bytes, std::uint32_t value, std::size_t width)
{
    std::array<unsigned char, 4> b{};
    store_le(b.data(), value, width);
    bytes.append(reinterpret_cast<const char*>(b.data()), width);  // NOLINT
}

}  // namespace

std::string float_wav(const std::vector<std::vector<double>>& input, std::int32_t rate_hz)
{
    constexpr std::uint32_t fmt_bytes = 18;
    constexpr std::uint32_t fact_bytes = 4;
    constexpr std::uint32_t bits = 8 * float_sample_bytes;
    const std::size_t channel_count = input.size();
    // The first channel sets the frame count, so every other must be at least as long: the sample
    // loop indexes them unchecked.
    const std::size_t frames = input.empty() ? 0 : input.front().size();
    const std::uint64_t samples = std::uint64_t{channel_count} * frames;
    // Checked in 64 bits before the sizes are narrowed: at the limit, 1073741811 samples make
    // 4294967244 payload bytes, which still fit 32 bits with the 50 header bytes added.
    if (samples > float_wav_max_samples) {
        return {};
    }
    const auto payload_bytes = static_cast<std::uint32_t>(samples * float_sample_bytes);
    const auto block_bytes = static_cast<std::uint32_t>(channel_count * float_sample_bytes);
    const auto rate = static_cast<std::uint32_t>(rate_hz);

    std::string bytes;
    bytes.reserve(float_wav_header_bytes + payload_bytes);
    bytes += "RIFF";
    append_le(bytes, static_cast<std::uint32_t>(float_wav_header_bytes - 8) + payload_bytes, 4);
    bytes += "WAVEfmt ";
    append_le(bytes, fmt_bytes, 4);
    append_le(bytes, wave_format_ieee_float, 2);
    append_le(bytes, static_cast<std::uint32_t>(channel_count), 2);
    append_le(bytes, rate, 4);
    // Bytes per second: stereo at 48000 Hz gives 48000 * 8 = 384000.
    append_le(bytes, rate * block_bytes, 4);
    append_le(bytes, block_bytes, 2);
    append_le(bytes, bits, 2);
    append_le(bytes, 0, 2);  // cbSize: no more format bytes follow
    bytes += "fact";
    append_le(bytes, fact_bytes, 4);
    append_le(bytes, static_cast<std::uint32_t>(frames), 4);
    bytes += "data";
    append_le(bytes, payload_bytes, 4);
    for (std::size_t f = 0; f < frames; ++f) {
        for (const std::vector<double>& channel : input) {
            // Not clamped: a sample beyond 1.0 keeps its value.
            const auto value = static_cast<float>(channel[f]);
            std::uint32_t pattern = 0;
            std::memcpy(&pattern, &value, sizeof pattern);
            append_le(bytes, pattern, float_sample_bytes);
        }
    }
    return bytes;
}

}  // namespace toneladder::measure
