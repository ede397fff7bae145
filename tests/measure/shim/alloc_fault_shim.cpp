// Preloaded into the measuring command to make memory run out for real, at
// chosen allocations of the run and no others:
//   ALLOC_FAULT_AT=N      the Nth allocation (malloc, calloc, realloc or an
//                         aligned one, on any thread, counted from 1) fails
//                         as an exhausted heap fails it, and so do
//   ALLOC_FAULT_COUNT=K   the K-1 after it (1 unless set);
//   ALLOC_FAULT_TALLY=FILE  how many allocations the run made, written to
//                         FILE as it exits.
// Counted from the program's own start (this library's constructor runs
// after the C and C++ runtimes' have).  libsndfile's own allocations are
// neither counted nor failed: it does not survive a failed one (its list
// of a header's chunks, once not allocated, is written through a null
// pointer at the next chunk), and what it needs is the file's alone.  The
// allocations themselves are glibc's, which exports them under these names
// for such wrappers.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long> made{0};
std::atomic<bool> counting{false};

__attribute__((constructor)) void start_counting() { counting = true; }

bool from_libsndfile(const void* caller)
{
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, "libsndfile") != nullptr;
}

unsigned long setting(const char* name, unsigned long otherwise)
{
    const char* value = std::getenv(name);  // allocates nothing
    return value != nullptr ? std::strtoul(value, nullptr, 10) : otherwise;
}

// Whether this allocation, asked for by code at `caller`, is one of those
// that fail.
bool refused(const void* caller)
{
    if (!counting || from_libsndfile(caller)) {
        return false;
    }
    static const unsigned long first = setting("ALLOC_FAULT_AT", 0);
    static const unsigned long count = setting("ALLOC_FAULT_COUNT", 1);
    const unsigned long n = ++made;
    if (first != 0 && n >= first && n - first < count) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

__attribute__((destructor)) void tally()
{
    const char* path = std::getenv("ALLOC_FAULT_TALLY");
    if (path == nullptr) {
        return;
    }
    char digits[24];
    std::size_t at = sizeof digits;
    unsigned long n = made;
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        static_cast<void>(write(fd, digits + at, sizeof digits - at));
        static_cast<void>(close(fd));
    }
}

}  // namespace

extern "C" void* malloc(std::size_t size)
{
    return refused(__builtin_return_address(0)) ? nullptr : __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    return refused(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}

extern "C" void* realloc(void* p, std::size_t size)
{
    return refused(__builtin_return_address(0)) ? nullptr : __libc_realloc(p, size);
}

extern "C" void* memalign(std::size_t alignment, std::size_t size)
{
    return refused(__builtin_return_address(0)) ? nullptr : __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    return refused(__builtin_return_address(0)) ? nullptr : __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** p, std::size_t alignment, std::size_t size)
{
    void* got = refused(__builtin_return_address(0)) ? nullptr : __libc_memalign(alignment, size);
    if (got == nullptr) {
        return ENOMEM;
    }
    *p = got;
    return 0;
}
