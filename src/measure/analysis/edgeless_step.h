// A step in the first or last group of four tones, beyond what the edges
// show: proposed by the group's outer edge, the switches between its tones
// and a splice inside one, and sized by the phases of the tones it moved.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "measure/analysis/hypothesis.h"
#include "measure/analysis/onset.h"
#include "measure/analysis/reference.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// A splice in the first or last group of four tones, where the edges lack
// two on a side to show the step it makes in the timeline: in tone index
// `tone`, at file sample `at`, the tones after it shift_samples later.
struct EdgelessStep {
    std::size_t tone = 0;
    double at = 0;
    double shift_samples = 0;
    bool placed = true;  // false where nothing inside the tone says where
};

// The step samples repeated or missing in the first or the last group of
// four tones make: its size roughly from the group's outer edge (the
// ladder's first arrival, or the fall of its last tone), the tone it lies in
// from where the tones switch inside the group (before it as the timeline
// has them, after it moved), its place from the splice inside that tone or
// else from the tone's phase (moved with the tones after it: the step is at
// its onset; with those before it: at its end; with either, a whole number
// of its periods: not placed), and its size exactly from the phases of the
// splice's jump and of the tones it moved.
std::optional<EdgelessStep>
edgeless_step(SampleView samples, double rate, const std::vector<Arrival>& arrivals,
              const ToneFittings& tones, const std::array<Timeline, 2>& timelines,
              const std::array<ReferenceTone, tone_count>& reference, bool inverted);

// Every step the outer groups' edges propose, each as the stages size and
// place it, whether anything bears it out or not: for the score to choose
// among with the hypothesis of none.
std::vector<EdgelessStep>
edgeless_candidates(SampleView samples, double rate, const std::vector<Arrival>& arrivals,
                    const ToneFittings& tones, const std::array<Timeline, 2>& timelines,
                    const std::array<ReferenceTone, tone_count>& reference, bool inverted);

// The hypothesis an edgeless step makes of `before`, the timeline without it.
Hypothesis edgeless_hypothesis(const Timeline& before, const EdgelessStep& step);

// The timelines either side of an edgeless step, and the tones it moved
// fitted again where it moved them.
void apply_edgeless_step(SampleView samples, const EdgelessStep& step, ToneFittings& tones,
                         std::array<Timeline, 2>& timelines);

}  // namespace toneladder::measure
