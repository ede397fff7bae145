// Reading a file that went through the system under test, with libsndfile:
// any format it decodes, from a path or from standard input.
#pragma once

#include <stdexcept>
#include <string>

#include "audio.h"

namespace toneladder::measure {

// Why a file could not be read or decoded, in words fit for
// `toneladder-measure: <path>: <reason>`.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The path's audio, every channel deinterleaved, full scale 1.0.  "-" reads
// standard input, which libsndfile can decode only from formats it reads
// front to back (WAV, AU, raw-headered CAF...), not from those it must seek in.
// Throws ReadError.
//
// `reuse`, an earlier file's audio, lends its buffers: a run over many
// files then touches fresh memory only where a file is longer than the
// ones before, and the first touch of memory is a good part of a decode.
Audio read_audio(const std::string& path, Audio reuse = {});

}  // namespace toneladder::measure
