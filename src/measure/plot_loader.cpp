// --plot through the picture module, opened at its first use; without the
// module the command says what a build without cairo says.
#include "module.h"
#include "plot.h"

namespace toneladder::measure {

namespace {

const PlotBackEnd* back_end()
{
    static const PlotBackEnd* const loaded = module::load_back_end<PlotBackEnd>(
        TONELADDER_PLOT_MODULE, TONELADDER_MODULE_DIR, plot_entry_name);
    return loaded;
}

}  // namespace

std::string plot_path_problem(const std::string& path)
{
    const PlotBackEnd* loaded = back_end();
    return loaded != nullptr ? loaded->path_problem(path) : no_pictures_reason;
}

std::optional<std::string> plot(const FileReport& report, const std::string& path)
{
    const PlotBackEnd* loaded = back_end();
    return loaded != nullptr ? loaded->plot(report, path) : no_pictures_reason;
}

}  // namespace toneladder::measure
