// Preloaded into the measuring command to change a file in place between
// the two passes over a long capture, as another program writing it would:
//   REREAD_PATH=PATH        the file watched;
//   REREAD_ZERO=FIRST:BYTES zeros written over those bytes, or
//   REREAD_TRUNCATE=BYTES   the file cut to that length,
// once, just before the first read of it that goes back to a place already
// read after as many bytes as it holds were read: the second pass's first.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Watch {
    bool set = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    off_t read_bytes = 0;
    off_t furthest = 0;
    bool done = false;
};

Watch& watch()
{
    static Watch w = [] {
        Watch made;
        const char* path = std::getenv("REREAD_PATH");
        struct stat st {};
        if (path != nullptr && stat(path, &st) == 0) {
            made = {true, st.st_dev, st.st_ino, st.st_size, 0, 0, false};
        }
        return made;
    }();
    return w;
}

void change_file()
{
    const char* path = std::getenv("REREAD_PATH");
    const int fd = path != nullptr ? open(path, O_WRONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        std::abort();
    }
    if (const char* zero = std::getenv("REREAD_ZERO")) {
        char* end = nullptr;
        const long long first = std::strtoll(zero, &end, 10);
        const long long bytes = std::strtoll(end + 1, nullptr, 10);
        const std::vector<char> zeros(static_cast<std::size_t>(bytes));
        if (pwrite(fd, zeros.data(), zeros.size(), first) != bytes) {
            std::abort();
        }
    }
    if (const char* size = std::getenv("REREAD_TRUNCATE")) {
        if (ftruncate(fd, std::strtoll(size, nullptr, 10)) != 0) {
            std::abort();
        }
    }
    if (close(fd) != 0) {
        std::abort();
    }
}

// Called before each read of `n` bytes at `at` through `fd`.
void reading(int fd, off_t at, std::size_t n)
{
    Watch& w = watch();
    struct stat st {};
    if (!w.set || w.done || fstat(fd, &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino) {
        return;
    }
    if (w.read_bytes >= w.size && at < w.furthest) {
        w.done = true;
        change_file();
        return;
    }
    w.read_bytes += static_cast<off_t>(n);
    w.furthest = std::max(w.furthest, at + static_cast<off_t>(n));
}

}  // namespace

// libc declares it with reserved parameter names, which no file of ours may take.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread64(int fd, void* to, size_t n, off_t at)
{
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread64");
    reading(fd, at, n);
    return real(fd, to, n, at);
}

// libc declares it with reserved parameter names, which no file of ours may take.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t pread(int fd, void* to, size_t n, off_t at)
{
    static auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    reading(fd, at, n);
    return real(fd, to, n, at);
}

// libc declares it with reserved parameter names, which no file of ours may take.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" ssize_t read(int fd, void* to, size_t n)
{
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) {
        reading(fd, at, n);
    }
    return real(fd, to, n);
}
