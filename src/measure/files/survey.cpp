/*
 * Gathers each channel's block energies and sample counts while a capture is decoded chunk by
 * chunk, then works on those energies. Chunks must be added in file order, because the running
 * frame count tells where in a block the next sample falls. The finished blocks give the ladder
 * candidates and the stretch that spans them, and a slice of them is kept to compare with a second
 * pass. A block left unfinished at the end of the decode never enters the list.
 */
#include "measure/files/survey.h"

#include <algorithm>

#include "measure/analysis/sample_faults.h"

namespace toneladder::measure::reading {

void Survey::add(const float* interleaved, std::size_t n, const SampleFormat& format)
{
    const std::size_t channel_count = sums.size();
    const FloatClip clip(format);
    std::size_t done = 0;
    while (done < n) {
        // Each turn stops at the end of the block or of the chunk, whichever comes first. With
        // blocks of 1000 frames, 4096 frames already seen and 4096 new ones, within is 96 and the
        // turns take 904, 1000, 1000, 1000 and 192.
        const std::size_t within = (frames + done) % block;
        const std::size_t take = std::min(n - done, block - within);
        for (std::size_t c = 0; c < channel_count; ++c) {
            // Summed on from the block's part before, so that a block
            // sums alike however the chunks split it.
            double sum = sums[c];
            std::int64_t bad = 0;
            std::int64_t clips = 0;
            const float* from = interleaved + done * channel_count + c;
            for (std::size_t f = 0; f < take; ++f) {
                const float v = from[f * channel_count];
                const bool u = measure::unusable(v, format);
                bad += static_cast<int>(u);
                // An unusable sample counts as unusable only, never as clipped too, and adds
                // nothing to the sum.
                clips += static_cast<int>(!u && clip.clipped(v));
                sum += u ? 0.0 : static_cast<double>(v) * v;
            }
            sums[c] = sum;
            // The mark stays set until the block ends, so a bad sample in an earlier chunk still
            // makes the whole block 0.
            broken[c] = static_cast<char>(broken[c] != 0 || bad > 0);
            unusable[c] += bad;
            clipped[c] += clips;
            if (within + take == block) {
                mean_squares[c].push_back(broken[c] != 0 ? 0.0
                                                         : sums[c] / static_cast<double>(block));
                sums[c] = 0;
                broken[c] = 0;
            }
        }
        done += take;
    }
    // Moved on only after the loop, since `within` adds `done` to it.
    frames += n;
}

std::vector<std::vector<double>> blocks_from(const Survey& first_pass, std::size_t first_block,
                                             std::size_t count)
{
    std::vector<std::vector<double>> blocks;
    for (const std::vector<double>& all : first_pass.mean_squares) {
        // Both ends are clamped to the blocks there are: of 10 blocks, 5 from block 8 on gives
        // blocks 8 and 9. Clamping the count before adding it also keeps the sum from overflowing.
        const std::size_t from = std::min(first_block, all.size());
        const std::size_t to = from + std::min(count, all.size() - from);
        blocks.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(from),
                            all.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return blocks;
}

// The energies are compared exactly, which works only when the second pass starts on a block
// boundary and uses the same block length. `before` needs a list for each channel of `again`.
bool same_blocks(const std::vector<std::vector<double>>& before, const Survey& again)
{
    for (std::size_t c = 0; c < again.mean_squares.size(); ++c) {
        const std::vector<double>& now = again.mean_squares[c];
        // The size is checked first so that std::equal cannot read past the end of `before`.
        if (now.size() > before[c].size() ||
            !std::equal(now.begin(), now.end(), before[c].begin())) {
            return false;
        }
    }
    return true;
}

// Every channel's ladders inside `within`, from each channel's candidates,
// and what lies between them, as the whole file would give them to the
// analysis; empty where none is.
Span ladders_stretch(const std::vector<std::vector<LadderCandidate>>& candidates, double rate_hz,
                     std::int64_t frames, Span within)
{
    const std::int64_t end = within.first + within.count;
    // The two ends start crossed over, so that the first span inside sets both; if none is, the
    // count below comes out as 0.
    std::int64_t first = end;
    std::int64_t last = within.first;
    for (const auto& channel : candidates) {
        for (const LadderCandidate& candidate : channel) {
            const Span span = stretch_around(candidate, rate_hz, frames);
            // A span counts only if it lies wholly inside: within frames 100 to 150, one from 140
            // to 160 is left out.
            if (span.first >= within.first && span.first + span.count <= end) {
                first = std::min(first, span.first);
                last = std::max(last, span.first + span.count);
            }
        }
    }
    return {first, std::max<std::int64_t>(0, last - first)};
}

Span ladders_stretch(const Survey& survey, double rate_hz, Span within)
{
    std::vector<std::vector<LadderCandidate>> candidates;
    for (const auto& mean_squares : survey.mean_squares)
        candidates.push_back(ladder_candidates(mean_squares, rate_hz));
    return ladders_stretch(candidates, rate_hz, static_cast<std::int64_t>(survey.frames), within);
}

}  // namespace toneladder::measure::reading
