/*
 * Puts content into a file so that a regular target changes only by a final rename, while other
 * targets are written directly. write_whole chooses between the two ways, and check_can_write
 * makes the same choice for a trial that leaves the target alone. Inner steps return a reason or
 * nothing, and failure_of turns a reason into the caller's Failure.
 */
#include "measure/files/whole_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/files.h"

namespace toneladder::measure {

namespace {

// An `err` of 0 becomes EIO, so that a failure is not described with the text for success.
std::string reason(int err) { return std::strerror(err != 0 ? err : EIO); }

// The file a path leads to, so that replacing it keeps a symbolic link to
// it a link.
std::string resolved(const std::string& path)
{
    // canonical fails for a path that does not exist yet; the path is then used as given.
    std::error_code failed;
    const std::filesystem::path target = std::filesystem::canonical(path, failed);
    return failed ? path : target.string();
}

// A temporary beside its target, removed unless it took the target's place.
class Temporary {
public:
    explicit Temporary(const std::string& target) : target_(target)
    {
        fd_ = platform::create_beside(target, path_);
    }
    ~Temporary()
    {
        if (fd_ >= 0) {
            platform::close_descriptor(fd_);
        }
        if (!renamed_ && !path_.empty()) {
            platform::remove_file(path_.c_str());
        }
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return fd_; }

    WriteReason close()
    {
        const int open_fd = fd_;
        // Cleared before closing, so that the destructor does not close the same number again,
        // even when this close fails.
        fd_ = -1;
        return platform::close_descriptor(open_fd) == 0 ? WriteReason{} : reason(errno);
    }

    WriteReason rename_over_target()
    {
        if (platform::rename_over(path_.c_str(), target_.c_str()) != 0) {
            return reason(errno);
        }
        renamed_ = true;
        return std::nullopt;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool renamed_ = false;
};

// A file the user may not write is not replaced behind its back.
WriteReason refused_replacing(const std::string& target)
{
    // On POSIX a rename needs write access to the folder, not to the file it replaces, so a
    // read-only file has to be caught here. ENOENT passes because a new file is allowed.
    if (platform::check_writable(target.c_str()) != 0 && errno != ENOENT) {
        return reason(errno);
    }
    return std::nullopt;
}

WriteReason replace(const std::string& target, const FileContent& content)
{
    Temporary temporary(target);
    if (temporary.fd() < 0) {
        // The text is made before the destructor of `temporary` runs, whose calls could change
        // errno.
        return reason(errno);
    }
    if (WriteReason failed = content(temporary.fd())) {
        return failed;
    }
    // Closing can report a write error that came late, so it must succeed before the rename;
    // returning early removes the temporary.
    if (WriteReason failed = temporary.close()) {
        return failed;
    }
    return temporary.rename_over_target();
}

WriteReason write_in_place(const std::string& path, const FileContent& content)
{
    const int fd = platform::open_in_place(path.c_str());
    if (fd < 0) {
        return reason(errno);
    }
    WriteReason failed = content(fd);
    // The descriptor is closed even if `content` failed, and the earlier reason is kept.
    if (platform::close_descriptor(fd) != 0 && !failed) {
        failed = reason(errno);
    }
    return failed;
}

WriteReason write_whole(const std::string& path, const FileContent& content)
{
    if (!platform::is_regular_or_absent(path.c_str())) {
        return write_in_place(path, content);
    }
    const std::string target = resolved(path);
    if (WriteReason refused = refused_replacing(target)) {
        return refused;
    }
    WriteReason failed;
    // The temporary's whole life, from creation to rename or removal, lies inside this call.
    platform::with_termination_held([&] { failed = replace(target, content); });
    return failed;
}

// A pipe is not opened to be checked: its reader would see the end of it.
WriteReason check_can_write(const std::string& path)
{
    if (!platform::is_regular_or_absent(path.c_str())) {
        return platform::check_writable(path.c_str()) == 0 ? WriteReason{} : reason(errno);
    }
    const std::string target = resolved(path);
    if (WriteReason refused = refused_replacing(target)) {
        return refused;
    }
    WriteReason failed;
    platform::with_termination_held([&] {
        // Never renamed, so its destructor removes it before the lambda ends. The real write can
        // still fail later, for example on a full disk.
        const Temporary trial(target);
        if (trial.fd() < 0) {
            failed = reason(errno);
        }
    });
    return failed;
}

std::optional<Failure> failure_of(const std::string& path, WriteReason why, const Step& as)
{
    if (!why) {
        return std::nullopt;
    }
    return failure_in(as, path, std::move(*why));
}

}  // namespace

std::optional<Failure> write_whole_file(const std::string& path, const FileContent& content,
                                        const Step& as)
{
    return failure_of(path, write_whole(path, content), as);
}

WriteReason write_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const long taken = platform::write_some_bytes(fd, bytes.data(), bytes.size());
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        // A write may take only part: of 10 bytes, 4 taken leave 6 for the next round. Taking none
        // counts as EIO, since retrying could loop forever and errno is not set then.
        if (taken <= 0) {
            return reason(taken < 0 ? errno : EIO);
        }
        bytes.remove_prefix(static_cast<std::size_t>(taken));
    }
    return std::nullopt;
}

std::optional<Failure> cannot_write(const std::string& path, const Step& as)
{
    return failure_of(path, check_can_write(path), as);
}

}  // namespace toneladder::measure
