// The candidates, as the locating first sees them: the capture's energy in
// short blocks, scored at every offset of the ladder (its tones against its
// silences), and what the tones' slots hold under a timeline (nothing, another
// sound, or their own frequency).  Private to the locating (locate.cpp and
// lost_stretch.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ladder.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

constexpr double slot_s = block_samples / static_cast<double>(sample_rate_hz);
constexpr double ladder_s = sample_count / static_cast<double>(sample_rate_hz);

// A projection this short has a main lobe of +-50 Hz: a tone 1000 ppm off
// at 11 kHz keeps 85 % of its power in it, the neighbouring tones 250 Hz
// away fall outside.  Half the power lies between the two.
constexpr double probe_s = 0.020;
constexpr double probe_power_fraction = 0.5;
// Tones judged by their frequency: at least this many standing out of the
// silences (a system may filter the rest away), and of those, this fraction
// must hold their frequency.
constexpr int min_standing_out = 3;
constexpr double min_matching_fraction = 0.6;

// The file cut into blocks of `samples` samples, `duration_s` long.
struct EnergyBlocks {
    std::int64_t samples = 1;
    double duration_s = 0;
    std::int64_t count = 0;
};

EnergyBlocks energy_blocks(std::size_t file_samples, double rate_hz);

// The blocks a stretch of `covered_s` takes.
std::int64_t covered_blocks(const EnergyBlocks& b, double covered_s);

// A slot's central part, in blocks from the ladder's start.
struct SlotRange {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    bool on = false;
    const Slot* slot = nullptr;
};

// The silences and the tones usable at this rate.
std::vector<SlotRange> slot_ranges(const EnergyBlocks& b, double rate_hz);

// The blocks' log energies (dB) as prefix sums, so that a slot's mean at
// any offset costs two look-ups.
struct EnergyProfile {
    std::vector<double> prefix;
    std::int64_t first = 0;  // the blocks [first, blocks) are looked at
    std::int64_t blocks = 0;

    // Whether the slot lies in the file with the ladder `offset` blocks in.
    bool inside(std::int64_t offset, const SlotRange& r) const
    {
        return offset + r.lo >= first && offset + r.hi <= blocks;
    }
    // The slot's mean log energy (dB) with the ladder `offset` blocks in.
    double mean_db(std::int64_t offset, const SlotRange& r) const
    {
        return (prefix[static_cast<std::size_t>(offset + r.hi)] -
                prefix[static_cast<std::size_t>(offset + r.lo)]) /
               static_cast<double>(r.hi - r.lo);
    }
};

EnergyProfile energy_profile(SampleView samples, const EnergyBlocks& b);

// The tones' mean log energy less the silences' (dB) at offsets
// first_offset + i, i = 0..score.size() - 1 (blocks).
struct OffsetScores {
    std::int64_t first_offset = 0;
    std::vector<double> score;
};

// The tones' mean log energy less the silences' (dB) with the ladder
// `offset` blocks in, over the slots inside the profile.
double offset_score(const EnergyProfile& profile, const std::vector<SlotRange>& ranges,
                    std::int64_t offset);

// Every offset where covered_s of the ladder lie in the file: a capture
// may hold anything before it, for as long as it likes, and may start or end
// inside it (those tones are then not captured).
OffsetScores score_offsets(const EnergyProfile& profile, const std::vector<SlotRange>& ranges,
                           const EnergyBlocks& b, double covered_s);

// The candidates: the pattern repeats every second, and a capture may hold
// several takes, so every offset that is the best within half a second is
// kept, of those whose tones stand out of the silences (the ladder's
// pattern, not a level that wanders).  In falling order of score, ties to
// the earlier offset.
std::vector<std::int64_t> best_offsets(const OffsetScores& scores, const EnergyBlocks& b);

// Fraction of the power of x[first, first + count) at omega: 1 for a pure
// sine there, about 0 for noise or another frequency.
double power_fraction(SampleView x, std::int64_t first, std::int64_t count, double omega);

// What a usable tone's slot holds with the ladder `offset` blocks in: not
// a tone there (outside the profile, or not standing out of its silences,
// or too far below the loudest), another sound, or its own frequency.
enum class Heard { nothing, other, own };

std::array<Heard, tone_count> heard_tones(SampleView samples, const Timeline& t,
                                          std::int64_t offset, const std::vector<SlotRange>& ranges,
                                          const EnergyProfile& profile);

// Of the tones heard, how many hold their own frequency.
struct HeardCount {
    int standing_out = 0;
    int matching = 0;
};

HeardCount count_heard(const std::array<Heard, tone_count>& heard);

// The fraction of the tones standing out of the silences (and not too far
// below the loudest), with the ladder `offset` blocks in, that hold their
// own frequency (0 where fewer than min_standing_out stand out).
double matching_fraction(SampleView samples, const Timeline& t, std::int64_t offset,
                         const std::vector<SlotRange>& ranges, const EnergyProfile& profile);

}  // namespace toneladder::measure
