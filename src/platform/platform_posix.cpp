// The generator's system calls on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace toneladder::platform {

namespace {

constexpr int first_free_fd = 3;  // above standard input, output and error

bool standard_output_was_closed = false;

}  // namespace

// Where even /dev/null cannot be opened (a bare chroot or container), the
// gap stays; open_for_writing() then keeps the file out of it.
void keep_standard_streams_open() noexcept
{
    for (int fd = 0; fd < first_free_fd; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            continue;
        }
        standard_output_was_closed = standard_output_was_closed || fd == STDOUT_FILENO;
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            close(null);
        }
    }
}

// /dev/stdout, /dev/fd/1 and /proc/self/fd/1 are symbolic links that lead
// to whatever descriptor 1 holds; a path that is the stand-in itself
// (/dev/null) is no link and is written as asked.
bool names_closed_standard_output(const char* path) noexcept
{
    struct stat link {};
    return standard_output_was_closed && lstat(path, &link) == 0 && S_ISLNK(link.st_mode) &&
           is_standard_output(path);
}

void report_write_signals_as_errors() noexcept
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

const char* path_argument(char** argv) noexcept { return argv[1]; }

// A pipe has no path of its own, but /dev/stdout or /proc/self/fd/1 leads
// to it, and stat() then finds the same inode as fstat() on descriptor 1.
bool is_standard_output(const char* path) noexcept
{
    struct stat named {};
    struct stat out {};
    return stat(path, &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

bool is_terminal(std::FILE* stream) noexcept { return isatty(fileno(stream)) != 0; }

// A dumb terminal shows escape sequences as text: it gets none.
void clear_screen() noexcept
{
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) {
        return;
    }
    show(stdout, "\033[H\033[2J");  // cursor home, erase display
}

void show(std::FILE* stream, const char* text) noexcept
{
    std::fputs(text, stream);
    std::fflush(stream);
}

int open_for_writing(const char* path) noexcept
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd >= 0 && fd < first_free_fd) {
        // A message to the closed stream would otherwise go into the file.
        int moved = fcntl(fd, F_DUPFD, first_free_fd);
        int err = errno;
        close(fd);  // nothing was written through it: nothing to lose
        errno = err;
        fd = moved;
    }
    return fd;
}

long write_some(int fd, const unsigned char* bytes, std::size_t n) noexcept
{
    return static_cast<long>(write(fd, bytes, n));
}

int close_file(int fd) noexcept { return close(fd); }

}  // namespace toneladder::platform
