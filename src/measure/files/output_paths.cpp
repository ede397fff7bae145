/*
 * Holds a command's input files and its two output paths against one another, and gives the first
 * clash as the option to blame and the reason, or nothing. Inputs that share standard input come
 * first, then each output against the inputs, then the outputs against each other. The answer
 * helps only before an output is opened for writing.
 */
#include "measure/files/output_paths.h"

#include <algorithm>
#include <utility>

#include "core/shown_name_string.h"
#include "platform/files.h"

namespace toneladder::measure {

namespace {

constexpr const char* standard_input = "-";

std::optional<PathClash> overwrites_input(const std::string& option, const std::string& output,
                                          const std::vector<std::string>& files)
{
    // An empty path means the option has no output, so it can't clash.
    if (output.empty()) {
        return std::nullopt;
    }
    for (const std::string& file : files) {
        // "-" stands for a stream, not a file of that name, so it needs a test of its own.
        if (file == standard_input ? platform::is_standard_input(output.c_str())
                                   : platform::same_regular_file(output.c_str(), file.c_str())) {
            const std::string input =
                file == standard_input ? "standard input" : "the input " + shown_name(file);
            return PathClash{option, "would overwrite " + input};
        }
    }
    return std::nullopt;
}

bool reads_standard_input(const std::string& file)
{
    return file == standard_input || platform::joins_standard_input(file.c_str());
}

// The first two of `files` that read standard input's one stream, if two do.
std::optional<std::pair<std::string, std::string>>
second_reader_of_standard_input(const std::vector<std::string>& files)
{
    const auto first = std::find_if(files.begin(), files.end(), reads_standard_input);
    if (first == files.end()) {
        return std::nullopt;
    }
    // Starts past the first match, so that no entry is paired with itself.
    const auto second = std::find_if(first + 1, files.end(), reads_standard_input);
    if (second == files.end()) {
        return std::nullopt;
    }
    return std::make_pair(*first, *second);
}

}  // namespace

std::optional<PathClash> path_clash(const std::vector<std::string>& files,
                                    const std::string& plot_path, const std::string& save_path)
{
    // Told apart from the check below, which would say that "-" and "-" both read it.
    if (std::count(files.begin(), files.end(), standard_input) > 1) {
        return PathClash{"FILE", "standard input (-) can be read only once"};
    }
    if (const auto twice = second_reader_of_standard_input(files)) {
        return PathClash{"FILE",
                         "standard input can be read only once: " + shown_name(twice->first) +
                             " and " + shown_name(twice->second) + " both read it"};
    }
    if (auto clash = overwrites_input("--plot", plot_path, files)) {
        return clash;
    }
    if (auto clash = overwrites_input("--save", save_path, files)) {
        return clash;
    }
    // Equal spellings clash without asking the platform, so that two outputs of one name are
    // caught even where no such file exists yet.
    if (!plot_path.empty() && !save_path.empty() &&
        (plot_path == save_path ||
         platform::same_regular_file(plot_path.c_str(), save_path.c_str()))) {
        return PathClash{"--plot", "would overwrite the recording --save keeps"};
    }
    return std::nullopt;
}

}  // namespace toneladder::measure
