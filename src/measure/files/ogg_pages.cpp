#include "measure/files/ogg_pages.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace toneladder::measure::reading {

namespace {

// A page header: "OggS", version, flags, granule position (8), serial
// number (4), page number (4), CRC-32 (4), segment count; then the segment
// table, a length byte for each segment of the body.
constexpr std::size_t header_bytes = 27;
constexpr std::size_t version_at = 4;
constexpr std::size_t flags_at = 5;
constexpr std::size_t granule_at = 6;
constexpr std::size_t serial_at = 14;
constexpr std::size_t sequence_at = 18;
constexpr std::size_t crc_at = 22;
constexpr std::size_t crc_bytes = 4;
constexpr std::size_t segments_at = 26;
constexpr unsigned first_page_flag = 0x02;
// A page whose granule position is -1 ends no packet: it gives no time.
constexpr std::int64_t no_granule = -1;
// Vorbis's identification header: 0x01, "vorbis", version (4), channels
// (1), rate (4).  Opus's: "OpusHead", version (1), channels (1), pre-skip
// (2); Opus always decodes at 48 kHz.
constexpr std::size_t vorbis_rate_at = 12;
constexpr std::size_t opus_pre_skip_at = 10;
constexpr std::uint32_t opus_rate_hz = 48000;

constexpr std::array<std::uint32_t, 256> crc_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
        }
        table[i] = r;
    }
    return table;
}

// Ogg's CRC-32 (polynomial 0x04C11DB7, MSB first, from 0, no final
// inversion) of a page, its own CRC field read as zeros.
std::uint32_t page_crc(const unsigned char* p, std::size_t n)
{
    static constexpr std::array<std::uint32_t, 256> table = crc_table();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = i >= crc_at && i < crc_at + crc_bytes ? 0 : p[i];
        crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFFU];
    }
    return crc;
}

std::uint64_t little_endian(const unsigned char* p, std::size_t n)
{
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) {
        v = v << 8 | p[i];
    }
    return v;
}

}  // namespace

OggPages::Page OggPages::page_at(std::size_t from) const
{
    const unsigned char* p = held_.data() + from;
    const std::size_t held = held_.size() - from;
    const std::size_t n = std::min(held, header_bytes);
    if (std::memcmp(p, "OggS", std::min<std::size_t>(n, 4)) != 0 ||
        (n > version_at && p[version_at] != 0)) {
        return {Page::Kind::none, 0};
    }
    if (held < header_bytes || held < header_bytes + p[segments_at]) {
        return {Page::Kind::partial, 0};
    }
    std::size_t length = header_bytes + p[segments_at];
    for (std::size_t s = header_bytes; s < header_bytes + p[segments_at]; ++s) {
        length += p[s];
    }
    if (held < length) {
        return {Page::Kind::partial, length};
    }
    const bool checks = page_crc(p, length) == little_endian(p + crc_at, crc_bytes);
    return {checks ? Page::Kind::good : Page::Kind::bad, length};
}

bool OggPages::holds_a_page() const
{
    for (std::size_t from = 1; from < held_.size(); ++from) {
        if (held_[from] == 'O' && page_at(from).kind == Page::Kind::good) {
            return true;
        }
    }
    return false;
}

void OggPages::fault()
{
    fault_byte_ = taken_;
    phase_ = Phase::past_fault;
}

// A page that checks: a new logical stream's first page tells its codec;
// any other must follow its stream's last.
void OggPages::take_page(std::size_t length)
{
    const unsigned char* p = held_.data();
    const auto serial = static_cast<std::uint32_t>(little_endian(p + serial_at, 4));
    const auto sequence = static_cast<std::uint32_t>(little_endian(p + sequence_at, 4));
    const auto granule = static_cast<std::int64_t>(little_endian(p + granule_at, 8));
    const auto known = streams_.find(serial);
    if (known == streams_.end() ? (p[flags_at] & first_page_flag) == 0
                                : sequence != known->second.next_sequence) {
        fault();
        return;
    }
    Logical& stream = streams_[serial];
    if (known == streams_.end()) {
        const unsigned char* body = p + header_bytes + p[segments_at];
        const std::size_t body_bytes = length - (header_bytes + p[segments_at]);
        if (body_bytes >= vorbis_rate_at + 4 && std::memcmp(body, "\x01vorbis", 7) == 0) {
            stream.rate_hz = static_cast<std::uint32_t>(little_endian(body + vorbis_rate_at, 4));
        } else if (body_bytes >= opus_pre_skip_at + 2 && std::memcmp(body, "OpusHead", 8) == 0) {
            stream.rate_hz = opus_rate_hz;
            stream.pre_skip = little_endian(body + opus_pre_skip_at, 2);
        }
    }
    stream.next_sequence = sequence + 1;
    if (granule != no_granule) {
        stream.granule = granule;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(length));
    taken_ += length;
}

// Walks the held bytes page by page while they check.  A whole page that
// does not check is damage wherever it lies: a take cut short stops inside
// a page, it does not change one.  Bytes that begin no page are damage
// where a page that checks follows them.
void OggPages::walk()
{
    while (phase_ == Phase::start || phase_ == Phase::pages) {
        if (held_.empty()) {
            return;
        }
        const Page page = page_at(0);
        switch (page.kind) {
        case Page::Kind::partial:
            return;
        case Page::Kind::none:
            if (phase_ == Phase::start) {
                phase_ = Phase::not_ogg;
                held_.clear();
                return;
            }
            fault();
            return;
        case Page::Kind::bad:
            fault();
            phase_ = Phase::damaged;
            held_.clear();
            return;
        case Page::Kind::good:
            phase_ = Phase::pages;
            take_page(page.length);
            break;
        }
    }
}

// Past bytes that begin no page (or a page missing from its stream),
// whether a page that checks follows: damage then, where a stream that has
// none after them stops inside what was its last page.
void OggPages::look_past_fault()
{
    while (phase_ == Phase::past_fault && !held_.empty()) {
        const Page page = page_at(0);
        if (page.kind == Page::Kind::partial) {
            return;
        }
        if (page.kind == Page::Kind::good) {
            phase_ = Phase::damaged;
            held_.clear();
            return;
        }
        // On to the next capture pattern past this byte.
        const auto next = std::find(held_.begin() + 1, held_.end(), 'O');
        held_.erase(held_.begin(), next);
    }
}

void OggPages::add(const char* bytes, std::size_t n)
{
    if (phase_ == Phase::damaged || phase_ == Phase::not_ogg) {
        return;
    }
    held_.insert(held_.end(), bytes, bytes + n);
    walk();
    look_past_fault();
}

OggPages::Verdict OggPages::finish()
{
    switch (phase_) {
    case Phase::start:
    case Phase::not_ogg:
        return Verdict::not_ogg;
    case Phase::damaged:
        return Verdict::damaged;
    case Phase::past_fault:
        return Verdict::cut;
    case Phase::pages:
        break;
    }
    if (held_.empty()) {
        return Verdict::whole;
    }
    // The stream stops inside its last page, or a page's header is
    // damaged so that it claims pages that check after it.
    if (holds_a_page()) {
        fault();
        phase_ = Phase::damaged;
        return Verdict::damaged;
    }
    return Verdict::cut;
}

std::optional<double> OggPages::good_s() const
{
    std::optional<double> reached;
    for (const auto& [serial, stream] : streams_) {
        if (stream.rate_hz == 0) {
            continue;
        }
        const double samples = stream.granule < 0
                                   ? 0.0
                                   : std::max(0.0, static_cast<double>(stream.granule) -
                                                       static_cast<double>(stream.pre_skip));
        reached = std::max(reached.value_or(0.0), samples / stream.rate_hz);
    }
    return reached;
}

}  // namespace toneladder::measure::reading
