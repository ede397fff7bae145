// The measuring command's optional parts (pictures, sound devices) are
// loadable modules: their libraries cost every start-up some milliseconds to
// load, and a plain measurement needs none of them.  Each system opens them
// with its own loader, in a whole file of its own (module_posix.cpp).
#pragma once

namespace toneladder::measure::module {

using Entry = void (*)();

// The function `symbol` of the module file `file_name`, looked for beside
// the running executable (the build folder) and then in `installed_dir`,
// a path relative to the executable's folder (where an installed copy keeps
// its modules).  Nothing when no such file opens or it lacks `symbol`: the
// caller then runs as a build without that part.  A module once opened
// stays loaded until the process ends.
Entry find_entry(const char* file_name, const char* installed_dir, const char* symbol);

// The back end that the module's entry function `symbol` returns, or
// nullptr where find_entry finds nothing.
template <class BackEnd>
const BackEnd* load_back_end(const char* file_name, const char* installed_dir, const char* symbol)
{
    using Get = const BackEnd* (*)();
    const Entry entry = find_entry(file_name, installed_dir, symbol);
    return entry != nullptr ? reinterpret_cast<Get>(entry)() : nullptr;  // NOLINT
}

}  // namespace toneladder::measure::module
