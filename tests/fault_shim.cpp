// Preloaded into the tool to make one system call fail for real:
//   FAULT_WRITE=N  the Nth write() to a descriptor above 2 fails with EIO;
//                  the ones before and after it succeed;
//   FAULT_CLOSE=1  close() of a descriptor above 2 closes it, then reports EIO.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
