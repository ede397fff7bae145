// The command's outputs kept off its inputs: a picture or a saved recording
// written over a file being measured would destroy it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace toneladder::measure {

struct PathClash {
    std::string option;  // the option (or FILE) to name in the usage error
    std::string problem;
};

// What is wrong with these paths together, to be told as a usage error
// before anything is read: an output (empty when not asked for) that leads
// to an input file, to the file on standard input, or to the other output;
// or standard input named more than once, as "-" or by a name that reads its
// pipe or terminal (/dev/stdin), which can be read only once.
std::optional<PathClash> path_clash(const std::vector<std::string>& files,
                                    const std::string& plot_path, const std::string& save_path);

}  // namespace toneladder::measure
