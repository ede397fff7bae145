// What the tool tells its user.  The messages are a courtesy: one that
// cannot be written is dropped and never changes the run's status, which
// speaks for the file alone.
#pragma once

#include <cstdio>

namespace toneladder {

void say(std::FILE* stream, const char* text) noexcept;

// "Opening PATH for generation", with control characters in the path
// shown escaped as in say_failure's line.
void say_opening(std::FILE* stream, const char* path) noexcept;

// The one line on standard error for a failure: `toneladder: STEP: PATH:
// REASON`.  Control characters in the path are shown escaped (\n, \t,
// \033, ...), so that the line stays one line and reaches the terminal as
// text.
void say_failure(const char* step, const char* path, int err) noexcept;

}  // namespace toneladder
