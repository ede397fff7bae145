// The measuring command's optional parts (pictures, sound devices) are
// loadable modules: their libraries cost every start-up some milliseconds to
// load, and a plain measurement needs none of them.  Each system opens them
// with its own loader, in a whole file of its own (module_posix.cpp).
#pragma once

#include <string>

namespace toneladder::platform::module {

using Entry = void (*)();

// What looking for a module found: its entry function, or nullptr and, when
// a module file is there but would not load (a library it needs is missing,
// the file is damaged), the system loader's own reason.  An empty reason
// means there is no module at all.  `no_room` tells a module that is
// there but could not be mapped into the address space (RLIMIT_AS, `ulimit
// -v`): the run's own shortage, not a fault of the build or the install.
struct Found {
    Entry entry = nullptr;
    std::string load_failure;
    bool no_room = false;
};

// The function `symbol` of the module file `file_name`, looked for beside
// the running executable (the build folder) and then in `installed_dir`,
// a path relative to the executable's folder (where an installed copy keeps
// its modules).  A module once opened stays loaded until the process ends.
Found find_entry(const char* file_name, const char* installed_dir, const char* symbol);

// The back end that the module's entry function returns, and why there is
// none when the module would not load.
template <class BackEnd>
struct Loaded {
    const BackEnd* back_end = nullptr;
    std::string load_failure;
    bool no_room = false;
};

template <class BackEnd>
Loaded<BackEnd> load_back_end(const char* file_name, const char* installed_dir, const char* symbol)
{
    using Get = const BackEnd* (*)();
    Found found = find_entry(file_name, installed_dir, symbol);
    if (found.entry == nullptr) {
        return {nullptr, std::move(found.load_failure), found.no_room};
    }
    return {reinterpret_cast<Get>(found.entry)(), {}};  // NOLINT
}

// The line for a part whose module is there but would not load.
inline std::string load_failure_reason(const char* part, const std::string& load_failure)
{
    return "the " + std::string(part) + " module does not load: " + load_failure;
}

}  // namespace toneladder::platform::module
