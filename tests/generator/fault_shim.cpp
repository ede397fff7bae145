// Preloaded into the tool to make one system call fail for real:
//   FAULT_WRITE=N     the Nth write() to a descriptor above 2 fails with EIO;
//                     the ones before and after it succeed;
//   FAULT_CLOSE=1     close() of a descriptor above 2 closes it, then
//                     reports EIO;
//   FAULT_OPEN=PATH   open() of exactly PATH fails with ENOENT, as in a
//                     bare chroot without it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

long setting(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtol(value, nullptr, 10) : 0;
}

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool refused(const char* path)
{
    const char* missing = std::getenv("FAULT_OPEN");
    return missing != nullptr && std::strcmp(path, missing) == 0;
}

using Open = int (*)(const char*, int, ...);

int open_unless_refused(Open real, const char* path, int flags, va_list args)
{
    if (refused(path)) {
        errno = ENOENT;
        return -1;
    }
    // The mode is there only when the call may create the file.
    auto mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : mode_t{0};
    return real(path, flags, mode);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    static long calls = 0;
    if (fd > 2 && ++calls == setting("FAULT_WRITE")) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}

extern "C" int close(int fd)
{
    static auto real = next<int (*)(int)>("close");
    int result = real(fd);
    if (fd > 2 && result == 0 && setting("FAULT_CLOSE") != 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

extern "C" int open(const char* path, int flags, ...)
{
    static auto real = next<Open>("open");
    va_list args;
    va_start(args, flags);
    int fd = open_unless_refused(real, path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char* path, int flags, ...)
{
    static auto real = next<Open>("open64");
    va_list args;
    va_start(args, flags);
    int fd = open_unless_refused(real, path, flags, args);
    va_end(args);
    return fd;
}
