// What libsndfile says of a file it cannot read, in the command's own words:
// its labels ("Internal error : SF_INFO struct incomplete") say what went
// wrong inside the library, not what is wrong with the file.
#pragma once

#include <cstddef>
#include <string>

namespace toneladder::measure {

// The most of the log of a refused file's header that is read back: as much
// as libsndfile keeps of it.
constexpr int header_log_bytes = 2048;

// Why a file cannot be opened, from libsndfile's message (without its
// label and full stop) and the log it wrote of the header, which may be
// empty.
std::string refusal_in_own_words(const std::string& library_text, const std::string& header_log);

// Why a WAV file holding `chunks` data chunks, more than one, is refused.
std::string data_chunks_fault(std::size_t chunks);

// Why a decode that had begun stopped, `at_s` seconds in, from libsndfile's
// message; `container` is its name of the format ("FLAC", "MPEG", ...).
std::string damage_in_own_words(const std::string& library_text, const std::string& container,
                                double at_s);

// Whether libsndfile's message means that the decoder lost its way in the
// stream, which is what the end of a stream cut within a frame gives too.
bool lost_its_place(const std::string& library_text);

}  // namespace toneladder::measure
