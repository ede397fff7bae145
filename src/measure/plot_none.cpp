// Built without cairo: the command still runs and says why it draws nothing.
#include "plot.h"

namespace toneladder::measure {

std::string plot_path_problem(const std::string& /*path*/) { return no_pictures_reason; }

std::optional<std::string> plot(const FileReport& /*report*/, const std::string& path)
{
    return plot_path_problem(path);
}

}  // namespace toneladder::measure
