// What the measuring command asks of the system to write its files whole and
// to keep its outputs off its inputs.  Descriptors and errors as in
// platform.h: an int, or -1 with errno set.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace toneladder::platform {

// Whether `path` names a regular file (through any symbolic links) or
// nothing yet, as opposed to a pipe, a device or a folder.
bool is_regular_or_absent(const char* path) noexcept;

// Whether an existing `path` may be written by this process; 0, or -1 with
// errno set as opening it for writing would.
int check_writable(const char* path) noexcept;

// Creates a new, empty file beside `target` (in its folder, under a hidden
// name of its own) and opens it for writing; its path goes to `created`.
// It takes the existing target's permissions and, where allowed, owner; a
// new target's are those a plain create gives.  The descriptor is never 0,
// 1 or 2; on failure nothing is created and `created` is empty.
int create_beside(const std::string& target, std::string& created);

// Opens `path` as it is, a pipe or device, for writing; never 0, 1 or 2.
int open_in_place(const char* path) noexcept;

// Writes up to `n` bytes; returns how many were taken, or -1.
long write_some_bytes(int fd, const void* bytes, std::size_t n) noexcept;

int close_descriptor(int fd) noexcept;

// Puts `from` in the place of `to` in one step: a reader sees the old file
// or the new, never neither or half.
int rename_over(const char* from, const char* to) noexcept;

int remove_file(const char* path) noexcept;

// Whether `a` leads to a regular file and `b` to the same one (device and
// inode).
bool same_regular_file(const char* a, const char* b) noexcept;

// Whether `path` leads to the regular file standard input reads.
bool is_standard_input(const char* path) noexcept;

// Whether reading `path` takes from the stream standard input reads (as
// /dev/stdin, /dev/fd/0 or the pipe's own name do): a pipe, a socket or a
// terminal there, which readers share, by device and inode.  A regular file
// on standard input is not such a stream: each name opens it anew.
bool joins_standard_input(const char* path) noexcept;

// Whether `path` leads to a named pipe or a character device (a terminal,
// /dev/null), which is written in place and named by no extension.
bool is_pipe_or_device(const char* path) noexcept;

// Whether `path` leads to the very file, pipe or device standard output
// writes to (device and inode), as /dev/stdout does.
bool leads_to_standard_output(const char* path) noexcept;

// A write past the file-size limit comes back as a failed write (EFBIG)
// rather than ending the process by a signal.
void report_oversized_writes_as_errors() noexcept;

// Runs `work` with the signals that would end the process (Ctrl-C,
// hang-up, termination, a broken pipe) held back, so that a half-written
// file beside its target is never left behind; they arrive once it returns.
void with_termination_held(const std::function<void()>& work);

}  // namespace toneladder::platform
