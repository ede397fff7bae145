// What a decode of a long capture keeps to find the ladder's stretch in
// it: each block's energy, as the ladder's locating reads them
// (analysis/stretch.h), and each channel's counts over the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "measure/analysis/samples.h"
#include "measure/analysis/stretch.h"

namespace toneladder::measure::reading {

// What the first pass over a long file keeps of each channel: the mean
// square of each stretch block (0 where a sample is unusable, as the
// analysis takes such a block for silence), and the whole channel's counts.
struct Survey {
    std::size_t block = 1;
    std::size_t frames = 0;
    std::vector<std::vector<double>> mean_squares;
    std::vector<double> sums;
    std::vector<char> broken;
    std::vector<std::int64_t> clipped;
    std::vector<std::int64_t> unusable;

    Survey(std::size_t channel_count, std::size_t block_frames)
        : block(block_frames), mean_squares(channel_count), sums(channel_count),
          broken(channel_count), clipped(channel_count), unusable(channel_count)
    {
    }

    void add(const float* interleaved, std::size_t n, const SampleFormat& format);
};

// The first pass's block energies of each channel from block `first_block`
// on, `count` of them or as many as there are: what a second pass over a
// stretch must give again.  An hour's blocks take megabytes; the stretch's
// are all that need outlive the first pass.
std::vector<std::vector<double>> blocks_from(const Survey& first_pass, std::size_t first_block,
                                             std::size_t count);

// Whether a second pass over a long file gave each of its blocks the energy
// the first pass did (`before`, from blocks_from).  A file changed in place
// between the passes (written over, or zeroed where the ladder lay) gives
// other samples than those its stretch was chosen on; each block sums alike
// in both, so any change of a block's energy shows.
bool same_blocks(const std::vector<std::vector<double>>& before, const Survey& again);

// Every channel's ladders inside `within`, from each channel's candidates,
// and what lies between them, as the whole file would give them to the
// analysis; empty where none is.
Span ladders_stretch(const std::vector<std::vector<LadderCandidate>>& candidates, double rate_hz,
                     std::int64_t frames, Span within);

// The same from the candidates of the survey's blocks.
Span ladders_stretch(const Survey& survey, double rate_hz, Span within);

}  // namespace toneladder::measure::reading
