// The picture module's entry: the command opens it only for --plot.
#include "measure/plot/plot.h"

namespace {

constexpr toneladder::measure::PlotBackEnd back_end{toneladder::measure::plot_path_problem,
                                                    toneladder::measure::plot,
                                                    toneladder::measure::prepare_plot};

}  // namespace

extern "C" [[gnu::visibility("default")]] const toneladder::measure::PlotBackEnd*
toneladder_plot_back_end()
{
    return &back_end;
}
