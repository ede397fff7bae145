// Before the model: where in a long capture the ladder can lie.
#include "measure/analysis/stretch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/ladder.h"
#include "core/portable_math.h"

namespace toneladder::measure {

namespace {

constexpr double locate_block_s = 0.002;  // locate_ladder's energy blocks
// Rounding happens on the 2 ms block and the five are multiplied after it, so the coarse grid
// falls on block boundaries of the fine one at any rate.
constexpr std::int64_t locate_blocks_per_block = 5;
// Cut from both ends of a slot, so that blocks straddling a change between tone and silence count
// for neither.
constexpr double slot_edge_guard_s = 0.015;
constexpr double ladder_s = sample_count / static_cast<double>(sample_rate_hz);
constexpr double min_covered_s = 9.0;
// Below any real block: digital silence scores as this.
constexpr double floor_db = -200;
constexpr double margin_s = 1.0;

// Without the test for zero a silent block would give minus infinity, and the running sums after
// it could no longer be subtracted. A NaN fails the comparison too and gets the floor.
double level_db(double mean_square)
{
    return mean_square > 0 ? std::max(10 * portable::log10(mean_square), floor_db) : floor_db;
}

}  // namespace

// At 48000 Hz, 96 samples times 5 gives 480; at 44100 Hz, 88.2 rounds to 88 and gives 440, a
// little under 10 ms. Callers therefore work out the block's real duration from this count.
std::int64_t stretch_block_samples(double rate_hz)
{
    return locate_blocks_per_block *
           std::max<std::int64_t>(1, std::llround(rate_hz * locate_block_s));
}

// Block ranges are half open and relative to the ladder's start; lo rounds up and hi down, so only
// blocks wholly inside the guarded slot count. With 10 ms blocks the slot from 0.2 to 0.4 s runs
// from 21.5 to 38.5, hence lo 22 and hi 38: 16 blocks.
std::vector<LadderScores::SlotBlocks> LadderScores::slots_of(double block_s)
{
    std::vector<SlotBlocks> slots;
    for (const Slot& slot : schedule) {
        const double t0 = slot.first_sample / static_cast<double>(sample_rate_hz);
        const double t1 = (slot.first_sample + block_samples) / static_cast<double>(sample_rate_hz);
        slots.push_back({static_cast<std::int64_t>(std::ceil((t0 + slot_edge_guard_s) / block_s)),
                         static_cast<std::int64_t>(std::floor((t1 - slot_edge_guard_s) / block_s)),
                         slot.is_silence()});
    }
    return slots;
}

// An offset without both kinds of slot inside the blocks scores nothing.
double LadderScores::score(const std::vector<SlotBlocks>& slots, const double* prefix,
                           std::int64_t first, std::int64_t blocks, std::int64_t offset)
{
    double tone_sum = 0;
    double silence_sum = 0;
    std::int64_t tone_n = 0;
    std::int64_t silence_n = 0;
    for (const SlotBlocks& s : slots) {
        // Clamping lets an offset be negative or run past the end: a slot partly outside counts
        // with the blocks it has, one wholly outside becomes empty and is skipped.
        const std::int64_t lo = std::clamp<std::int64_t>(offset + s.lo, 0, blocks);
        const std::int64_t hi = std::clamp<std::int64_t>(offset + s.hi, 0, blocks);
        if (hi <= lo)
            continue;
        // Indices are absolute block counts, so first must not exceed the lowest lo used; add()
        // keeps to that when it drops sums.
        const double sum = prefix[hi - first] - prefix[lo - first];
        (s.silence ? silence_sum : tone_sum) += sum;
        (s.silence ? silence_n : tone_n) += hi - lo;
    }
    if (tone_n == 0 || silence_n == 0)
        return floor_db;
    // Levels are averaged in dB, so one loud click weighs little. Tones at -20 dB over silences at
    // -60 dB score 40; an even level scores 0.
    return tone_sum / static_cast<double>(tone_n) - silence_sum / static_cast<double>(silence_n);
}

// slots_ is built from block_, so block_ must stay declared before it.
LadderScores::LadderScores(double rate_hz)
    : block_(stretch_block_samples(rate_hz)),
      slots_(slots_of(static_cast<double>(block_) / rate_hz))
{
    const double block_s = static_cast<double>(block_) / rate_hz;
    start_ = slots_.front().lo;
    for (const SlotBlocks& s : slots_) {
        reach_ = std::max(reach_, s.hi);
        start_ = std::min(start_, s.lo);
    }
    covered_ = static_cast<std::int64_t>(std::floor(min_covered_s / block_s));
    // Negative at first: with 10 ms blocks, 900 less 1000 starts at -100, a ladder whose first
    // second precedes the capture.
    next_offset_ = covered_ - static_cast<std::int64_t>(std::ceil(ladder_s / block_s));
}

void LadderScores::add(double mean_square)
{
    prefix_.push_back(prefix_.back() + level_db(mean_square));
    // Let go of the sums before the next offset's first slot, a good many
    // at a time.
    constexpr std::int64_t let_go_blocks = 4096;
    // next_offset_ moves only as offsets are taken, so a caller must drain next() between blocks
    // for the sums to be let go.
    const std::int64_t needed = std::max<std::int64_t>(0, next_offset_ + start_);
    if (needed - prefix_first_ >= 2 * let_go_blocks) {
        // The sums kept are still totals from block 0; only their index shifts, by prefix_first_,
        // and their differences stay the same.
        prefix_.erase(prefix_.begin(), prefix_.begin() + (needed - prefix_first_));
        prefix_first_ = needed;
    }
}

std::optional<LadderCandidate> LadderScores::next()
{
    // One less than the entries, since the first is the sum before any block kept.
    const std::int64_t blocks = prefix_first_ + static_cast<std::int64_t>(prefix_.size()) - 1;
    if (next_offset_ + reach_ > blocks)
        return std::nullopt;
    const std::int64_t o = next_offset_++;
    return LadderCandidate{o * block_, score(slots_, prefix_.data(), prefix_first_, blocks, o)};
}

std::optional<LadderCandidate> LadderScores::next_at_end()
{
    const std::int64_t blocks = prefix_first_ + static_cast<std::int64_t>(prefix_.size()) - 1;
    if (next_offset_ + reach_ <= blocks)
        return next();
    // With 1500 blocks of 10 ms, a reach of 998 and 900 covered, next() ends at offset 502 and
    // this goes on from 503 to 600.
    if (next_offset_ > blocks - covered_)
        return std::nullopt;
    const std::int64_t o = next_offset_++;
    return LadderCandidate{o * block_, score(slots_, prefix_.data(), prefix_first_, blocks, o)};
}

std::int64_t candidates_apart_samples(double rate_hz)
{
    const std::int64_t block = stretch_block_samples(rate_hz);
    // Rounded up to whole blocks: 480000 samples at 48000 Hz, 441320 (1003 blocks of 440) at 44100
    // Hz.
    return static_cast<std::int64_t>(std::ceil(ladder_s / (static_cast<double>(block) / rate_hz))) *
           block;
}

std::vector<LadderCandidate> strongest_apart(const std::vector<LadderCandidate>& strong,
                                             const LadderCandidate& best, double rate_hz)
{
    const std::int64_t apart = candidates_apart_samples(rate_hz);
    // The best first, each taking the offsets within a ladder of it.
    std::vector<LadderCandidate> order = strong;
    // A best at or above the threshold is already in `strong`; adding it again would only
    // duplicate it.
    if (best.contrast_db < ladder_min_contrast_db) {
        const auto at = std::lower_bound(order.begin(), order.end(), best,
                                         [](const LadderCandidate& a, const LadderCandidate& b) {
                                             return a.first_sample < b.first_sample;
                                         });
        order.insert(at, best);
    }
    // Stable, so that of equal scores the earlier position goes first and wins.
    std::stable_sort(order.begin(), order.end(),
                     [](const LadderCandidate& a, const LadderCandidate& b) {
                         return a.contrast_db > b.contrast_db;
                     });
    std::vector<LadderCandidate> kept;
    for (const LadderCandidate& c : order) {
        // Only kept candidates block others. With a ten second ladder and scores 12 at 0 s, 9 at 8
        // s and 6 at 15 s, the second falls to the first, and the third stays although it lies
        // near the second.
        const bool taken = std::any_of(kept.begin(), kept.end(), [&](const LadderCandidate& k) {
            return std::abs(k.first_sample - c.first_sample) < apart;
        });
        if (!taken)
            kept.push_back(c);
    }
    std::sort(kept.begin(), kept.end(), [](const LadderCandidate& a, const LadderCandidate& b) {
        return a.first_sample < b.first_sample;
    });
    return kept;
}

std::vector<LadderCandidate> ladder_candidates(const std::vector<double>& mean_squares,
                                               double rate_hz)
{
    const std::int64_t block = stretch_block_samples(rate_hz);
    const double block_s = static_cast<double>(block) / rate_hz;
    const auto blocks = static_cast<std::int64_t>(mean_squares.size());

    const std::vector<LadderScores::SlotBlocks> slots = LadderScores::slots_of(block_s);
    std::vector<double> prefix(static_cast<std::size_t>(blocks) + 1, 0.0);
    for (std::int64_t b = 0; b < blocks; ++b)
        prefix[static_cast<std::size_t>(b + 1)] =
            prefix[static_cast<std::size_t>(b)] +
            level_db(mean_squares[static_cast<std::size_t>(b)]);

    const auto ladder_blocks = static_cast<std::int64_t>(std::ceil(ladder_s / block_s));
    const auto covered_blocks = static_cast<std::int64_t>(std::floor(min_covered_s / block_s));
    const std::int64_t first_offset = covered_blocks - ladder_blocks;
    const std::int64_t last_offset = blocks - covered_blocks;
    if (last_offset < first_offset)
        return {};

    std::vector<LadderCandidate> strong;
    LadderCandidate best{first_offset * block, floor_db};
    for (std::int64_t o = first_offset; o <= last_offset; ++o) {
        const LadderCandidate c{o * block, LadderScores::score(slots, prefix.data(), 0, blocks, o)};
        if (c.contrast_db >= ladder_min_contrast_db)
            strong.push_back(c);
        // The first offset is taken whatever it scores, so `best` holds a real score; after it
        // only a higher one replaces it, which leaves the earliest of equals.
        if (c.contrast_db > best.contrast_db || o == first_offset)
            best = c;
    }
    return strongest_apart(strong, best, rate_hz);
}

Span stretch_around(const LadderCandidate& candidate, double rate_hz, std::int64_t frames)
{
    const std::int64_t block = stretch_block_samples(rate_hz);
    const auto margin =
        static_cast<std::int64_t>(std::ceil(margin_s * rate_hz / static_cast<double>(block))) *
        block;
    const auto ladder = static_cast<std::int64_t>(std::ceil(ladder_s * rate_hz));
    // Clamped to zero before the division, which would round a negative value up instead of down.
    const std::int64_t first =
        std::max<std::int64_t>(0, candidate.first_sample - margin) / block * block;
    // At 48000 Hz a candidate at 96000 gives 48000 to 624000, or less where the file ends sooner.
    const std::int64_t last = std::min(frames, candidate.first_sample + ladder + margin);
    return {first, std::max<std::int64_t>(0, last - first)};
}

}  // namespace toneladder::measure
