// The choice of the timeline as one model: the estimators (the edges, the
// arrivals, the tones heard where another start puts them) only propose
// hypotheses, each a start and a clock with the steps where samples were
// lost or added; one score says how much of the capture each explains, and
// the best is chosen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/ladder.h"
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

// A tone's part on one side of the steps: its window there (at least
// min_part_s of it), fitted at its frequency under that side's timeline.
struct TonePart {
    std::size_t k = 0;         // the tone's index
    double omega_rad = 0;      // radians per sample in the file
    double phase_rad = 0;      // its onset phase against the ladder's sine there
    double fitted = 0;         // the fitted sine's energy over the part
    double energy = 0;         // the part's own energy
    std::int64_t samples = 0;  // the part's length
};

// Every part of every tone, on each side of the steps that holds at least
// min_part_s of its measuring window (both parts of a tone a step breaks),
// in the ladder's order.
std::vector<TonePart> tone_parts(SampleView samples, const Hypothesis& h);

// One path's phase at every tone: a pure delay within half the tones'
// common period either way (4 ms: phases repeat beyond it) with its
// polarity, or the same with the minimum-phase lead the parts' gains imply,
// whichever locks more of the parts' fitted energy (`locked`: each part's
// fitted sine projected onto the phase the path gives it, its energy times
// cos^2 of the angle between them, none where it points the other way).
// Only the tones below 0.95 x Nyquist (tone_usable) weigh in: those above
// beat with their images.
struct PathLock {
    double delay_samples = 0;
    double polarity_rad = 0;
    std::array<double, tone_count> lead_rad{};
    double locked = 0;
    // The onset phase the path gives part p's tone.
    double phase_rad(const TonePart& p) const;
};
PathLock phase_lock(const std::vector<TonePart>& parts, double rate_hz);

// A tone's sine: peak amplitude and onset phase.
struct ToneSine {
    double amplitude = 0;
    double phase_rad = 0;
};

// Each tone's sine as its longest part fits it freely, or as that part
// projects onto the phase `lock` gives it (a tone above 0.95 x Nyquist as
// it fits: its phase says nothing of the path).
std::array<std::optional<ToneSine>, tone_count> free_sines(const std::vector<TonePart>& parts);
std::array<std::optional<ToneSine>, tone_count> locked_sines(const std::vector<TonePart>& parts,
                                                             const PathLock& lock, double rate_hz);

// How much of the capture's energy the ladder h predicts takes away: the
// sum of x^2 less the sum of (x - model)^2 over the whole file, the model
// each tone's sine over its whole slot (guards included) on each side of
// the steps, zero in the silences and outside the ladder.  A tone its
// hypothesis puts where the capture is silent, or silence where a tone
// goes on, costs here what no measuring window sees.
double modelled_energy(SampleView x, const Hypothesis& h,
                       const std::array<std::optional<ToneSine>, tone_count>& tone_sines);

// modelled_energy as a part of the capture's energy, each tone's sine from
// its longest part, locked to the one path phase_lock finds (`locked`) or
// as it fits (any path's phase at each tone).
double predicted_fraction(SampleView samples, const Hypothesis& h, bool locked);

// How much more of the capture `with_steps` predicts, its tones locked to
// one path through its timelines, than `none` predicts with every tone's
// phase free: positive where the steps earn their place.  The hypothesis
// without steps is granted whatever phase response the path may have (a
// room's, a dispersive filter's), so that a step pays for its freedom what
// that grant is worth: nothing through a wire or a resampler, whose phases
// one delay locks, much in a room, where a step that lets two sides take
// two delays would otherwise gain by chance.  What the step then earns is
// what its timeline places better: tones' edges (a tone where the other
// predicts silence, or silence where a tone goes on, inside the measuring
// windows' guards as well) and windows moved off their tones.
double steps_earned(SampleView samples, const Hypothesis& none, const Hypothesis& with_steps);

// Whether steps_earned is more than a step that moves nothing the model
// sees would earn by rounding alone.
bool steps_earn_their_place(SampleView samples, const Hypothesis& none,
                            const Hypothesis& with_steps);

}  // namespace toneladder::measure
