#include "measure/files/whole_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files.h"

namespace toneladder::measure {

namespace {

std::string reason(int err) { return std::strerror(err != 0 ? err : EIO); }

// The file a path leads to, so that replacing it keeps a symbolic link to
// it a link.
std::string resolved(const std::string& path)
{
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

    WriteFailure close()
    {
        const int open_fd = fd_;
        fd_ = -1;
        return platform::close_descriptor(open_fd) == 0 ? WriteFailure{} : reason(errno);
    }

    WriteFailure rename_over_target()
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
WriteFailure refused_replacing(const std::string& target)
{
    if (platform::check_writable(target.c_str()) != 0 && errno != ENOENT) {
        return reason(errno);
    }
    return std::nullopt;
}

WriteFailure replace(const std::string& target, const FileContent& content)
{
    Temporary temporary(target);
    if (temporary.fd() < 0) {
        return reason(errno);
    }
    if (WriteFailure failed = content(temporary.fd())) {
        return failed;
    }
    if (WriteFailure failed = temporary.close()) {
        return failed;
    }
    return temporary.rename_over_target();
}

WriteFailure write_in_place(const std::string& path, const FileContent& content)
{
    const int fd = platform::open_in_place(path.c_str());
    if (fd < 0) {
        return reason(errno);
    }
    WriteFailure failed = content(fd);
    if (platform::close_descriptor(fd) != 0 && !failed) {
        failed = reason(errno);
    }
    return failed;
}

}  // namespace

WriteFailure write_whole_file(const std::string& path, const FileContent& content)
{
    if (!platform::is_regular_or_absent(path.c_str())) {
        return write_in_place(path, content);
    }
    const std::string target = resolved(path);
    if (WriteFailure refused = refused_replacing(target)) {
        return refused;
    }
    WriteFailure failed;
    platform::with_termination_held([&] { failed = replace(target, content); });
    return failed;
}

WriteFailure write_bytes(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const long taken = platform::write_some_bytes(fd, bytes.data(), bytes.size());
        if (taken < 0 && errno == EINTR) {
            continue;
        }
        if (taken <= 0) {
            return reason(taken < 0 ? errno : EIO);
        }
        bytes.remove_prefix(static_cast<std::size_t>(taken));
    }
    return std::nullopt;
}

// A pipe is not opened to be checked: its reader would see the end of it.
WriteFailure cannot_write(const std::string& path)
{
    if (!platform::is_regular_or_absent(path.c_str())) {
        return platform::check_writable(path.c_str()) == 0 ? WriteFailure{} : reason(errno);
    }
    const std::string target = resolved(path);
    if (WriteFailure refused = refused_replacing(target)) {
        return refused;
    }
    WriteFailure failed;
    platform::with_termination_held([&] {
        const Temporary trial(target);
        if (trial.fd() < 0) {
            failed = reason(errno);
        }
    });
    return failed;
}

}  // namespace toneladder::measure
