#include "measure/files/flac_frames.h"

#include <algorithm>
#include <array>
#include <optional>

namespace toneladder::measure::reading {

namespace {

// A frame header is at most 16 bytes: 4 fixed, a 7-byte coded number, 2 of
// block size, 2 of rate and the CRC-8.
constexpr std::size_t longest_header_bytes = 16;
// The shortest a frame can be: a 6-byte header, a constant subframe, the
// CRC-16.
constexpr std::size_t shortest_frame_bytes = 9;
// "fLaC" and the first metadata block's 4-byte header.
constexpr std::size_t marker_bytes = 4;
constexpr std::size_t block_header_bytes = 4;
// STREAMINFO's fields past its block sizes and frame sizes.
constexpr std::size_t streaminfo_bytes = 34;
// The most samples a FLAC block can hold, where the header gives none.
constexpr unsigned largest_block = 65535;

unsigned crc8(const unsigned char* p, std::size_t n)
{
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80U) != 0 ? ((crc << 1) ^ 0x07U) & 0xFFU : (crc << 1) & 0xFFU;
        }
    }
    return crc;
}

// FLAC's CRC-16 (polynomial 0x8005, MSB first), over one more byte: over a
// whole frame with its stored CRC it comes to 0.
unsigned crc16_add(unsigned crc, unsigned char b)
{
    crc ^= static_cast<unsigned>(b) << 8;
    for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000U) != 0 ? ((crc << 1) ^ 0x8005U) & 0xFFFFU : (crc << 1) & 0xFFFFU;
    }
    return crc;
}

// The samples of the frame whose header begins at p (n bytes there), or
// nothing where no valid header begins there.
std::optional<unsigned> header_samples(const unsigned char* p, std::size_t n)
{
    if (n < 6 || p[0] != 0xFF || (p[1] & 0xFEU) != 0xF8) {
        return std::nullopt;
    }
    const unsigned block_code = p[2] >> 4;
    const unsigned rate_code = p[2] & 0x0FU;
    const unsigned channel_code = p[3] >> 4;
    const unsigned size_code = (p[3] >> 1) & 0x07U;
    if (block_code == 0 || rate_code == 0x0F || channel_code > 10 || size_code == 3 ||
        (p[3] & 1U) != 0) {
        return std::nullopt;
    }
    std::size_t at = 4;
    // The frame or sample number, coded as UTF-8 codes a number.
    unsigned extra = 0;
    if ((p[at] & 0x80U) == 0) {
        extra = 0;
    } else if ((p[at] & 0xE0U) == 0xC0) {
        extra = 1;
    } else if ((p[at] & 0xF0U) == 0xE0) {
        extra = 2;
    } else if ((p[at] & 0xF8U) == 0xF0) {
        extra = 3;
    } else if ((p[at] & 0xFCU) == 0xF8) {
        extra = 4;
    } else if ((p[at] & 0xFEU) == 0xFC) {
        extra = 5;
    } else if (p[at] == 0xFE) {
        extra = 6;
    } else {
        return std::nullopt;
    }
    ++at;
    for (unsigned i = 0; i < extra; ++i, ++at) {
        if (at >= n || (p[at] & 0xC0U) != 0x80) {
            return std::nullopt;
        }
    }
    unsigned samples = 0;
    if (block_code == 1) {
        samples = 192;
    } else if (block_code <= 5) {
        samples = 576U << (block_code - 2);
    } else if (block_code == 6) {
        if (at >= n) {
            return std::nullopt;
        }
        samples = p[at++] + 1U;
    } else if (block_code == 7) {
        if (at + 1 >= n) {
            return std::nullopt;
        }
        samples = (static_cast<unsigned>(p[at]) << 8 | p[at + 1]) + 1U;
        at += 2;
    } else {
        samples = 256U << (block_code - 8);
    }
    at += rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
    if (at >= n || crc8(p, at) != p[at]) {
        return std::nullopt;
    }
    return samples;
}

// Whether some whole frame lies in [p, p + n) after its first byte.
bool holds_a_frame(const unsigned char* p, std::size_t n)
{
    for (std::size_t q = 1; q < n; ++q) {
        if (!header_samples(p + q, std::min(n - q, longest_header_bytes))) {
            continue;
        }
        unsigned crc = 0;
        for (std::size_t r = q; r < n; ++r) {
            crc = crc16_add(crc, p[r]);
            if (crc == 0 && r + 1 - q >= shortest_frame_bytes) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::size_t FlacFrames::most_frame_bytes() const
{
    const unsigned block = max_block_ > 0 ? max_block_ : largest_block;
    // A side channel takes a bit more than the others; each subframe's
    // header and wasted bits take a few bytes.
    constexpr std::size_t subframe_header_bytes = 8;
    constexpr std::size_t crc_bytes = 2;
    return longest_header_bytes + crc_bytes +
           channels_ * (subframe_header_bytes + (std::size_t{block} * (bits_ + 1) + 7) / 8);
}

bool FlacFrames::read_metadata()
{
    if (held_.size() < marker_bytes) {
        return false;
    }
    if (!std::equal(held_.begin(), held_.begin() + marker_bytes, "fLaC")) {
        phase_ = Phase::not_flac;
        return false;
    }
    std::size_t at = marker_bytes;
    for (;;) {
        if (held_.size() < at + block_header_bytes) {
            return false;
        }
        const bool last = (held_[at] & 0x80U) != 0;
        const unsigned type = held_[at] & 0x7FU;
        const std::size_t length =
            std::size_t{held_[at + 1]} << 16 | std::size_t{held_[at + 2]} << 8 | held_[at + 3];
        if (held_.size() < at + block_header_bytes + length) {
            return false;
        }
        if (type == 0 && length >= streaminfo_bytes) {
            const unsigned char* s = held_.data() + at + block_header_bytes;
            max_block_ = static_cast<unsigned>(s[2]) << 8 | s[3];
            channels_ = ((s[12] >> 1) & 0x07U) + 1;
            bits_ = ((s[12] & 1U) << 4 | s[13] >> 4) + 1;
        }
        at += block_header_bytes + length;
        if (last) {
            break;
        }
    }
    if (channels_ == 0) {
        phase_ = Phase::not_flac;
        return false;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
    phase_ = Phase::frames;
    return true;
}

// Walks the held frame on to where the next begins: a valid header just
// after bytes whose CRC-16 is 0.  A frame longer than any can be is damage.
void FlacFrames::scan()
{
    while (phase_ == Phase::frames && scanned_ + longest_header_bytes <= held_.size()) {
        if (scanned_ == 0 && !header_samples(held_.data(), longest_header_bytes)) {
            phase_ = Phase::broken;
            return;
        }
        if (scanned_ >= shortest_frame_bytes && crc_ == 0 &&
            header_samples(held_.data() + scanned_, longest_header_bytes)) {
            samples_ += *header_samples(held_.data(), longest_header_bytes);
            held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(scanned_));
            scanned_ = 0;
            continue;
        }
        if (scanned_ > most_frame_bytes()) {
            phase_ = Phase::broken;
            held_.clear();
            return;
        }
        crc_ = crc16_add(crc_, held_[scanned_++]);
    }
}

void FlacFrames::add(const char* bytes, std::size_t n)
{
    if (phase_ == Phase::broken || phase_ == Phase::not_flac) {
        return;
    }
    held_.insert(held_.end(), bytes, bytes + n);
    if (phase_ == Phase::metadata && !read_metadata()) {
        return;
    }
    scan();
}

FlacFrames::Verdict FlacFrames::finish()
{
    if (phase_ == Phase::not_flac || phase_ == Phase::metadata) {
        return Verdict::not_flac;
    }
    if (phase_ == Phase::broken) {
        return Verdict::damaged;
    }
    if (held_.empty()) {
        return Verdict::whole;
    }
    const std::optional<unsigned> last = header_samples(held_.data(), held_.size());
    if (!last) {
        return Verdict::damaged;
    }
    unsigned crc = crc_;
    for (std::size_t i = scanned_; i < held_.size(); ++i) {
        crc = crc16_add(crc, held_[i]);
    }
    if (crc == 0 && held_.size() >= shortest_frame_bytes) {
        samples_ += *last;
        return Verdict::whole;
    }
    // The stream stops inside its last frame, or a frame is damaged and
    // whole frames follow it.
    return holds_a_frame(held_.data(), held_.size()) ? Verdict::damaged : Verdict::cut;
}

}  // namespace toneladder::measure::reading
