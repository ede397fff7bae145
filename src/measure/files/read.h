// Reading a file that went through the system under test, with libsndfile:
// any format it decodes, from a path or from standard input.
#pragma once

#include <cstddef>
#include <string>

#include "measure/failure.h"
#include "measure/files/audio.h"

namespace toneladder::measure {

// An hour at the file's own rate: far beyond any capture of the ladder, and
// a bound on the memory an endless or lying input can take.
constexpr double default_max_length_s = 3600;

// A stream (a pipe, a terminal: anything that cannot seek) is read into
// memory whole before it is decoded, and holds at most this many bytes for
// each second of the limit (as many as 48 kHz stereo of 32-bit samples), and
// the header allowance more.
constexpr double stream_bytes_per_limit_s = 384000;
constexpr double stream_header_allowance_bytes = 1 << 20;

// Why `text` is no length to decode at most, or "" when it is one: a number
// of seconds above zero.
std::string max_length_problem(const std::string& text);

// The path's audio, every channel deinterleaved, full scale 1.0.  "-" reads
// standard input.  A stream is read whole into memory first, so that every
// format decodes from it as from a file, and libsndfile's decoders never see
// a pipe (its MP3 decoder reads before its buffer on one).
//
// At most `max_length_s` seconds at the file's rate are decoded, and no more
// memory taken for them; a longer input, or a stream of more bytes than the
// limit allows, is unreadable "longer than the 3600 s limit (--max-length
// raises it)": a file whose header says so before anything is decoded.
// Throws a Failure (Status::unreadable, the path its subject) for any input
// that cannot be read or decoded.
//
// A regular file short enough to be decoded whole, in a format that seeks
// to the sample, is decoded in stretches side by side, by at most
// `max_decoders` decoders on threads of their own: the same samples.
Audio read_audio(const std::string& path, double max_length_s = default_max_length_s,
                 unsigned max_decoders = 1);

// The same, of a file handed over whole as its `n` bytes (a browser's
// chosen file), named `name` in its failures.
Audio read_audio_bytes(const std::string& name, const char* bytes, std::size_t n,
                       double max_length_s = default_max_length_s);

}  // namespace toneladder::measure
