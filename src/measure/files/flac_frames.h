// A FLAC stream's frames walked by their own checks (each header's CRC-8,
// each frame's CRC-16), apart from any decoder: whether the stream is
// whole, stops inside its last frame (a take cut short), or holds bytes no
// frame accounts for (damage).  It reads the stream's bytes once, in order,
// as they come, holding no more than a frame of them, so a file and a pipe
// get one answer from the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace toneladder::measure::reading {

class FlacFrames {
public:
    enum class Verdict { whole, cut, damaged, not_flac };

    // The stream's next bytes.
    void add(const char* bytes, std::size_t n);
    // What the stream was, once its last byte has been added.
    Verdict finish();
    // The samples (per channel) in the whole frames before the fault.
    std::uint64_t good_samples() const { return samples_; }

private:
    void add_byte(unsigned char b);
    bool read_metadata();
    void scan();
    // The most bytes a frame of this stream can take: its samples stored
    // verbatim with every header at its longest.
    std::size_t most_frame_bytes() const;

    enum class Phase { metadata, frames, broken, not_flac };
    Phase phase_ = Phase::metadata;
    std::vector<unsigned char> held_;  // the metadata, then the frame being walked
    std::size_t scanned_ = 0;          // bytes of held_ in crc_
    unsigned crc_ = 0;                 // CRC-16 of held_'s first scanned_ bytes
    std::uint64_t samples_ = 0;
    unsigned max_block_ = 0;
    unsigned channels_ = 0;
    unsigned bits_ = 0;
};

}  // namespace toneladder::measure::reading
