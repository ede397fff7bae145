// Where samples went missing (or were added) inside the ladder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "measure/analysis/reference.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"
#include "measure/analysis/tone_fits.h"

namespace toneladder::measure {

// Where exactly samples went missing (or were added) around a step: which
// of the unsure tones lie after it (refitted there) and which one it broke.
// Returns the file sample of the gap's onset; `in_tone` the tone, absent
// inside a silence.  With no tone surely before the step, the earlier
// timeline borrowed the later one's alignment: the tones that turn out to
// be before it align it again.  A step beyond the edges (a stretch lost
// longer than a tone) may begin in one tone and resume in another, each
// then broken and on its own side; the tones between are lost with it, not
// captured, and `in_tone` is the one it begins in.
double place_step(SampleView samples, double rate, const TimingStep& step,
                  std::array<ToneFitting, tone_count>& tones,
                  const std::array<bool, tone_count>& unsure, std::array<Timeline, 2>& timelines,
                  const std::array<ReferenceTone, tone_count>& reference, bool inverted,
                  bool borrowed, std::optional<std::int16_t>& in_tone);

// A step too small for the edges to see (a few samples lost or added in a
// silence): the tones before one of the silences between groups agree as a
// pure delay's on one start, the tones after it on another, every group
// aligned alone with its side, and the two lie whole samples apart, more
// than the phases' own scatter can move them.  Each side's start is sought
// within max_silent_step_s of `timeline` (which the phases of both sides
// together placed between them), each side free in polarity, the two then
// alike.  Returns the step as the edges would give it, the tones before
// the silence on `timeline` moved by `before_shift_samples`; none where no
// silence shows one.
struct SilentStep {
    TimingStep step;
    double before_shift_samples = 0;
};
std::optional<SilentStep> silent_step(const std::array<ToneFitting, tone_count>& tones,
                                      const Timeline& timeline,
                                      const std::array<ReferenceTone, tone_count>& reference);

}  // namespace toneladder::measure
