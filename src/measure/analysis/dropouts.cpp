#include "measure/analysis/dropouts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

// The envelope is read in blocks this long; a gap is at least this many
// blocks in a row below this fraction of the tone: 1.5 ms, so that a 2 ms
// run lies over three whole blocks wherever it falls.
constexpr double gap_block_s = 0.0005;
constexpr int gap_blocks = 3;
constexpr double gap_fraction = 0.05;
// A gap starts or ends abruptly: the block beside it holds the tone at
// this fraction of its amplitude at least.  A beat, a room's modes or a
// codec's low-pass fade a tone through a null over milliseconds.
constexpr double abrupt_fraction = 0.3;

// A digital capture's missing samples may be exact zeros, or all but: below
// one LSB of 24 bits.  No tone, however near its beat's null, and no noise
// holds this many samples in a row that small.
constexpr float zero_below = 1.0F / (1 << 23);

// The first run of at least `count` samples below zero_below in [first,
// last): its first sample, or -1.
std::int64_t zero_run(SampleView x, std::int64_t first, std::int64_t last, std::int64_t count)
{
    std::int64_t run = 0;
    for (std::int64_t i = first; i < last; ++i) {
        run = std::fabs(x[static_cast<std::size_t>(i)]) < zero_below ? run + 1 : 0;
        if (run == count)
            return i + 1 - count;
    }
    return -1;
}

// The envelope of x over [first, first + count): its RMS times sqrt 2.
double envelope(SampleView x, std::int64_t first, std::int64_t count)
{
    return std::sqrt(2 * sum_of_squares(x, first, first + count) / static_cast<double>(count));
}

}  // namespace

ToneGlitches find_glitches(SampleView x, double rate_hz, double first, double last,
                           double omega_rad, double amplitude)
{
    ToneGlitches out;
    const auto lo = std::max<std::int64_t>(0, std::llround(first));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(x.size()), std::llround(last));
    if (hi <= lo || !(amplitude > 0))
        return out;
    const auto block = std::max<std::int64_t>(1, std::llround(gap_block_s * rate_hz));
    const double level = gap_fraction * amplitude;
    // Near Nyquist a steady tone's samples beat through zero: the blocks
    // below the level at a null span 2 level / (A distance) samples.
    const double distance_rad = std::min(omega_rad, pi - omega_rad);
    const auto count = static_cast<std::int64_t>(std::max(
        static_cast<double>(gap_blocks),
        std::ceil(2 * gap_fraction / std::max(distance_rad, 1e-9) / static_cast<double>(block)) +
            1));
    const auto quiet = [&](std::int64_t i) {
        return std::fabs(x[static_cast<std::size_t>(i)]) < level;
    };
    std::int64_t clean_from = lo;
    const auto keep_clean = [&](std::int64_t to) {
        if (to - clean_from > out.clean.count)
            out.clean = {clean_from, to - clean_from};
    };
    std::int64_t run = 0;
    for (std::int64_t b = lo; b + block <= hi; b += block) {
        if (envelope(x, b, block) >= level) {
            run = 0;
            continue;
        }
        if (++run != count)
            continue;
        // The quiet run's first sample, back into the block before it.
        std::int64_t onset = b - (count - 1) * block;
        while (onset > std::max(lo, b - count * block) && quiet(onset - 1))
            --onset;
        // And its end: the first block loud again.
        std::int64_t end = b + block;
        while (end + block <= hi && envelope(x, end, block) < level)
            end += block;
        const bool abrupt = (onset - block >= lo &&
                             envelope(x, onset - block, block) >= abrupt_fraction * amplitude) ||
                            (end + 2 * block <= hi &&
                             envelope(x, end + block, block) >= abrupt_fraction * amplitude);
        // Near Nyquist a gap of zeros may lie between two of the beat's
        // nulls, where nothing around it is loud: its zeros show it.
        const std::int64_t zeros =
            abrupt ? -1
                   : zero_run(x, std::max(lo, onset - block), std::min(hi, end + block),
                              gap_blocks * block);
        if (!abrupt && zeros < 0) {
            b = end - block;
            run = 0;
            continue;
        }
        if (zeros >= 0)
            onset = zeros;
        out.onsets.push_back(static_cast<double>(onset));
        keep_clean(onset - block);
        clean_from = std::min(hi, end + block);
        b = end - block;
        run = 0;
    }
    keep_clean(hi);
    return out;
}

}  // namespace toneladder::measure
