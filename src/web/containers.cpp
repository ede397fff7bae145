#include "web/containers.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace toneladder::web {

namespace {

// MPEG audio's frame sync begins with eight bits set (MP3's frames and ADTS's).
constexpr unsigned frame_sync_first = 0xFFU;
// ADTS: twelve bits of sync and a layer of 0, where MP3's is not.
constexpr unsigned adts_mask = 0xF6U;
constexpr unsigned adts_sync = 0xF0U;

unsigned byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

std::uint64_t big_endian(std::string_view bytes, std::size_t at, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        constexpr unsigned byte_bits = 8;
        v = (v << byte_bits) | byte_at(bytes, at + i);
    }
    return v;
}

bool adts(std::string_view bytes)
{
    return bytes.size() >= 3 && byte_at(bytes, 0) == frame_sync_first &&
           (byte_at(bytes, 1) & adts_mask) == adts_sync;
}

// An MP4 (ISO base media) file begins with its file type box.
bool mp4(std::string_view bytes) { return bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp"; }

// ADTS's sampling frequency index, the third byte's bits 5 to 2.
std::optional<double> adts_rate_hz(std::string_view bytes)
{
    constexpr std::array<double, 13> rates_hz = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                 22050, 16000, 12000, 11025, 8000,  7350};
    constexpr unsigned index_shift = 2;
    constexpr unsigned index_mask = 0x0FU;
    const unsigned index = (byte_at(bytes, 2) >> index_shift) & index_mask;
    if (index >= rates_hz.size()) {
        return std::nullopt;
    }
    return rates_hz[index];
}

// The boxes on the way from the file to its sample descriptions.
bool leads_to_samples(std::string_view type)
{
    for (const char* name : {"moov", "trak", "mdia", "minf", "stbl"}) {
        if (type == name) {
            return true;
        }
    }
    return false;
}

constexpr std::size_t box_header_bytes = 8;
constexpr std::size_t large_size_bytes = 8;
// stsd's version and flags, then its count of entries.
constexpr std::size_t sample_descriptions_header_bytes = 8;
// An audio sample entry's rate, 16.16 fixed point, after its reserved
// bytes, data reference, version, revision, vendor, channels, sample size,
// compression id and packet size.
constexpr std::size_t entry_rate_offset = 24;
constexpr std::size_t rate_bytes = 2;  // the whole part of the 16.16
// moov/trak/mdia/minf/stbl/stsd, and a little room.
constexpr int most_depth = 8;

// The rate of the first mp4a sample entry among the boxes of `bytes`.
std::optional<double> mp4_rate_hz(std::string_view bytes, int depth)
{
    std::size_t at = 0;
    while (depth < most_depth && bytes.size() - at >= box_header_bytes) {
        std::uint64_t size = big_endian(bytes, at, 4);
        const std::string_view type = bytes.substr(at + 4, 4);
        std::size_t header = box_header_bytes;
        if (size == 1 && bytes.size() - at >= box_header_bytes + large_size_bytes) {
            size = big_endian(bytes, at + box_header_bytes, large_size_bytes);
            header += large_size_bytes;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) {
            return std::nullopt;
        }
        const std::string_view body = bytes.substr(at + header, size - header);
        std::optional<double> rate;
        if (leads_to_samples(type)) {
            rate = mp4_rate_hz(body, depth + 1);
        } else if (type == "stsd" && body.size() >= sample_descriptions_header_bytes) {
            rate = mp4_rate_hz(body.substr(sample_descriptions_header_bytes), depth + 1);
        } else if (type == "mp4a" && body.size() >= entry_rate_offset + rate_bytes) {
            const auto rate_hz = big_endian(body, entry_rate_offset, rate_bytes);
            rate = rate_hz > 0 ? std::optional<double>(static_cast<double>(rate_hz)) : std::nullopt;
        }
        if (rate) {
            return rate;
        }
        at += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

}  // namespace

bool browser_only(std::string_view bytes) { return adts(bytes) || mp4(bytes); }

std::optional<double> stated_rate_hz(std::string_view bytes)
{
    if (adts(bytes)) {
        return adts_rate_hz(bytes);
    }
    if (mp4(bytes)) {
        return mp4_rate_hz(bytes, 0);
    }
    return std::nullopt;
}

}  // namespace toneladder::web
