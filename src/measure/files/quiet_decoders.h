// The decoders under libsndfile that print their own diagnostics on
// standard error (mpg123: "Note: Illegal Audio-MPEG-Header ...", nine lines
// for one damaged MP3) are told to keep quiet: the command reports a file in
// one line of its own, and what went wrong still comes back through
// libsndfile as an error.
#pragma once

namespace toneladder::measure {

// Called before a file is read, so that the part that silences them is
// linked wherever reading is; it does nothing itself.
void keep_decoders_quiet() noexcept;

}  // namespace toneladder::measure
