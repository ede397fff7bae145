// --plot through the picture module, opened at its first use; without the
// module the command says what a build without cairo says, and with a module
// that will not load, the system loader's reason (the library it lacks).
#include "measure/plot/plot.h"
#include "platform/module.h"

namespace toneladder::measure {

namespace {

const platform::module::Loaded<PlotBackEnd>& loaded()
{
    static const platform::module::Loaded<PlotBackEnd> module =
        platform::module::load_back_end<PlotBackEnd>(TONELADDER_PLOT_MODULE, TONELADDER_MODULE_DIR,
                                                     plot_entry_name);
    return module;
}

std::string unavailable_reason()
{
    const std::string& failure = loaded().load_failure;
    return failure.empty() ? no_pictures_reason
                           : platform::module::load_failure_reason("picture", failure);
}

}  // namespace

std::string plot_path_problem(const std::string& path)
{
    const PlotBackEnd* back_end = loaded().back_end;
    return back_end != nullptr ? back_end->path_problem(path) : unavailable_reason();
}

void prepare_plot()
{
    if (const PlotBackEnd* back_end = loaded().back_end) {
        back_end->prepare();
    }
}

std::optional<Failure> plot(const FileReport& report, const std::string& path)
{
    const PlotBackEnd* back_end = loaded().back_end;
    return back_end != nullptr ? back_end->plot(report, path)
                               : failure_in(plotting, path, unavailable_reason());
}

}  // namespace toneladder::measure
