// The measuring command as the tests run it: a real process, and a shell
// pipeline around it as a user types one.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace testing_support {

inline Launch measure(std::vector<std::string> args, std::filesystem::path cwd = {})
{
    Launch launch = tool(std::move(args), std::move(cwd));
    launch.program = TONELADDER_MEASURE_EXE;
    return launch;
}

// `script` run by /bin/sh in `cwd`; $MEASURE is the command under test.
inline Launch in_shell(const std::string& script, const std::filesystem::path& cwd)
{
    Launch launch = tool({"-c", script}, cwd);
    launch.program = "/bin/sh";
    launch.env = {std::string("MEASURE=") + TONELADDER_MEASURE_EXE};
    return launch;
}

inline Result shell(const std::string& script, const std::filesystem::path& cwd)
{
    return run(in_shell(script, cwd));
}

}  // namespace testing_support
