// The fits of the start and the clock to the ladder's edges: every step of
// energy the ladder has, placed by an energy balance between the steady
// levels beside it, and a line through them (or one slope and a jump, where
// samples were lost or added between two edges).  Private to the locating
// (locate.cpp and lost_stretch.cpp).
#pragma once

#include <vector>

#include "measure/analysis/locate.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// The steady levels beside an edge reach this far from it.
constexpr double level_far_s = 0.155;
// An edge further than this from the line through the others disagrees
// with it (a gap or a click beside it).
constexpr double edge_outlier_s = 0.001;

struct Edge {
    double ladder_samples;
    double file_samples;
    double level;  // mean energy of the tone beside it
};

// The onsets after each silence and the ends before the next, of the tones
// usable at the coarse timeline's rate and within 20 dB of
// the loudest.
std::vector<Edge> ladder_edges(SampleView x, const Timeline& coarse);

// Start and clock from the edges: one line, or one slope and a jump where
// that explains the edges far better (samples missing or added between two
// edges shift every edge after them, and a line would tilt to take up a
// small jump).
void fit_edges(SampleView x, Located& located);

}  // namespace toneladder::measure
