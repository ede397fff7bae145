// Proposers of dropouts and steps inside a tone: its gaps, its best split and
// its switches to the next.
#include "measure/analysis/dropouts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "core/portable_math.h"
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
// And it starts and ends within a sample: the block beside it, from the
// tone's last sample before it or first after, holds this many times the
// block inside it.  A room's null falls by five times in a block; a gap
// under noise 40 dB down, even at a null of a tone's beat near Nyquist, by
// forty.
constexpr double edge_contrast = 10;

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

// A sample held in place of those missing (a USB frame lost, a buffer
// that repeats its last value) or zeros for as long as one audio frame,
// 1 ms, less a margin for a frame of 22 samples at 22050 Hz.  That is
// longer than the lowest tone's period (0.8 ms), and no tone holds one
// value for a period: a clipped one holds its peak for less than half.
constexpr double held_min_s = 0.0009;
// A held run across a switch between tones lies this long on either side:
// a tone's own end is no run at all.
constexpr double held_side_s = 0.0001;
// A tone this faint (-66 dBFS, 16 LSB of 16 bits) may be quantised to one
// code for a while where it is there at all: its held runs say nothing.
constexpr double held_min_amplitude = 16.0 / 32768;

// The runs of one value in [first, last) at least `count` samples long,
// each as [its first sample, one past its last); zeros below zero_below
// count as one value.
std::vector<std::pair<std::int64_t, std::int64_t>> held_runs(SampleView x, std::int64_t first,
                                                             std::int64_t last, std::int64_t count)
{
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    const auto same = [&](std::int64_t i, std::int64_t j) {
        const float a = x[static_cast<std::size_t>(i)];
        const float b = x[static_cast<std::size_t>(j)];
        return a == b || (std::fabs(a) < zero_below && std::fabs(b) < zero_below);
    };
    std::int64_t from = first;
    for (std::int64_t i = first + 1; i <= last; ++i) {
        if (i < last && same(from, i))
            continue;
        if (i - from >= count)
            runs.emplace_back(from, i);
        from = i;
    }
    return runs;
}

std::int64_t held_samples(double rate_hz)
{
    return static_cast<std::int64_t>(std::ceil(held_min_s * rate_hz));
}

// The envelope of x over [first, first + count): its RMS times sqrt 2.
double envelope(SampleView x, std::int64_t first, std::int64_t count)
{
    return std::sqrt(2 * sum_of_squares(x, first, first + count) / static_cast<double>(count));
}

// A splice is placed on a grid this fine, each piece at least this long.
constexpr double splice_block_s = 0.00025;
// The rotation that turns the fits' sine is anchored on the library's
// every this many blocks: it drifts by 1e-16 a sample.
constexpr std::int64_t anchor_blocks = 32;
// Where the timeline puts a tone's edges to a fraction of a millisecond, a
// splice is sought this far in from them.
constexpr double splice_edge_guard_s = 0.0005;
constexpr double min_piece_s = 0.001;
// A splice leaves the level as it was; an echo arriving, a room's build-up
// or a beat change it.
constexpr double max_splice_level_change = 0.005;
// The two-piece fit must explain this many times what it leaves.
constexpr double min_splice_gain = 20;
// A splice this near a switch between tones is sought with it (a repeat
// of 50 ms, the longest sought, ending with its tone lies 100 ms from it),
// in this many passes; found, it must gain at least this fraction of the
// energy between the two.
constexpr double splice_near_switch_s = 0.105;
constexpr int splice_switch_passes = 3;
constexpr double min_blurred_gain = 0.25;

// The sums a least-squares fit of a sin + b cos + c needs, over a stretch.
struct PieceSums {
    double xs = 0, xc = 0, x = 0, ss = 0, cc = 0, sc = 0, s = 0, c = 0, n = 0, xx = 0;

    PieceSums operator-(const PieceSums& o) const
    {
        return {xs - o.xs, xc - o.xc, x - o.x, ss - o.ss, cc - o.cc,
                sc - o.sc, s - o.s,   c - o.c, n - o.n,   xx - o.xx};
    }
    void add(const PieceSums& o)
    {
        xs += o.xs, xc += o.xc, x += o.x, ss += o.ss, cc += o.cc;
        sc += o.sc, s += o.s, c += o.c, n += o.n, xx += o.xx;
    }
};

// The least-squares sine and DC over a stretch: a (of sin) and b (of cos),
// and the energy the fit takes out of the stretch.
struct PieceFit {
    double a = 0, b = 0, explained = 0;
};

PieceFit fit_piece(const PieceSums& p)
{
    // The normal equations [ss sc s; sc cc c; s c n] (a b d) = (xs xc x),
    // by Cramer's rule.
    const double det = p.ss * (p.cc * p.n - p.c * p.c) - p.sc * (p.sc * p.n - p.c * p.s) +
                       p.s * (p.sc * p.c - p.cc * p.s);
    if (!(std::fabs(det) > 0))
        return {};
    const double da = p.xs * (p.cc * p.n - p.c * p.c) - p.sc * (p.xc * p.n - p.c * p.x) +
                      p.s * (p.xc * p.c - p.cc * p.x);
    const double db = p.ss * (p.xc * p.n - p.x * p.c) - p.xs * (p.sc * p.n - p.c * p.s) +
                      p.s * (p.sc * p.x - p.xc * p.s);
    const double dd = p.ss * (p.cc * p.x - p.c * p.xc) - p.sc * (p.sc * p.x - p.c * p.xs) +
                      p.xs * (p.sc * p.c - p.cc * p.s);
    PieceFit f{da / det, db / det, 0};
    f.explained = f.a * p.xs + f.b * p.xc + dd / det * p.x;
    return f;
}

}  // namespace

std::optional<SplitFit> best_split(SampleView x, double rate_hz, double first, double last,
                                   double omega_rad)
{
    const auto guard = std::llround(splice_edge_guard_s * rate_hz);
    const auto lo = std::max<std::int64_t>(0, std::llround(first) + guard);
    const auto hi =
        std::min<std::int64_t>(static_cast<std::int64_t>(x.size()), std::llround(last) - guard);
    const auto block = std::max<std::int64_t>(1, std::llround(splice_block_s * rate_hz));
    const auto min_blocks = std::max<std::int64_t>(1, std::llround(min_piece_s * rate_hz) / block);
    const std::int64_t blocks = (hi - lo) / block;
    if (blocks < 2 * min_blocks + 1)
        return std::nullopt;
    // Running sums at every block boundary, the phase from lo.
    std::vector<PieceSums> running(static_cast<std::size_t>(blocks + 1));
    const double cos_step = portable::cos(omega_rad);
    const double sin_step = portable::sin(omega_rad);
    double s = 0;
    double c = 1;
    for (std::int64_t b = 0; b < blocks; ++b) {
        const std::int64_t from = lo + b * block;
        if (b % anchor_blocks == 0) {
            s = portable::sin(omega_rad * static_cast<double>(b * block));
            c = portable::cos(omega_rad * static_cast<double>(b * block));
        }
        PieceSums sums;
        for (std::int64_t i = from; i < from + block; ++i) {
            const double v = x[static_cast<std::size_t>(i)];
            sums.xs += v * s, sums.xc += v * c, sums.x += v, sums.ss += s * s;
            sums.cc += c * c, sums.sc += s * c, sums.s += s, sums.c += c, sums.xx += v * v;
            const double next_c = c * cos_step - s * sin_step;
            s = s * cos_step + c * sin_step;
            c = next_c;
        }
        sums.n = static_cast<double>(block);
        running[static_cast<std::size_t>(b + 1)] = running[static_cast<std::size_t>(b)];
        running[static_cast<std::size_t>(b + 1)].add(sums);
    }
    const PieceSums& whole = running.back();
    const double one_piece = fit_piece(whole).explained;
    double best = -1;
    std::int64_t best_at = 0;
    for (std::int64_t k = min_blocks; k <= blocks - min_blocks; ++k) {
        const PieceSums& before = running[static_cast<std::size_t>(k)];
        const double two_pieces = fit_piece(before).explained + fit_piece(whole - before).explained;
        if (two_pieces > best) {
            best = two_pieces;
            best_at = k;
        }
    }
    // Then to the sample, within a block of that boundary either way: a
    // few samples on the wrong side of a short piece bend its fit.
    PieceSums before = running[static_cast<std::size_t>(best_at)];
    std::int64_t split_at = lo + best_at * block;
    PieceSums growing = running[static_cast<std::size_t>(best_at - 1)];
    const std::int64_t from = lo + (best_at - 1) * block;
    s = portable::sin(omega_rad * static_cast<double>(from - lo));
    c = portable::cos(omega_rad * static_cast<double>(from - lo));
    for (std::int64_t i = from; i < std::min(lo + blocks * block, from + 2 * block); ++i) {
        if (i > from) {
            const double two_pieces =
                fit_piece(growing).explained + fit_piece(whole - growing).explained;
            if (two_pieces > best) {
                best = two_pieces;
                before = growing;
                split_at = i;
            }
        }
        const double v = x[static_cast<std::size_t>(i)];
        growing.add({v * s, v * c, v, s * s, c * c, s * c, s, c, 1, v * v});
        const double next_c = c * cos_step - s * sin_step;
        s = s * cos_step + c * sin_step;
        c = next_c;
    }
    const PieceFit early = fit_piece(before);
    const PieceFit late = fit_piece(whole - before);
    const double left = whole.xx - best;
    const double early_level = portable::hypot(early.a, early.b);
    const double late_level = portable::hypot(late.a, late.b);
    if (!(early_level > 0) || !(late_level > 0))
        return std::nullopt;
    SplitFit split;
    split.at = static_cast<double>(split_at);
    // The phase of a sin + b cos is atan2(b, a).
    split.jump_rad =
        std::remainder(portable::atan2(late.b, late.a) - portable::atan2(early.b, early.a), 2 * pi);
    split.level_ratio = late_level / early_level;
    split.gain = left > 0 ? (best - one_piece) / left : std::numeric_limits<double>::infinity();
    return split;
}

namespace {

// The running sums of a fit at omega_rad over x[first, last), at every
// sample boundary: [i] over x[first, first + i).
std::vector<PieceSums> running_sums(SampleView x, std::int64_t first, std::int64_t last,
                                    double omega_rad)
{
    std::vector<PieceSums> running(static_cast<std::size_t>(last - first + 1));
    const double cos_step = portable::cos(omega_rad);
    const double sin_step = portable::sin(omega_rad);
    double s = 0;
    double c = 1;
    for (std::int64_t i = first; i < last; ++i) {
        const double v = x[static_cast<std::size_t>(i)];
        PieceSums& next = running[static_cast<std::size_t>(i - first + 1)];
        next = running[static_cast<std::size_t>(i - first)];
        next.add({v * s, v * c, v, s * s, c * c, s * c, s, c, 1, v * v});
        const double next_c = c * cos_step - s * sin_step;
        s = s * cos_step + c * sin_step;
        c = next_c;
    }
    return running;
}

// The sample within search_samples of `expected` whose split explains the
// most of the samples: explained(i) with the split i samples past lo.
template <typename Explained>
double best_split_at(double expected, double search_samples, std::int64_t lo,
                     const Explained& explained)
{
    double best = -1;
    std::int64_t best_at = std::llround(expected);
    for (std::int64_t at = std::llround(expected - search_samples);
         at <= std::llround(expected + search_samples); ++at) {
        const double e = explained(static_cast<std::size_t>(at - lo));
        if (e > best) {
            best = e;
            best_at = at;
        }
    }
    return static_cast<double>(best_at);
}

}  // namespace

std::optional<double> tone_switch(SampleView x, double rate_hz, double expected,
                                  double search_samples, double omega_before_rad,
                                  double omega_after_rad)
{
    const auto lo = std::llround(expected - 2 * search_samples);
    const auto hi = std::llround(expected + 2 * search_samples);
    if (lo < 0 || hi > static_cast<std::int64_t>(x.size()) || hi <= lo)
        return std::nullopt;
    const std::vector<PieceSums> before = running_sums(x, lo, hi, omega_before_rad);
    const std::vector<PieceSums> after = running_sums(x, lo, hi, omega_after_rad);
    const PieceSums& whole = after.back();
    const auto two_pieces = [&](std::size_t i) {
        return fit_piece(before[i]).explained + fit_piece(whole - after[i]).explained;
    };
    const double found = best_split_at(expected, search_samples, lo, two_pieces);
    // A stretch repeated or deleted within a few milliseconds of the switch
    // leaves the tone on one side of it at two phases: two pieces then put
    // the switch at the splice.  Three pieces, the middle one the tone of
    // the side it lies on at a phase of its own, find both.
    const auto at = static_cast<std::size_t>(std::llround(found) - lo);
    const auto three_pieces = [&](std::size_t splice, std::size_t change) {
        if (change > splice)
            return fit_piece(before[splice]).explained +
                   fit_piece(before[change] - before[splice]).explained +
                   fit_piece(whole - after[change]).explained;
        return fit_piece(before[change]).explained +
               fit_piece(after[splice] - after[change]).explained +
               fit_piece(whole - after[splice]).explained;
    };
    // Every piece is no shorter than a splice's pieces are: a sine and a
    // DC fitted to a few samples explain them to rounding's noise.
    const auto shortest = static_cast<std::size_t>(std::llround(min_piece_s * rate_hz));
    const auto reach = static_cast<std::size_t>(std::llround(splice_near_switch_s * rate_hz));
    const std::size_t first = std::max(at > reach ? at - reach : 0, shortest);
    const std::size_t last = std::min(at + reach, before.size() - 1 - shortest);
    struct Pieces {
        double explained;
        std::size_t splice;
        std::size_t change;
    };
    // In turn one of the two, then the other, then the first again, each
    // from where the two pieces put the switch.
    const auto alternated = [&](bool switch_first) {
        Pieces p{two_pieces(at), at, at};
        for (int pass = 0; pass < splice_switch_passes; ++pass) {
            const bool moving_switch = (pass % 2 == 0) == switch_first;
            const std::size_t keep = moving_switch ? p.splice : p.change;
            double pass_best = -1;
            std::size_t pass_at = keep;
            for (std::size_t i = first; i <= last; ++i) {
                if (i + shortest > keep && i < keep + shortest)
                    continue;
                const double e =
                    moving_switch ? three_pieces(p.splice, i) : three_pieces(i, p.change);
                if (e > pass_best) {
                    pass_best = e;
                    pass_at = i;
                }
            }
            if (pass_best > p.explained) {
                p.explained = pass_best;
                (moving_switch ? p.change : p.splice) = pass_at;
            }
        }
        return p;
    };
    // Two pieces put the switch between the splice and the switch as often
    // as at the splice: from there either may be the nearer.
    const Pieces switch_first = alternated(true);
    const Pieces splice_first = alternated(false);
    const Pieces& three =
        splice_first.explained > switch_first.explained ? splice_first : switch_first;
    const double best = three.explained;
    const std::size_t splice = three.splice;
    const std::size_t change = three.change;
    const double left = whole.xx - best;
    const double gained = best - two_pieces(at);
    // Two pieces put the switch at a splice only where its jump is large,
    // and the three then gain much of the middle piece's energy; near
    // Nyquist a short piece of either tone at a phase of its own fits a
    // few milliseconds of the other all but as well.
    const double middle = (before[std::max(splice, change)] - before[std::min(splice, change)]).xx;
    if (change != at && gained > min_splice_gain * std::max(left, 0.0) &&
        gained > min_blurred_gain * middle)
        return static_cast<double>(lo) + static_cast<double>(change);
    return found;
}

std::optional<double> tone_end(SampleView x, double expected, double search_samples,
                               double span_samples, double omega_rad)
{
    const auto lo = std::llround(expected - search_samples - span_samples);
    const auto hi = std::llround(expected + search_samples + span_samples);
    if (lo < 0 || hi > static_cast<std::int64_t>(x.size()) || hi <= lo)
        return std::nullopt;
    const std::vector<PieceSums> before = running_sums(x, lo, hi, omega_rad);
    const PieceSums& whole = before.back();
    return best_split_at(expected, search_samples, lo, [&](std::size_t i) {
        // After the end a DC alone: it takes its mean's energy.
        const PieceSums after = whole - before[i];
        return fit_piece(before[i]).explained + (after.n > 0 ? after.x * after.x / after.n : 0.0);
    });
}

bool split_changes(const SplitFit& split)
{
    return split.gain > min_splice_gain &&
           (std::fabs(split.jump_rad) >= min_splice_jump_rad ||
            std::fabs(split.level_ratio - 1) > max_splice_level_change);
}

bool is_splice(const SplitFit& split)
{
    return split.gain > min_splice_gain && std::fabs(split.jump_rad) >= min_splice_jump_rad &&
           std::fabs(split.level_ratio - 1) <= max_splice_level_change;
}

std::optional<double> held_across(SampleView x, double rate_hz, double at, double amplitude)
{
    if (!(amplitude >= held_min_amplitude))
        return std::nullopt;
    // Runs twice a frame either way are sought, and only those that end
    // inside: a longer one is a silence, not a frame.
    const std::int64_t count = held_samples(rate_hz);
    const std::int64_t switch_at = std::llround(at);
    const auto from = std::max<std::int64_t>(0, switch_at - 2 * count);
    const auto to =
        std::min<std::int64_t>(static_cast<std::int64_t>(x.size()), switch_at + 2 * count);
    // A tone that ends into digital silence (the next one removed) holds
    // its own samples up to the switch.
    const auto side = std::max<std::int64_t>(1, std::llround(held_side_s * rate_hz));
    for (const std::pair<std::int64_t, std::int64_t>& held : held_runs(x, from, to, count)) {
        if (held.first <= switch_at - side && held.second >= switch_at + side &&
            held.first > from && held.second < to)
            return static_cast<double>(held.first);
    }
    return std::nullopt;
}

bool zeros_at(SampleView x, double rate_hz, double at)
{
    const auto block = std::max<std::int64_t>(1, std::llround(gap_block_s * rate_hz));
    const auto from = std::max<std::int64_t>(0, std::llround(at) - block);
    const auto to = std::min<std::int64_t>(static_cast<std::int64_t>(x.size()),
                                           std::llround(at) + (gap_blocks + 1) * block);
    return zero_run(x, from, to, gap_blocks * block) >= 0 ||
           !held_runs(x, from, to, held_samples(rate_hz)).empty();
}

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
    // Each gap as the samples it spoils, [first, last), the blocks beside
    // it included.
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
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
        const bool loud_beside = (onset - block >= lo && envelope(x, onset - block, block) >=
                                                             abrupt_fraction * amplitude) ||
                                 (end + 2 * block <= hi &&
                                  envelope(x, end + block, block) >= abrupt_fraction * amplitude);
        // A gap falls to its floor within a sample on each side the tone
        // lies on; a room's null, where a tone's build-up cancels the decay
        // of the one before, falls over a millisecond or more.
        std::int64_t resumes = end - block;
        while (resumes < hi && quiet(resumes))
            ++resumes;
        const bool sharp_before =
            onset - block < lo || onset + block > hi ||
            envelope(x, onset - block, block) >= edge_contrast * envelope(x, onset, block);
        const bool sharp_after =
            resumes - block < lo || resumes + block > hi ||
            envelope(x, resumes, block) >= edge_contrast * envelope(x, resumes - block, block);
        const bool abrupt = loud_beside && sharp_before && sharp_after;
        // Near Nyquist a gap of zeros may lie between two of the beat's
        // nulls, where nothing around it is loud: its zeros show it.
        const std::int64_t zeros = abrupt ? -1
                                          : zero_run(x, std::max(lo, onset - block),
                                                     std::min(hi, end + block), gap_blocks * block);
        if (!abrupt && zeros < 0) {
            b = end - block;
            run = 0;
            continue;
        }
        if (zeros >= 0)
            onset = zeros;
        gaps.emplace_back(onset - block, std::min(hi, end + block));
        b = end - block;
        run = 0;
    }
    // A gap shorter than the envelope's blocks see, or one not quiet at
    // all, where its samples are zeros or one value held.
    if (amplitude >= held_min_amplitude) {
        for (const std::pair<std::int64_t, std::int64_t>& held :
             held_runs(x, lo, hi, held_samples(rate_hz))) {
            const bool known = std::any_of(gaps.begin(), gaps.end(), [&](const auto& g) {
                return held.first < g.second && held.second > g.first;
            });
            if (!known)
                gaps.emplace_back(held.first - block, std::min(hi, held.second + block));
        }
    }
    std::sort(gaps.begin(), gaps.end());
    std::int64_t clean_from = lo;
    for (const auto& [first_spoilt, last_spoilt] : gaps) {
        out.onsets.push_back(static_cast<double>(first_spoilt + block));
        if (first_spoilt - clean_from > out.clean.count)
            out.clean = {clean_from, first_spoilt - clean_from};
        clean_from = std::max(clean_from, last_spoilt);
    }
    if (hi - clean_from > out.clean.count)
        out.clean = {clean_from, hi - clean_from};
    return out;
}

}  // namespace toneladder::measure
