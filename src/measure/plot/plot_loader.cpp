// --plot through the picture module; without the module the command says
// what a build without cairo says, and with a module that will not load, the
// system loader's reason (the library it lacks).  Opening it maps cairo and
// the score of libraries under it, which costs about as much as measuring a
// short file: it is opened on a thread of its own while the file is read.
#include <exception>

#include "measure/plot/plot.h"
#include "platform/module.h"
#include "platform/threads.h"

namespace toneladder::measure {

namespace {

const platform::module::Loaded<PlotBackEnd>& loaded()
{
    static const platform::module::Loaded<PlotBackEnd> module =
        platform::module::load_back_end<PlotBackEnd>(TONELADDER_PLOT_MODULE, TONELADDER_MODULE_DIR,
                                                     plot_entry_name);
    return module;
}

// The module being opened, and then readied (prepare_plot), on its thread.
platform::Async<void>& opening()
{
    static platform::Async<void> opened;
    return opened;
}

void start_opening(PlotFormat format)
{
    if (opening().valid()) {
        return;
    }
    const auto open = [format] {
        if (const PlotBackEnd* back_end = loaded().back_end) {
            back_end->prepare(format);
        }
    };
    try {
        opening() = platform::Async<void>(open);
    } catch (const std::exception&) {
        // Without a thread it is opened here, before anything is read.
        open();
    }
}

std::string unavailable_reason()
{
    const std::string& failure = loaded().load_failure;
    return failure.empty() ? no_pictures_reason
                           : platform::module::load_failure_reason("picture", failure);
}

}  // namespace

// A path of a picture format starts the module opening, and whether it
// opened is told by plot_unavailable(); any other path waits for it here, as
// a missing module is what such a build says first.
std::string plot_path_problem(const std::string& path)
{
    if (const auto format = plot_format(path)) {
        start_opening(*format);
        return "";
    }
    const PlotBackEnd* back_end = loaded().back_end;
    return back_end != nullptr ? back_end->path_problem(path) : unavailable_reason();
}

void prepare_plot(PlotFormat format) { start_opening(format); }

// Asked before any picture path was checked, it only opens the module.  A
// module that could not be mapped for want of address space refuses no
// command line: the files are measured, and each picture fails (plot()).
std::string plot_unavailable()
{
    if (opening().valid()) {
        opening().wait();
    }
    return loaded().back_end != nullptr || loaded().no_room ? "" : unavailable_reason();
}

std::optional<Failure> plot(const FileReport& report, const std::string& path)
{
    const PlotBackEnd* back_end = loaded().back_end;
    return back_end != nullptr ? back_end->plot(report, path)
                               : failure_in(plotting, path, unavailable_reason());
}

}  // namespace toneladder::measure
