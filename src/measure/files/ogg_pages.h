// An Ogg stream's pages walked by their own checks (the capture pattern,
// each page's CRC-32, each logical stream's page numbers), apart from any
// decoder: whether the stream is whole, stops inside its last page (a take
// cut short), or holds a page that does not check, bytes no page accounts
// for, or a page missing from a logical stream, with a whole page after it
// (damage).  It reads the stream's bytes once, in order, as they come,
// holding no more than a page of them, so a file and a pipe get one answer
// from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace toneladder::measure::reading {

class OggPages {
public:
    enum class Verdict { whole, cut, damaged, not_ogg };

    // The stream's next bytes.
    void add(const char* bytes, std::size_t n);
    // What the stream was, once its last byte has been added.
    Verdict finish();
    // The time the whole pages before the fault reach, in seconds, where a
    // Vorbis or Opus stream's headers give its rate; nothing otherwise.
    std::optional<double> good_s() const;
    // Where the fault lies, in bytes from the stream's start.
    std::uint64_t fault_byte() const { return fault_byte_; }

private:
    // A logical stream: its rate and the samples its codec skips at its
    // start, where its first page tells them, and its page numbers so far.
    struct Logical {
        std::uint32_t next_sequence = 0;
        std::uint32_t rate_hz = 0;  // 0 where the codec is not known
        std::uint64_t pre_skip = 0;
        std::int64_t granule = -1;  // of its last whole page ending a packet
    };

    void walk();
    void look_past_fault();
    // Whether a page that checks begins in held_ after its first byte.
    bool holds_a_page() const;
    // What begins at held_[from]: no page; the start of one, its length
    // not yet held; a whole page that does not check; or one that does.
    struct Page {
        enum class Kind { none, partial, bad, good };
        Kind kind;
        std::size_t length;
    };
    Page page_at(std::size_t from) const;
    void take_page(std::size_t length);
    void fault();

    enum class Phase { start, pages, past_fault, damaged, not_ogg };
    Phase phase_ = Phase::start;
    std::vector<unsigned char> held_;  // the page being walked
    std::uint64_t taken_ = 0;          // bytes before held_
    std::uint64_t fault_byte_ = 0;
    std::map<std::uint32_t, Logical> streams_;  // by serial number
};

}  // namespace toneladder::measure::reading
