// A stream's own checks, walked over its bytes as they come: a FLAC's
// frames and an Ogg's pages, one rule for both (each walker lets go of a
// stream not of its format at its first bytes).
#pragma once

#include <cstddef>

#include "measure/files/flac_frames.h"
#include "measure/files/ogg_pages.h"

namespace toneladder::measure::reading {

struct OwnChecks {
    FlacFrames flac;
    OggPages ogg;

    void add(const char* bytes, std::size_t n)
    {
        flac.add(bytes, n);
        ogg.add(bytes, n);
    }
};

}  // namespace toneladder::measure::reading
