// What the generator asks of the system it runs on.  Each system has its own
// whole file (platform_posix.cpp, platform_windows.cpp), chosen by the build,
// so the run and the stream read the same everywhere.  Descriptors are the C
// runtime's: an int, or -1 with errno set.
#pragma once

#include <cstddef>
#include <cstdio>

namespace toneladder::platform {

// Keeps descriptors 0, 1 and 2 taken where the system lets it, so that
// nothing opened later lands on a closed standard stream.
void keep_standard_streams_open() noexcept;

// Whether `path` reaches standard output through its descriptor (as
// /dev/stdout does) while standard output was closed when the program
// started: the name then leads only to the stand-in that keeps the
// descriptor taken, and a file written there would be lost.
bool names_closed_standard_output(const char* path) noexcept;

// A write to a reader that has gone, or past the file-size limit, must come
// back as a failed write, not end the process by a signal.
void report_write_signals_as_errors() noexcept;

// The output path as UTF-8, whatever the system's own encoding of argv.
const char* path_argument(char** argv) noexcept;

// Whether `path` names the very file, pipe or device that standard output
// already writes to.
bool is_standard_output(const char* path) noexcept;

bool is_terminal(std::FILE* stream) noexcept;

// Clears the terminal on standard output and sends the cursor home, where
// the terminal can do so.
void clear_screen() noexcept;

// Writes `text` to `stream` at once, so that it stands on the screen while
// the file is written and keeps its order with the other stream.  What
// cannot be written is dropped.
void show(std::FILE* stream, const char* text) noexcept;

// Creates or truncates `path` for writing, keeping an existing file's
// attributes.  The descriptor is never 0, 1 or 2.
int open_for_writing(const char* path) noexcept;

// Writes up to `n` bytes; returns how many were taken, or -1.
long write_some(int fd, const unsigned char* bytes, std::size_t n) noexcept;

int close_file(int fd) noexcept;

}  // namespace toneladder::platform
