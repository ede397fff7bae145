// Where in a long capture the ladder can lie, from nothing but the energy of
// short blocks: what a reader keeps in one pass over a file, so that it
// decodes again (or keeps) only the stretch that the full analysis needs.
#pragma once

#include <cstdint>
#include <vector>

#include "measure/analysis/locate.h"

namespace toneladder::measure {

// The block the energies are summed over: 10 ms, and a whole number of the
// 2 ms blocks locate_ladder scores, so that a stretch starting on a block
// gives it the same blocks as the whole file.
std::int64_t stretch_block_samples(double rate_hz);

// A place where the ladder's on/off pattern stands out.
struct LadderCandidate {
    std::int64_t first_sample = 0;  // where its first slot would begin, in file samples; may be < 0
    double contrast_db = 0;         // mean tone-slot level less mean silence-slot level
};

// The ladder's envelope (tones on, silences off, in 0.2 s slots, each less
// 15 ms at its edges) matched against `mean_squares`, the mean square of
// each stretch_block_samples block of a channel (0 for a block with a
// broken sample), at every block offset that holds nine of the ladder's ten
// seconds.  A score is the mean level in dB of the tone slots' blocks less
// that of the silences'.  Returns, in order of position, every offset that
// scores 3 dB or more and best within a ladder's length either side, and
// at least the best offset of all, so that the full analysis can say why
// it is no ladder; none where no offset holds nine seconds.
std::vector<LadderCandidate> ladder_candidates(const std::vector<double>& mean_squares,
                                               double rate_hz);

// The samples around a candidate that the full analysis needs to find the
// same ladder there: from a second before it to a second after its ten
// seconds (room for any clock the analysis accepts), inside [0, frames),
// starting on a block.
Span stretch_around(const LadderCandidate& candidate, double rate_hz, std::int64_t frames);

}  // namespace toneladder::measure
