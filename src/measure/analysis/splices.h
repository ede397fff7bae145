// Splices: a stretch repeated or deleted inside one tone, proposed from
// the best split of the tone's window, and told from the path's own doing
// (an echo or a room changes every tone alike, a splice one).
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "measure/analysis/dropouts.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// A splice this close to the step the edges saw is where that step lies.
constexpr double same_step_s = 0.010;

// The best split of the tone of `slot`: where a step lies near it (at file
// sample step_at, when `stepped`) over all the samples either timeline
// gives the tone; elsewhere over its own, and only in a tone `suspect`.
std::optional<SplitFit> split_of(SampleView samples, double rate, const Slot& slot,
                                 const std::array<Timeline, 2>& timelines, double step_at,
                                 bool stepped, bool suspect);

// Which tones are worth searching for a splice away from a step.
std::array<bool, tone_count> suspects(const ToneFittings& tones);

// The splice in tone k among every tone's best split (`onsets` in file
// samples): a split that is one, where no other tones change as far into
// themselves.
std::optional<SplitFit> splice_among(const std::array<std::optional<SplitFit>, tone_count>& splits,
                                     const std::array<double, tone_count>& onsets, std::size_t k,
                                     double rate);

}  // namespace toneladder::measure
