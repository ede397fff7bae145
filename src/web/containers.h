// What the page learns of a compressed file from its first bytes, before
// the browser decodes it: whether only the browser reads it, and the
// sample rate its container states.
#pragma once

#include <optional>
#include <string_view>

namespace toneladder::web {

// Whether bytes are of a format that libsndfile does not read even with
// its codecs, which only the browser decodes: AAC, raw (ADTS) or in MP4.
bool browser_only(std::string_view bytes);

// The sample rate an AAC file states: an MP4's audio sample entry, or an
// ADTS frame's header; nothing for any other file, or one that states none.
std::optional<double> stated_rate_hz(std::string_view bytes);

}  // namespace toneladder::web
