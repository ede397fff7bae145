// Modules on POSIX systems: dlopen beside the executable, which Linux names
// in /proc/self/exe.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>

#include "platform/module.h"

namespace toneladder::platform::module {

namespace {

constexpr std::size_t max_path_bytes = 4096;

// How glibc's loader tells a library it found but could not map.
constexpr const char* unmappable = "failed to map segment from shared object";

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

Found find_entry(const char* file_name, const char* installed_dir, const char* symbol)
{
    Found found;
    const std::string dir = executable_dir();
    if (dir.empty()) {
        return found;
    }
    for (const std::string& path : {dir + file_name, dir + installed_dir + "/" + file_name}) {
        // A path with no file is a build or an install without the part;
        // one that is there and fails has a reason worth showing.
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            continue;
        }
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = dlerror();
            if (found.load_failure.empty()) {
                found.load_failure = reason != nullptr ? reason : path + ": cannot be loaded";
                // glibc's loader leaves errno as it was; its words say it.
                found.no_room = found.load_failure.find(unmappable) != std::string::npos;
            }
            continue;
        }
        if (void* address = dlsym(handle, symbol)) {
            // POSIX guarantees that dlsym's object pointer converts to the
            // function it names.
            found.entry = reinterpret_cast<Entry>(address);  // NOLINT
            found.load_failure.clear();
            return found;
        }
        if (found.load_failure.empty()) {
            found.load_failure = path + ": lacks " + symbol;
        }
        dlclose(handle);
    }
    return found;
}

}  // namespace toneladder::platform::module
