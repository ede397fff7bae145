// Modules on POSIX systems: dlopen beside the executable, which Linux names
// in /proc/self/exe.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <string>

#include "module.h"

namespace toneladder::measure::module {

namespace {

constexpr std::size_t max_path_bytes = 4096;

// The folder of the running executable, with its trailing slash; empty where
// the system does not say.
std::string executable_dir()
{
    std::array<char, max_path_bytes> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return {};
    }
    std::string dir(path.data(), static_cast<std::size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1);
}

}  // namespace

Entry find_entry(const char* file_name, const char* installed_dir, const char* symbol)
{
    const std::string dir = executable_dir();
    if (dir.empty()) {
        return nullptr;
    }
    for (const std::string& path : {dir + file_name, dir + installed_dir + "/" + file_name}) {
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            continue;
        }
        if (void* address = dlsym(handle, symbol)) {
            // POSIX guarantees that dlsym's object pointer converts to the
            // function it names.
            return reinterpret_cast<Entry>(address);  // NOLINT
        }
        dlclose(handle);
    }
    return nullptr;
}

}  // namespace toneladder::measure::module
