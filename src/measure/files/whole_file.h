// The files the command writes for its user (the picture, the saved
// recording) are never seen half written.  A regular file, or a path that
// names nothing yet, is written to a temporary beside it and renamed over it
// once whole and closed, so that any failure (a full disk, the file-size
// limit, a folder that cannot be written) leaves what was there before, and
// no temporary.  A pipe or a device has no "beside": it is written in place,
// every write checked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "measure/failure.h"

namespace toneladder::measure {

// Why a write failed, in the system's words; nothing when it did not.
using WriteReason = std::optional<std::string>;

// Fills the file open on the descriptor; returns why it could not.
using FileContent = std::function<WriteReason(int fd)>;

// A file that could not be written is a failure of the step `as`, the path
// its subject.
std::optional<Failure> write_whole_file(const std::string& path, const FileContent& content,
                                        const Step& as);

// Every byte of `bytes` to the descriptor, or why not.
WriteReason write_bytes(int fd, std::string_view bytes);

// Why `path` could not take a file, found before the work that fills it:
// a temporary is made beside it and removed again, or a pipe or device is
// opened and closed.  Leaves the folder as it was.
std::optional<Failure> cannot_write(const std::string& path, const Step& as);

}  // namespace toneladder::measure
