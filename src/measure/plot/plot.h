// Pictures of a file's report: for each measured channel, gain and
// distortion against frequency, as PNG or SVG.
#pragma once

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "measure/analysis/measurement.h"
#include "measure/failure.h"
#include "platform/files.h"

namespace toneladder::measure {

enum class PlotFormat { png, svg };

// The picture format `path` asks for by its extension, ".png" or ".svg" in
// any case.  A path without either that leads to a pipe, a device or
// standard output (/dev/stdout, a shell's >(display)) takes a PNG, as a
// viewer reading a stream expects.  Nothing for any other path, which the
// caller reports as a usage error before measuring anything.
inline std::optional<PlotFormat> plot_format(const std::string& path)
{
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? "" : path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".png") {
        return PlotFormat::png;
    }
    if (extension == ".svg") {
        return PlotFormat::svg;
    }
    if (platform::is_pipe_or_device(path.c_str()) ||
        platform::leads_to_standard_output(path.c_str())) {
        return PlotFormat::png;
    }
    return std::nullopt;
}

// Why `path` cannot take a picture, to be told before anything is measured:
// this build draws none, or the extension names no format.  Empty when it
// can.
std::string plot_path_problem(const std::string& path);

// A picture that could not be drawn or written: the report still goes out,
// and the run exits with Status::output_lost.
constexpr Step plotting{Status::output_lost, "plot"};

// Draws `report` to `path`, 1200 x 700 (pixels in a PNG, points in an SVG),
// in the format its extension names.  Returns the failure of `plotting`
// ("toneladder-measure: plot: <path>: <reason>"), or nothing once the
// picture is written and closed.  A build without cairo draws nothing and
// says so.
std::optional<Failure> plot(const FileReport& report, const std::string& path);

// Starts readying, on a thread of its own, what drawing a picture in
// `format` will need (the fonts, and for a PNG their glyphs), so that it is
// done while the file is measured; plot() waits for it.  Does nothing where
// no picture can be had.
void prepare_plot(PlotFormat format);

// Why no picture can be drawn here (no module, or one that will not load),
// waiting for the module that plot_path_problem started opening; empty where
// pictures can be drawn.  The command only, never the module.
std::string plot_unavailable();

// What the command says to --plot where no picture module can be had.
constexpr const char* no_pictures_reason =
    "built without pictures: install libcairo2-dev and rebuild";

// The picture module's two calls, as its entry function hands them over.
struct PlotBackEnd {
    std::string (*path_problem)(const std::string& path);
    std::optional<Failure> (*plot)(const FileReport& report, const std::string& path);
    void (*prepare)(PlotFormat format);
};
constexpr const char* plot_entry_name = "toneladder_plot_back_end";

}  // namespace toneladder::measure
