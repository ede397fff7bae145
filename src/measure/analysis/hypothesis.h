// The choice of the timeline as one model: the estimators (the edges, the
// arrivals, the tones heard where another start puts them) only propose
// hypotheses, each a start and a clock with the steps where samples were
// lost or added; one score says how much of the capture each explains, and
// the best is chosen.
#pragma once

#include <optional>
#include <vector>

#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

// From file sample at_samples on, the ladder lies shift_samples later than
// before it (negative where samples were lost).
struct TimelineStep {
    double at_samples = 0;
    double shift_samples = 0;
};

// A start and a clock, and the steps in file order.
struct Hypothesis {
    Timeline timeline;
    std::vector<TimelineStep> steps;
};

// How much of the capture a hypothesis explains, as fractions of the
// capture's energy: the tones' fitted energy over their measuring windows,
// what their fits leave there and in the silences' windows, and `value`,
// explained less left less a cost per step.
struct Explained {
    double explained = 0;
    double left = 0;
    double value = 0;
};

// Each tone's sine fitted at its frequency over its measuring window, on
// the side of the steps it lies on (the part of the window on that side,
// where that is long enough to measure), and each silence's window taken
// as what the ladder leaves there.  A step costs the energy of half a
// measuring window of the hypothesis's typical tone: it must explain at
// least that much more than the hypothesis without it.
Explained explained_by(SampleView samples, const Hypothesis& h);

// The best of `candidates` by explained_by, the earlier one on a tie, and
// the runner-up's value where there was one.
struct HypothesisChoice {
    std::size_t best = 0;
    Explained score;
    std::optional<double> runner_up_value;
};
HypothesisChoice choose_hypothesis(SampleView samples, const std::vector<Hypothesis>& candidates);

}  // namespace toneladder::measure
