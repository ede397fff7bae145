// A proposer of the timeline: the fits of the start and the clock to the
// ladder's edges.
#include "measure/analysis/edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core/ladder.h"
#include "core/portable_math.h"

namespace toneladder::measure {

namespace {

// The steady levels: the mean energies of 10 ms sub-blocks, kept where they
// agree with their median within this ratio.
constexpr std::int64_t level_sub_blocks = 11;  // 10 ms each
constexpr double level_consensus_ratio = 1.25;

// The level of a steady stretch [first, last) of file samples, from the
// mean energies of its sub-blocks, so that a gap or a click inside it does
// not move it.  Samples outside the file count as silence.
double steady_level(SampleView x, std::int64_t first, std::int64_t last)
{
    std::array<double, static_cast<std::size_t>(level_sub_blocks)> energy{};
    const std::int64_t length = last - first;
    for (std::int64_t i = 0; i < level_sub_blocks; ++i) {
        const std::int64_t lo = first + length * i / level_sub_blocks;
        const std::int64_t hi = first + length * (i + 1) / level_sub_blocks;
        energy[static_cast<std::size_t>(i)] =
            hi > lo ? sum_of_squares(x, lo, hi) / static_cast<double>(hi - lo) : 0;
    }
    std::array<double, static_cast<std::size_t>(level_sub_blocks)> sorted = energy;
    std::nth_element(sorted.begin(), sorted.begin() + level_sub_blocks / 2, sorted.end());
    const double median = sorted[level_sub_blocks / 2];
    // The mean of the sub-blocks near the median: as steady as the mean of
    // them all (a sub-block holds a fractional number of cycles), as
    // robust as the median.
    double sum = 0;
    int count = 0;
    for (const double e : energy) {
        if (e >= median / level_consensus_ratio && e <= median * level_consensus_ratio) {
            sum += e;
            ++count;
        }
    }
    return count > 0 ? sum / count : median;
}

// The search: +-35 ms, beyond what the coarse offset and a clock far off
// leave, then +-8 ms around what that found.  The levels come from 45 to
// 155 ms on either side: past the search and the ringing, short of the
// slot's other edge.  Between levels closer than 10 dB the balance is too
// weak to place an edge.
constexpr double edge_search_s = 0.035;
constexpr double edge_refine_s = 0.008;
constexpr double level_near_s = 0.045;
constexpr double min_edge_contrast = 10;  // energy ratio, 10 dB

// Places a step of energy expected near `expected` (file samples) by an
// energy balance: with `on` and `off` the levels of the steady parts on
// either side, the sum of x^2 over [a, b) = off (p - a) + on (b - p) for a
// rising edge at p.  Outside the file counts as silence, so that a file
// starting with the ladder still has its first edge.
bool place_edge(SampleView x, double rate_hz, double expected, bool rising, double& edge,
                double& level)
{
    const auto n = static_cast<std::int64_t>(x.size());
    const auto at = [&](double offset_s) { return std::llround(expected + offset_s * rate_hz); };
    const std::int64_t a = std::max<std::int64_t>(at(-edge_search_s), 0);
    const std::int64_t b = std::min<std::int64_t>(at(edge_search_s), n);
    if (b <= a)
        return false;
    const double before = steady_level(x, at(-level_far_s), at(-level_near_s));
    const double after = steady_level(x, at(level_near_s), at(level_far_s));
    const double on = rising ? after : before;
    const double off = rising ? before : after;
    if (!(on > min_edge_contrast * off))
        return false;
    const auto balance = [&](std::int64_t lo, std::int64_t hi) {
        const double total = sum_of_squares(x, lo, hi);
        const auto dl = static_cast<double>(lo);
        const auto dh = static_cast<double>(hi);
        const double p = rising ? (on * dh - off * dl - total) / (on - off)
                                : (total + on * dl - off * dh) / (on - off);
        return p >= dl && p <= dh ? p : std::numeric_limits<double>::quiet_NaN();
    };
    // Once over the whole search, then over a narrower span around what
    // that found, so that a gap near the edge but not at it stays outside.
    const double coarse = balance(a, b);
    if (!std::isfinite(coarse))
        return false;
    const auto half = std::llround(edge_refine_s * rate_hz);
    const std::int64_t lo = std::max<std::int64_t>(std::llround(coarse) - half, 0);
    const std::int64_t hi = std::min<std::int64_t>(std::llround(coarse) + half, n);
    const double p = hi > lo ? balance(lo, hi) : coarse;
    edge = std::isfinite(p) ? p : coarse;
    level = on;
    return true;
}

// The line through the edges leaves out up to three that disagree with it
// by over 1 ms (a gap or a click beside them), and keeps three at least.
constexpr std::size_t min_line_edges = 3;
constexpr std::size_t max_outlier_edges = 3;
// A step needs this many edges on either side: a single edge alone on one
// side (a tone at the end of what a codec lets through) is not evidence.
constexpr double min_edges_per_side = 2;

// file = start[g] + slope * ladder, g = 0 for the edges before `split`
// (ladder samples), 1 from it on, fitted by least squares without up to
// max_outlier_edges of the edges that disagree most with it.
struct EdgeLines {
    bool fitted = false;
    std::array<double, 2> start{};
    double slope = 0;
    double worst_error = 0;  // file samples, over the edges kept
    std::size_t left_out = 0;
};

EdgeLines fit_edge_lines(std::vector<Edge> edges, double split, double tolerance)
{
    EdgeLines best;
    for (;;) {
        std::array<double, 2> mean_l{};
        std::array<double, 2> mean_f{};
        std::array<double, 2> count{};
        for (const Edge& e : edges) {
            const std::size_t g = e.ladder_samples < split ? 0 : 1;
            mean_l[g] += e.ladder_samples;
            mean_f[g] += e.file_samples;
            count[g] += 1;
        }
        for (std::size_t g = 0; g < 2; ++g) {
            mean_l[g] /= std::max(count[g], 1.0);
            mean_f[g] /= std::max(count[g], 1.0);
        }
        double sxx = 0;
        double sxy = 0;
        for (const Edge& e : edges) {
            const std::size_t g = e.ladder_samples < split ? 0 : 1;
            sxx += (e.ladder_samples - mean_l[g]) * (e.ladder_samples - mean_l[g]);
            sxy += (e.ladder_samples - mean_l[g]) * (e.file_samples - mean_f[g]);
        }
        const bool split_used = std::isfinite(split);
        if (!(sxx > 0) ||
            (split_used && (count[0] < min_edges_per_side || count[1] < min_edges_per_side)))
            return best;
        EdgeLines fit;
        fit.fitted = true;
        fit.slope = sxy / sxx;
        for (std::size_t g = 0; g < 2; ++g)
            fit.start[g] = mean_f[g] - fit.slope * mean_l[g];
        if (!split_used)
            fit.start[1] = fit.start[0];
        fit.left_out = best.left_out;
        std::size_t worst = 0;
        for (std::size_t i = 0; i < edges.size(); ++i) {
            const std::size_t g = edges[i].ladder_samples < split ? 0 : 1;
            const double error = std::fabs(edges[i].file_samples -
                                           (fit.start[g] + fit.slope * edges[i].ladder_samples));
            if (error > fit.worst_error) {
                fit.worst_error = error;
                worst = i;
            }
        }
        best = fit;
        if (fit.worst_error <= tolerance || best.left_out == max_outlier_edges ||
            edges.size() <= min_line_edges)
            return best;
        edges.erase(edges.begin() + static_cast<std::ptrdiff_t>(worst));
        best.left_out += 1;
    }
}

// Edges whose tone lies more than this below the loudest edge's tone: a
// system's group delay and ringing are largest where it cuts deepest.
constexpr double edge_level_range_db = 20;

}  // namespace

std::vector<Edge> ladder_edges(SampleView x, const Timeline& coarse)
{
    std::vector<Edge> edges;
    double loudest = 0;
    // A take started late or stopped early cuts a tone: where the file's
    // start or end falls inside an edge's search, that edge would be placed
    // at the cut.  Only the ladder's first onset and its last end may stand
    // against the file's start or end, which count as silence.
    const auto n = static_cast<double>(x.size());
    const double search = edge_search_s * coarse.rate_hz;
    for (std::int16_t first = 1; first <= tone_count; first += tones_per_group) {
        const auto last = static_cast<std::int16_t>(first + tones_per_group - 1);
        double p = 0;
        double level = 0;
        const double onset = tone_start(first);
        const double onset_at = coarse.position_samples(onset);
        const bool onset_whole = first == 1 || (onset_at >= search && onset_at + search <= n);
        if (tone_usable(first, coarse.rate_hz) && onset_whole &&
            place_edge(x, coarse.rate_hz, onset_at, true, p, level))
            edges.push_back({onset, p, level});
        const double end = tone_start(last) + block_samples;
        const double end_at = coarse.position_samples(end);
        const bool end_whole = last == tone_count || (end_at >= search && end_at + search <= n);
        if (tone_usable(last, coarse.rate_hz) && end_whole &&
            place_edge(x, coarse.rate_hz, end_at, false, p, level))
            edges.push_back({end, p, level});
        loudest = std::max(loudest, level);
    }
    const double faintest = loudest * portable::exp10(-edge_level_range_db / 10);
    edges.erase(std::remove_if(edges.begin(), edges.end(),
                               [&](const Edge& e) { return e.level < faintest; }),
                edges.end());
    return edges;
}

namespace {

// A jump in the edges' timing counts as samples missing when it is at least
// this long and this many times the largest error the two lines leave.
constexpr double min_step_s = 0.0005;
constexpr double step_clarity = 3;

// The two lines with a jump between neighbouring edges that fit the edges
// best (fewest left out, then the smallest error), and the ladder sample
// they split at; not fitted where no jump is clear.
struct SplitLines {
    EdgeLines lines;
    double at = 0;
};

SplitLines best_split(const std::vector<Edge>& edges, double tolerance, double rate_hz)
{
    SplitLines best;
    for (std::size_t i = 1; i < edges.size(); ++i) {
        const double split = (edges[i - 1].ladder_samples + edges[i].ladder_samples) / 2;
        const EdgeLines two = fit_edge_lines(edges, split, tolerance);
        const double jump = std::fabs(two.start[1] - two.start[0]);
        if (!two.fitted || two.worst_error > tolerance || jump < min_step_s * rate_hz ||
            jump < step_clarity * two.worst_error)
            continue;
        if (!best.lines.fitted || two.left_out < best.lines.left_out ||
            (two.left_out == best.lines.left_out && two.worst_error < best.lines.worst_error)) {
            best.lines = two;
            best.at = split;
        }
    }
    return best;
}

// A clock further off than this is taken as this far.
constexpr double max_clock_ppm = 2000;

}  // namespace

void fit_edges(SampleView x, Located& located)
{
    const Timeline coarse = located.timeline;
    const std::vector<Edge> edges = ladder_edges(x, coarse);
    const double nominal_slope = coarse.rate_hz / sample_rate_hz;
    const double tolerance = edge_outlier_s * coarse.rate_hz;
    const auto accept = [&](const EdgeLines& lines) {
        located.timeline.start_samples = lines.start[0];
        located.timeline.clock_ppm =
            std::clamp((nominal_slope / lines.slope - 1) / ppm, -max_clock_ppm, max_clock_ppm);
    };
    const EdgeLines one = fit_edge_lines(edges, std::numeric_limits<double>::infinity(), tolerance);
    const SplitLines split = best_split(edges, tolerance, coarse.rate_hz);
    const EdgeLines& best = split.lines;
    const bool one_holds = one.fitted && one.worst_error <= tolerance;
    if (best.fitted && (!one_holds || best.left_out < one.left_out ||
                        step_clarity * best.worst_error < one.worst_error)) {
        accept(best);
        located.step.present = true;
        for (const Edge& e : edges) {
            if (e.ladder_samples < split.at)
                located.step.last_before_ladder = e.ladder_samples;
            else if (located.step.first_after_ladder <= located.step.last_before_ladder)
                located.step.first_after_ladder = e.ladder_samples;
        }
        located.step.shift_samples = best.start[1] - best.start[0];
        return;
    }
    if (one.fitted && std::fabs((nominal_slope / one.slope - 1) / ppm) <= max_clock_ppm)
        accept(one);
    else if (!edges.empty())
        located.timeline.start_samples =
            edges[0].file_samples - edges[0].ladder_samples * nominal_slope;
}

}  // namespace toneladder::measure
