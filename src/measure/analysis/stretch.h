// Where in a long capture the ladder can lie, from nothing but the energy of
// short blocks: what a reader keeps in one pass over a file, so that it
// decodes again (or keeps) only the stretch that the full analysis needs.
#pragma once

#include <cstdint>
#include <optional>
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

// The score from which an offset is a candidate whatever its neighbours.
constexpr double ladder_min_contrast_db = 3;

// The ladder's envelope (tones on, silences off, in 0.2 s slots, each less
// 15 ms at its edges) matched against `mean_squares`, the mean square of
// each stretch_block_samples block of a channel (0 for a block with a
// broken sample), at every block offset that holds nine of the ladder's ten
// seconds.  A score is the mean level in dB of the tone slots' blocks less
// that of the silences'.  Returns, in order of position, every offset that
// scores ladder_min_contrast_db or more and best within a ladder's length either side, and
// at least the best offset of all, so that the full analysis can say why
// it is no ladder; none where no offset holds nine seconds.
std::vector<LadderCandidate> ladder_candidates(const std::vector<double>& mean_squares,
                                               double rate_hz);

// How far apart two of ladder_candidates' candidates lie at the least, in
// samples: a ladder's length.
std::int64_t candidates_apart_samples(double rate_hz);

// ladder_candidates' choice among the offsets scored: `strong`, every
// offset that scores ladder_min_contrast_db or more, in order of position,
// and `best`, the first offset of the highest score of all.
std::vector<LadderCandidate> strongest_apart(const std::vector<LadderCandidate>& strong,
                                             const LadderCandidate& best, double rate_hz);

// The scores ladder_candidates ranks, offset by offset as the blocks come,
// for a reader that cannot go back: each offset once every slot it scores
// lies in the blocks added, with the score ladder_candidates gives it.
class LadderScores {
public:
    explicit LadderScores(double rate_hz);
    void add(double mean_square);
    // The next offset whose slots all lie in the blocks added, once each.
    std::optional<LadderCandidate> next();
    // Once the last block is added, the offsets next() leaves, whose slots
    // reach past the end, up to the last that holds nine seconds.
    std::optional<LadderCandidate> next_at_end();
    // The first sample of the offset next() gives next.
    std::int64_t next_first_sample() const { return next_offset_ * block_; }

private:
    struct SlotBlocks {
        std::int64_t lo = 0;
        std::int64_t hi = 0;
        bool silence = false;
    };
    static std::vector<SlotBlocks> slots_of(double block_s);
    // prefix[k - first] is the sum of the first k blocks' levels, for k
    // from first to blocks.
    static double score(const std::vector<SlotBlocks>& slots, const double* prefix,
                        std::int64_t first, std::int64_t blocks, std::int64_t offset);
    friend std::vector<LadderCandidate> ladder_candidates(const std::vector<double>& mean_squares,
                                                          double rate_hz);

    std::int64_t block_ = 1;
    std::vector<SlotBlocks> slots_;
    std::int64_t reach_ = 0;  // blocks past an offset that its slots reach
    std::int64_t start_ = 0;  // blocks past an offset where its first slot starts
    std::int64_t covered_ = 0;
    // The prefix sums from prefix_first_ on: those no offset still to come
    // reads are let go, so that a stream of any length costs the same.
    std::vector<double> prefix_{0.0};
    std::int64_t prefix_first_ = 0;
    std::int64_t next_offset_ = 0;
};

// The samples around a candidate that the full analysis needs to find the
// same ladder there: from a second before it to a second after its ten
// seconds (room for any clock the analysis accepts), inside [0, frames),
// starting on a block.
Span stretch_around(const LadderCandidate& candidate, double rate_hz, std::int64_t frames);

}  // namespace toneladder::measure
