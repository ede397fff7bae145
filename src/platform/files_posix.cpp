// The measuring command's file calls on POSIX systems.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>

#include "platform/files.h"

namespace toneladder::platform {

namespace {

constexpr int first_free_fd = 3;        // above standard input, output and error
constexpr mode_t new_file_mode = 0666;  // less the umask, as any program creates files
constexpr mode_t permission_bits = 07777;
constexpr int temporary_attempts = 100;
// Of the target's name in the temporary's: a long name leaves room for the
// rest within the system's limit on a name.
constexpr std::size_t temporary_name_bytes = 64;

// Moves a descriptor that landed on a closed standard stream above it, so
// that the command's own messages never go into the file.
int above_standard_streams(int fd) noexcept
{
    if (fd < 0 || fd >= first_free_fd) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, first_free_fd);
    const int err = errno;
    close(fd);  // nothing was written through it: nothing to lose
    errno = err;
    return moved;
}

bool stat_of(const char* path, struct stat& st) noexcept { return stat(path, &st) == 0; }

// Holds the mask for the lifetime of the guard, whatever `work` throws.
class MaskGuard {
public:
    explicit MaskGuard(const sigset_t& held) noexcept
    {
        pthread_sigmask(SIG_BLOCK, &held, &previous_);
    }
    ~MaskGuard() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    MaskGuard(const MaskGuard&) = delete;
    MaskGuard& operator=(const MaskGuard&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

bool is_regular_or_absent(const char* path) noexcept
{
    struct stat st {};
    if (stat_of(path, st)) {
        return S_ISREG(st.st_mode);
    }
    // A dangling symbolic link is not nothing: it is written through.
    struct stat link {};
    return errno == ENOENT && lstat(path, &link) != 0;
}

int check_writable(const char* path) noexcept
{
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS);
}

int create_beside(const std::string& target, std::string& created)
{
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = target.substr(slash == std::string::npos ? 0 : slash + 1);
    struct stat old {};
    const bool replacing = stat_of(target.c_str(), old);
    created.clear();
    for (int attempt = 0; attempt < temporary_attempts; ++attempt) {
        const std::string path = folder + "." + name.substr(0, temporary_name_bytes) + "." +
                                 std::to_string(getpid()) + "-" + std::to_string(attempt);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
        if (fd < 0 && errno == EEXIST) {
            continue;
        }
        if (fd < 0) {
            return -1;
        }
        fd = above_standard_streams(fd);
        if (fd >= 0 && replacing) {
            // Another owner's file stays theirs where the system lets it.
            if (old.st_uid != geteuid() || old.st_gid != getegid()) {
                [[maybe_unused]] const int ignored = fchown(fd, old.st_uid, old.st_gid);
            }
            if (fchmod(fd, old.st_mode & permission_bits) != 0) {
                const int err = errno;
                close(fd);
                fd = -1;
                errno = err;
            }
        }
        if (fd < 0) {
            const int err = errno;
            unlink(path.c_str());
            errno = err;
            return -1;
        }
        created = path;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int open_in_place(const char* path) noexcept
{
    return above_standard_streams(
        open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, new_file_mode));
}

long write_some_bytes(int fd, const void* bytes, std::size_t n) noexcept
{
    return static_cast<long>(write(fd, bytes, n));
}

int close_descriptor(int fd) noexcept { return close(fd); }

int rename_over(const char* from, const char* to) noexcept { return rename(from, to); }

int remove_file(const char* path) noexcept { return unlink(path); }

bool same_regular_file(const char* a, const char* b) noexcept
{
    struct stat sa {};
    struct stat sb {};
    return stat_of(a, sa) && S_ISREG(sa.st_mode) && stat_of(b, sb) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool is_standard_input(const char* path) noexcept
{
    struct stat named {};
    struct stat in {};
    return stat_of(path, named) && S_ISREG(named.st_mode) && fstat(STDIN_FILENO, &in) == 0 &&
           named.st_dev == in.st_dev && named.st_ino == in.st_ino;
}

bool joins_standard_input(const char* path) noexcept
{
    struct stat named {};
    struct stat in {};
    if (!stat_of(path, named) || fstat(STDIN_FILENO, &in) != 0 || named.st_dev != in.st_dev ||
        named.st_ino != in.st_ino) {
        return false;
    }
    // A device other than a terminal (/dev/null, /dev/zero) gives each
    // opener its own reads.
    return S_ISFIFO(in.st_mode) || S_ISSOCK(in.st_mode) ||
           (S_ISCHR(in.st_mode) && isatty(STDIN_FILENO) == 1);
}

bool is_pipe_or_device(const char* path) noexcept
{
    struct stat st {};
    return stat_of(path, st) && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

bool leads_to_standard_output(const char* path) noexcept
{
    struct stat named {};
    struct stat out {};
    return stat_of(path, named) && fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

void report_oversized_writes_as_errors() noexcept { std::signal(SIGXFSZ, SIG_IGN); }

void with_termination_held(const std::function<void()>& work)
{
    sigset_t held;
    sigemptyset(&held);
    for (const int signal : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGPIPE}) {
        sigaddset(&held, signal);
    }
    const MaskGuard guard(held);
    work();
}

}  // namespace toneladder::platform
