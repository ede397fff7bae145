#include "measure/analysis/locate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "core/portable_math.h"
#include "measure/analysis/hypothesis.h"
#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

// The slots' geometry: the measuring window keeps clear of the 20 ms at
// either edge where filters and codecs ring.
constexpr double slot_s = block_samples / static_cast<double>(sample_rate_hz);
constexpr double window_guard_s = 0.020;
constexpr double window_s = slot_s - 2 * window_guard_s;
// Where a resampler's passband may still hold a tone.
constexpr double usable_nyquist_fraction = 0.95;

double mean_square(SampleView x, std::int64_t first, std::int64_t last)
{
    return last > first ? sum_of_squares(x, first, last) / static_cast<double>(last - first) : 0;
}

// Step 1, the coarse offset: the mean log energy of short blocks over each
// slot's central part, tones against silences, at every offset.

// Short beside the guard below, so that a slot's central part is known to
// within a block.
constexpr double energy_block_s = 0.002;
// Inside each slot: wide enough that a clock 1000 ppm off (10 ms over the
// ladder) keeps every slot's central part inside its slot.
constexpr double coarse_guard_s = 0.015;
constexpr double digital_silence_energy = 1e-20;  // -200 dB, so that log(0) stays finite
// A take started late or stopped early holds only part of the ladder: two
// whole groups of four tones and their silences place it, as many edges as
// a line and its outliers need.  The tones outside are not captured.
constexpr double min_covered_s = 2.0;
// A whole take lies in the file but for up to a second at its ends (a
// capture stopped early, a decoder's trimming).  Almost every capture holds
// one, and the offsets that place only part of a ladder are many: the
// search looks for whole takes first, and for parts only where none is.
constexpr double whole_covered_s = 9.0;
constexpr double ladder_s = sample_count / static_cast<double>(sample_rate_hz);

// The file cut into blocks of `samples` samples, `duration_s` long.
struct EnergyBlocks {
    std::int64_t samples = 1;
    double duration_s = 0;
    std::int64_t count = 0;
};

EnergyBlocks energy_blocks(std::size_t file_samples, double rate_hz)
{
    EnergyBlocks b;
    b.samples = std::max<std::int64_t>(1, std::llround(rate_hz * energy_block_s));
    b.duration_s = static_cast<double>(b.samples) / rate_hz;
    b.count = static_cast<std::int64_t>(file_samples) / b.samples;
    return b;
}

// The blocks a stretch of `covered_s` takes.
std::int64_t covered_blocks(const EnergyBlocks& b, double covered_s)
{
    return static_cast<std::int64_t>(std::floor(covered_s / b.duration_s));
}

// A slot's central part, in blocks from the ladder's start.
struct SlotRange {
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    bool on = false;
    const Slot* slot = nullptr;
};

// The silences and the tones usable at this rate.
std::vector<SlotRange> slot_ranges(const EnergyBlocks& b, double rate_hz)
{
    std::vector<SlotRange> ranges;
    for (const Slot& slot : schedule) {
        const double t0 = slot.first_sample / static_cast<double>(sample_rate_hz) + coarse_guard_s;
        const double t1 =
            slot.first_sample / static_cast<double>(sample_rate_hz) + slot_s - coarse_guard_s;
        SlotRange r;
        r.lo = static_cast<std::int64_t>(std::ceil(t0 / b.duration_s));
        r.hi = static_cast<std::int64_t>(std::floor(t1 / b.duration_s));
        r.on = !slot.is_silence();
        r.slot = &slot;
        if (slot.is_silence() || tone_usable(slot.tone, rate_hz))
            ranges.push_back(r);
    }
    return ranges;
}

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

EnergyProfile energy_profile(SampleView samples, const EnergyBlocks& b)
{
    EnergyProfile profile;
    profile.blocks = b.count;
    profile.prefix.assign(static_cast<std::size_t>(b.count) + 1, 0.0);
    for (std::int64_t k = 0; k < b.count; ++k) {
        double e = mean_square(samples, k * b.samples, (k + 1) * b.samples);
        if (!std::isfinite(e))
            e = 0;  // a block with a broken sample counts as silence
        profile.prefix[static_cast<std::size_t>(k) + 1] =
            profile.prefix[static_cast<std::size_t>(k)] +
            10 * portable::log10(e + digital_silence_energy);
    }
    return profile;
}

// The tones' mean log energy less the silences' (dB) at offsets
// first_offset + i, i = 0..score.size() - 1 (blocks).
struct OffsetScores {
    std::int64_t first_offset = 0;
    std::vector<double> score;
};

// The tones' mean log energy less the silences' (dB) with the ladder
// `offset` blocks in, over the slots inside the profile.
double offset_score(const EnergyProfile& profile, const std::vector<SlotRange>& ranges,
                    std::int64_t offset)
{
    double on = 0;
    double off = 0;
    int on_slots = 0;
    int off_slots = 0;
    for (const SlotRange& r : ranges) {
        if (!profile.inside(offset, r))
            continue;  // the ladder may begin before the file or end after it
        (r.on ? on : off) += profile.mean_db(offset, r);
        (r.on ? on_slots : off_slots) += 1;
    }
    return on_slots > 0 && off_slots > 0 ? on / on_slots - off / off_slots
                                         : -std::numeric_limits<double>::infinity();
}

// Every offset where covered_s of the ladder lie in the file: a capture
// may hold anything before it, for as long as it likes, and may start or end
// inside it (those tones are then not captured).
OffsetScores score_offsets(const EnergyProfile& profile, const std::vector<SlotRange>& ranges,
                           const EnergyBlocks& b, double covered_s)
{
    const auto ladder_blocks = static_cast<std::int64_t>(std::ceil(ladder_s / b.duration_s));
    OffsetScores out;
    out.first_offset = covered_blocks(b, covered_s) - ladder_blocks;
    const std::int64_t last_offset = b.count - covered_blocks(b, covered_s);
    out.score.resize(
        static_cast<std::size_t>(std::max<std::int64_t>(last_offset - out.first_offset + 1, 0)));
    for (std::int64_t o = out.first_offset; o <= last_offset; ++o)
        out.score[static_cast<std::size_t>(o - out.first_offset)] =
            offset_score(profile, ranges, o);
    return out;
}

// Step 2, the candidates: the pattern repeats every second, and a capture
// may hold several takes, so every offset that is the best within half a
// second is kept, of those whose tones stand this far above the silences:
// the ladder's pattern, not a level that wanders.
constexpr double min_contrast_db = 6;
constexpr double candidate_separation_s = 0.5;

// In falling order of score, ties to the earlier offset.
std::vector<std::int64_t> best_offsets(const OffsetScores& scores, const EnergyBlocks& b)
{
    const std::vector<double>& score = scores.score;
    const auto separation = static_cast<std::int64_t>(candidate_separation_s / b.duration_s);
    std::vector<std::int64_t> order;
    for (std::size_t o = 0; o < score.size(); ++o) {
        if (score[o] >= min_contrast_db)
            order.push_back(static_cast<std::int64_t>(o));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        return score[static_cast<std::size_t>(x)] > score[static_cast<std::size_t>(y)];
    });
    std::vector<bool> taken(score.size(), false);
    std::vector<std::int64_t> candidates;
    for (const std::int64_t best : order) {
        if (taken[static_cast<std::size_t>(best)])
            continue;
        candidates.push_back(best + scores.first_offset);
        const std::int64_t lo = std::max<std::int64_t>(0, best - separation);
        const std::int64_t hi =
            std::min<std::int64_t>(static_cast<std::int64_t>(score.size()) - 1, best + separation);
        for (std::int64_t o = lo; o <= hi; ++o)
            taken[static_cast<std::size_t>(o)] = true;
    }
    return candidates;
}

// Step 3, the frequency check: of the candidates, the one whose slots hold
// their own frequencies.

// A projection this short has a main lobe of +-50 Hz: a tone 1000 ppm off
// at 11 kHz keeps 85 % of its power in it, the neighbouring tones 250 Hz
// away fall outside.  Half the power lies between the two.
constexpr double probe_s = 0.020;
constexpr double probe_power_fraction = 0.5;
// Tones judged by their frequency: those this far above the silences' mean
// log energy, and at least this many of them; a system may filter the
// rest away.  Of those, this fraction must hold their frequency.
constexpr double tone_above_silence_db = 10;
constexpr int min_standing_out = 3;
// A tone this far below the loudest is not there, though it may stand out
// of a digital silence: a low-pass's stopband leak, whose blocks hold the
// ringing of the switches around it rather than the tone.
constexpr double faint_tone_db = 40;
constexpr double min_matching_fraction = 0.6;

// Fraction of the power of x[first, first + count) at omega: 1 for a pure
// sine there, about 0 for noise or another frequency.
double power_fraction(SampleView x, std::int64_t first, std::int64_t count, double omega)
{
    if (first < 0 || first + count > static_cast<std::int64_t>(x.size()) || count <= 0)
        return 0;
    // The projection onto e^{+i omega u}, whose power is that onto its
    // conjugate.
    const Projection p = project(x.data() + first, static_cast<std::size_t>(count), omega);
    if (!(p.energy > 0))
        return 0;
    return 2 * (p.re * p.re + p.im * p.im) / (static_cast<double>(count) * p.energy);
}

// What a usable tone's slot holds with the ladder `offset` blocks in: not
// a tone there (outside the profile, or not standing out of its silences,
// or faint_tone_db below the loudest), another sound, or its own frequency.
enum class Heard { nothing, other, own };

std::array<Heard, tone_count> heard_tones(SampleView samples, const Timeline& t,
                                          std::int64_t offset, const std::vector<SlotRange>& ranges,
                                          const EnergyProfile& profile)
{
    std::array<Heard, tone_count> heard{};
    const std::int64_t probe = std::llround(probe_s * t.rate_hz);
    double silence_db = 0;
    int silences = 0;
    for (const SlotRange& r : ranges) {
        if (!r.on && profile.inside(offset, r)) {
            silence_db += profile.mean_db(offset, r);
            ++silences;
        }
    }
    silence_db /= std::max(silences, 1);
    // A stretch holding no silence (the head of a capture cut after a tone
    // or two) judges its tones against the loudest alone.
    if (silences == 0)
        silence_db = -std::numeric_limits<double>::infinity();
    double loudest_db = -std::numeric_limits<double>::infinity();
    for (const SlotRange& r : ranges) {
        if (r.on && profile.inside(offset, r))
            loudest_db = std::max(loudest_db, profile.mean_db(offset, r));
    }
    const double threshold_db =
        std::max(silence_db + tone_above_silence_db, loudest_db - faint_tone_db);
    for (const SlotRange& r : ranges) {
        if (!r.on || !profile.inside(offset, r) || profile.mean_db(offset, r) < threshold_db)
            continue;
        const Slot& slot = *r.slot;
        const double centre = t.position_samples(slot.first_sample + block_samples / 2.0);
        const std::int64_t first = std::llround(centre) - probe / 2;
        heard[static_cast<std::size_t>(slot.tone - 1)] =
            power_fraction(samples, first, probe, t.omega_rad(slot.tone)) >= probe_power_fraction
                ? Heard::own
                : Heard::other;
    }
    return heard;
}

// Of the tones heard, how many hold their own frequency.
struct HeardCount {
    int standing_out = 0;
    int matching = 0;
};

HeardCount count_heard(const std::array<Heard, tone_count>& heard)
{
    HeardCount c;
    for (const Heard h : heard) {
        c.standing_out += h != Heard::nothing ? 1 : 0;
        c.matching += h == Heard::own ? 1 : 0;
    }
    return c;
}

// The fraction of the tones standing out of the silences (and within
// faint_tone_db of the loudest), with the ladder `offset` blocks in, that
// hold their own frequency (0 where fewer than min_standing_out stand out).
double matching_fraction(SampleView samples, const Timeline& t, std::int64_t offset,
                         const std::vector<SlotRange>& ranges, const EnergyProfile& profile)
{
    const HeardCount c = count_heard(heard_tones(samples, t, offset, ranges, profile));
    return c.standing_out >= min_standing_out ? static_cast<double>(c.matching) / c.standing_out
                                              : 0;
}

// A candidate that holds the ladder's frequencies.
struct Choice {
    double fraction = 0;
    std::int64_t offset = 0;  // blocks
    Timeline timeline;
};

// Two candidates closer than this (in ladders) are the same take: takes in
// one capture follow one another, they do not overlap.
constexpr double same_take_ladders = 0.5;

// The takes: of the candidates holding the ladder's frequencies, the one
// holding them best (ties to the higher score) and every other that does
// not overlap one already kept; in the file's order.
std::vector<Choice> matching_takes(SampleView samples, double rate_hz, const EnergyBlocks& b,
                                   const std::vector<std::int64_t>& candidates,
                                   const std::vector<SlotRange>& ranges,
                                   const EnergyProfile& profile)
{
    std::vector<Choice> matching;
    for (const std::int64_t o : candidates) {
        Choice c;
        c.offset = o;
        c.timeline.rate_hz = rate_hz;
        c.timeline.start_samples = static_cast<double>(o * b.samples);
        c.fraction = matching_fraction(samples, c.timeline, o, ranges, profile);
        if (c.fraction >= min_matching_fraction)
            matching.push_back(c);
    }
    std::stable_sort(matching.begin(), matching.end(),
                     [](const Choice& x, const Choice& y) { return x.fraction > y.fraction; });
    const double apart_blocks = same_take_ladders * ladder_s / b.duration_s;
    std::vector<Choice> takes;
    for (const Choice& c : matching) {
        if (std::none_of(takes.begin(), takes.end(), [&](const Choice& kept) {
                return std::fabs(static_cast<double>(kept.offset - c.offset)) < apart_blocks;
            }))
            takes.push_back(c);
    }
    std::sort(takes.begin(), takes.end(),
              [](const Choice& x, const Choice& y) { return x.offset < y.offset; });
    return takes;
}

// Step 4, the edges: every step of energy the ladder has, placed by an
// energy balance between the steady levels beside it.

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
constexpr double level_far_s = 0.155;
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

struct Edge {
    double ladder_samples;
    double file_samples;
    double level;  // mean energy of the tone beside it
};

// The line through the edges leaves out up to three that disagree with it
// by over 1 ms (a gap or a click beside them), and keeps three at least.
constexpr double edge_outlier_s = 0.001;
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

// The onsets after each silence and the ends before the next, of the tones
// usable at the coarse timeline's rate and within edge_level_range_db of
// the loudest.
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

// Start and clock from the edges: one line, or one slope and a jump where
// that explains the edges far better (samples missing or added between two
// edges shift every edge after them, and a line would tilt to take up a
// small jump).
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

// Step 5, a stretch lost beyond the edges' reach: the timeline the take
// follows holds its tones in one run, and where the capture's beginning
// (or end) holds other tones in their places, the take is the ladder's
// later (or earlier) part, the rest an earlier (later) start's.  The
// ladder's pattern of energies repeats every second, so whole seconds lost
// leave the edges on one line, and more than the edges' search lost
// leaves them nowhere: the tones' own frequencies tell the two apart.

// Tones in their places under the other start: as many as the frequency
// check asks of a take, and as large a part of those standing out there;
// or, where every tone standing out there holds its own (the ladder's last
// usable tone after a cut near its end, its first before one near its
// start), this many.
constexpr int min_other_side_tones = min_standing_out;
constexpr int min_unanimous_tones = 1;

// The tone indices under `heard` from the first to the last in its own
// frequency, or none.
std::optional<std::pair<std::size_t, std::size_t>>
own_run(const std::array<Heard, tone_count>& heard)
{
    std::optional<std::pair<std::size_t, std::size_t>> run;
    for (std::size_t k = 0; k < heard.size(); ++k) {
        if (heard[k] == Heard::own)
            run = std::make_pair(run ? run->first : k, k);
    }
    return run;
}

// The middle of tone k's slot, in the ladder's samples: where the
// frequency check looked.
double slot_centre(std::size_t k) { return tone_slot(k).first_sample + block_samples / 2.0; }

Timeline placed_within(SampleView samples, double rate_hz, const EnergyBlocks& b, Timeline best,
                       std::int64_t first, std::int64_t last);

// The start whose tones the blocks [first, last) of the file hold in their
// places, the clock `clock_ppm`, on the `later` side of a step or the
// earlier: every offset whose slots there stand out
// best within half a second, checked by frequency, the one holding most
// tones in their own frequency; then placed by the edges inside that
// stretch.  None where fewer than min_other_side_tones, or less than
// min_matching_fraction of those standing out, hold theirs, unless every
// one standing out does.
std::optional<Timeline> start_within(SampleView samples, double rate_hz, const EnergyBlocks& b,
                                     const std::vector<SlotRange>& ranges,
                                     const EnergyProfile& whole, std::int64_t first,
                                     std::int64_t last, double clock_ppm, bool later)
{
    EnergyProfile profile = whole;
    profile.first = std::max<std::int64_t>(first, 0);
    profile.blocks = std::min(last, whole.blocks);
    if (profile.blocks <= profile.first)
        return std::nullopt;
    const auto ladder_blocks = static_cast<std::int64_t>(std::ceil(ladder_s / b.duration_s));
    OffsetScores scores;
    scores.first_offset = profile.first - ladder_blocks;
    for (std::int64_t o = scores.first_offset; o <= profile.blocks; ++o)
        scores.score.push_back(offset_score(profile, ranges, o));
    std::optional<Timeline> best;
    int best_matching = 0;
    for (const std::int64_t o : best_offsets(scores, b)) {
        Timeline t;
        t.rate_hz = rate_hz;
        t.clock_ppm = clock_ppm;
        t.start_samples = static_cast<double>(o * b.samples);
        std::array<Heard, tone_count> heard = heard_tones(samples, t, o, ranges, profile);
        // The slots between the stretch and the step hold the take's own
        // tones: only those from this start's first in its own frequency
        // (to its last, before the take) count.
        if (const auto run = own_run(heard); run && later)
            std::fill(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(run->first),
                      Heard::nothing);
        else if (run)
            std::fill(heard.begin() + static_cast<std::ptrdiff_t>(run->second) + 1, heard.end(),
                      Heard::nothing);
        const HeardCount c = count_heard(heard);
        const bool enough = c.matching >= min_other_side_tones
                                ? c.matching >= min_matching_fraction * c.standing_out
                                : c.matching >= min_unanimous_tones && c.matching == c.standing_out;
        if (enough && c.matching > best_matching) {
            best = t;
            best_matching = c.matching;
        }
    }
    if (!best)
        return best;
    return placed_within(samples, rate_hz, b, *best, first, last);
}

// A capture's head too short to hold a silence (a tone or two before a
// stretch lost) has no pattern of energies to place it: its first onset
// is taken for that of the tone among those before the take's first
// (`before`, a tone index) that holds its frequency there, if one does.
// Onsets this far below the head's loudest block are its noise.
constexpr double head_onset_db = 20;

std::optional<Timeline> head_start(SampleView samples, double rate_hz, const EnergyBlocks& b,
                                   const EnergyProfile& profile, std::int64_t last,
                                   double clock_ppm, std::size_t before)
{
    last = std::min(last, profile.blocks);
    const auto block_db = [&](std::int64_t k) {
        return profile.prefix[static_cast<std::size_t>(k) + 1] -
               profile.prefix[static_cast<std::size_t>(k)];
    };
    double loudest_db = -std::numeric_limits<double>::infinity();
    for (std::int64_t k = 0; k < last; ++k)
        loudest_db = std::max(loudest_db, block_db(k));
    std::int64_t onset = 0;
    while (onset < last && block_db(onset) < loudest_db - head_onset_db)
        ++onset;
    const std::int64_t probe = std::llround(probe_s * rate_hz);
    // Clear of the onset's edge, as the frequency check's probe is.
    const std::int64_t first = onset * b.samples + probe;
    if (first + probe > last * b.samples)
        return std::nullopt;
    Timeline t;
    t.rate_hz = rate_hz;
    t.clock_ppm = clock_ppm;
    double best_fraction = probe_power_fraction;
    std::optional<std::size_t> tone;
    for (std::size_t k = 0; k < before; ++k) {
        const double fraction =
            power_fraction(samples, first, probe, t.omega_rad(tone_slot(k).tone));
        if (fraction >= best_fraction) {
            best_fraction = fraction;
            tone = k;
        }
    }
    if (!tone)
        return std::nullopt;
    t.start_samples = static_cast<double>(onset * b.samples) -
                      (t.position_samples(tone_slot(*tone).first_sample) - t.start_samples);
    return placed_within(samples, rate_hz, b, t, 0, last);
}

// `best` placed by the edges the blocks [first, last) hold whole, levels
// and all: the start to a fraction of a millisecond, the clock held.
Timeline placed_within(SampleView samples, double rate_hz, const EnergyBlocks& b, Timeline best,
                       std::int64_t first, std::int64_t last)
{
    const double reach = level_far_s * rate_hz;
    const double lo = static_cast<double>(first * b.samples) + reach;
    const double hi = static_cast<double>(last * b.samples) - reach;
    std::vector<double> starts;
    for (const Edge& e : ladder_edges(samples, best)) {
        const double expected = best.position_samples(e.ladder_samples);
        if ((expected >= lo || e.ladder_samples == 0) && expected <= hi)
            starts.push_back(e.file_samples - (expected - best.start_samples));
    }
    if (starts.empty())
        return best;
    std::nth_element(starts.begin(),
                     starts.begin() + static_cast<std::ptrdiff_t>(starts.size() / 2), starts.end());
    const double median = starts[starts.size() / 2];
    double sum = 0;
    int count = 0;
    for (const double s : starts) {
        if (std::fabs(s - median) <= edge_outlier_s * rate_hz) {
            sum += s;
            ++count;
        }
    }
    best.start_samples = sum / count;
    return best;
}

// The hypothesis of samples lost between the tone index last_early under
// `earlier` and first_late under `later`: the step at the slot boundary
// between them that explains most, or none where `later` is not later.
std::optional<Hypothesis> bridging_hypothesis(SampleView samples, const Timeline& earlier,
                                              const Timeline& later, std::size_t last_early,
                                              std::size_t first_late)
{
    const double shift = later.start_samples - earlier.start_samples;
    if (!(shift < 0))
        return std::nullopt;
    std::vector<Hypothesis> placed;
    for (const Slot& slot : schedule) {
        const double boundary = slot.first_sample + block_samples;
        if (boundary <= tone_slot(last_early).first_sample ||
            boundary > tone_slot(first_late).first_sample)
            continue;
        placed.push_back({earlier, {{earlier.position_samples(boundary), shift}}});
    }
    if (placed.empty())
        return std::nullopt;
    return placed[choose_hypothesis(samples, placed).best];
}

// Where the take's own tones begin late in the capture (or end early) and
// the stretch before (after) them holds the ladder's tones where a later
// start (an earlier one) puts them, samples were lost between the two: the
// step from the one to the other, its bounds the middles of the last tone
// heard under the earlier timeline and the first under the later.  Samples
// repeated are left to the edges, as is any step they already saw.
bool bridge_lost_stretch(SampleView samples, double rate_hz, const EnergyBlocks& b,
                         const std::vector<SlotRange>& ranges, const EnergyProfile& profile,
                         Located& located)
{
    if (located.step.present)
        return false;
    const Timeline take = located.timeline;
    const std::int64_t offset = std::llround(take.start_samples / static_cast<double>(b.samples));
    const std::array<Heard, tone_count> heard = heard_tones(samples, take, offset, ranges, profile);
    const auto run = own_run(heard);
    if (!run)
        return false;
    const auto other_before =
        std::any_of(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(run->first),
                    [](Heard h) { return h == Heard::other; });
    const auto other_after =
        std::any_of(heard.begin() + static_cast<std::ptrdiff_t>(run->second) + 1, heard.end(),
                    [](Heard h) { return h == Heard::other; });
    const auto block_of = [&](double ladder) {
        return static_cast<std::int64_t>(
            std::floor(take.position_samples(ladder) / static_cast<double>(b.samples)));
    };
    // The bridged timeline is a hypothesis beside the take's own: it is
    // taken where it explains more of the capture, its step paid for.
    const auto accept = [&](const Timeline& earlier, const Timeline& later, std::size_t last_early,
                            std::size_t first_late) {
        const std::optional<Hypothesis> bridged =
            bridging_hypothesis(samples, earlier, later, last_early, first_late);
        if (!bridged)
            return false;
        const HypothesisChoice choice =
            choose_hypothesis(samples, {Hypothesis{take, {}}, *bridged});
        located.score = choice.score.value;
        located.runner_up_score = choice.runner_up_value;
        if (choice.best == 0)
            return false;
        located.timeline = earlier;
        located.step.present = true;
        located.step.beyond_edges = true;
        located.step.last_before_ladder = slot_centre(last_early);
        located.step.first_after_ladder = slot_centre(first_late);
        located.step.shift_samples = later.start_samples - earlier.start_samples;
        return true;
    };
    // The capture's head before the take's first tone may hold tones of
    // an earlier start where the take has none in the file.
    const bool head_before =
        run->first > 0 && take.position_samples(tone_slot(run->first).first_sample) >=
                              static_cast<double>(b.samples) + probe_s * rate_hz;
    if (other_before || head_before) {
        std::optional<Timeline> earlier =
            start_within(samples, rate_hz, b, ranges, profile, 0, block_of(slot_centre(run->first)),
                         take.clock_ppm, false);
        if (!earlier && head_before)
            earlier = head_start(samples, rate_hz, b, profile,
                                 block_of(tone_slot(run->first).first_sample), take.clock_ppm,
                                 run->first);
        if (earlier && earlier->start_samples > take.start_samples) {
            EnergyProfile region = profile;
            region.blocks = block_of(slot_centre(run->first));
            const auto lost_run = own_run(
                heard_tones(samples, *earlier,
                            std::llround(earlier->start_samples / static_cast<double>(b.samples)),
                            ranges, region));
            if (lost_run && lost_run->second < run->first &&
                accept(*earlier, take, lost_run->second, run->first))
                return true;
        }
    }
    if (other_after) {
        const std::int64_t from = block_of(slot_centre(run->second)) + 1;
        const std::optional<Timeline> later = start_within(
            samples, rate_hz, b, ranges, profile, from, profile.blocks, take.clock_ppm, true);
        if (later && later->start_samples < take.start_samples) {
            EnergyProfile region = profile;
            region.first = from;
            const auto resumed = own_run(
                heard_tones(samples, *later,
                            std::llround(later->start_samples / static_cast<double>(b.samples)),
                            ranges, region));
            if (resumed && resumed->first > run->second &&
                accept(take, *later, run->second, resumed->first))
                return true;
        }
    }
    return false;
}

// Fine alignment: a grid of an eighth of the highest tone's period, then
// Newton steps from its peaks.
constexpr double grid_per_period = 8;
constexpr int newton_steps = 6;

}  // namespace

double Timeline::omega_rad(std::int16_t tone) const
{
    return 2 * pi * frequency(tone) * (1 + clock_ppm * ppm) / rate_hz;
}

Span measuring_window(const Timeline& timeline, const Slot& slot)
{
    constexpr double guard_ladder_samples = window_guard_s * sample_rate_hz;
    Span w;
    w.first = std::llround(timeline.position_samples(slot.first_sample + guard_ladder_samples));
    w.count = std::llround(window_s * timeline.rate_hz);
    return w;
}

double sum_of_squares(SampleView x, std::int64_t first, std::int64_t last)
{
    first = std::max<std::int64_t>(first, 0);
    last = std::min<std::int64_t>(last, static_cast<std::int64_t>(x.size()));
    std::array<double, 4> sum{};
    std::int64_t i = first;
    for (; i + 4 <= last; i += 4) {
        for (std::size_t l = 0; l < sum.size(); ++l) {
            const double v = x[static_cast<std::size_t>(i) + l];
            sum[l] += v * v;
        }
    }
    for (; i < last; ++i) {
        const double v = x[static_cast<std::size_t>(i)];
        sum[0] += v * v;
    }
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

bool tone_usable(std::int16_t tone, double rate_hz)
{
    return frequency(tone) < usable_nyquist_fraction * rate_hz / 2;
}

Ladders locate_ladders(SampleView samples, double rate_hz)
{
    Ladders result;
    result.reason = "no tone found";
    if (!(rate_hz > 0))
        return result;
    const EnergyBlocks blocks = energy_blocks(samples.size(), rate_hz);
    const std::vector<SlotRange> ranges = slot_ranges(blocks, rate_hz);
    if (std::none_of(ranges.begin(), ranges.end(), [](const SlotRange& r) { return r.on; }))
        return result;
    if (blocks.count < covered_blocks(blocks, min_covered_s)) {
        result.reason = "shorter than the ladder";
        return result;
    }
    const EnergyProfile profile = energy_profile(samples, blocks);
    std::vector<Choice> takes;
    for (const double covered_s : {whole_covered_s, min_covered_s}) {
        const std::vector<std::int64_t> candidates =
            best_offsets(score_offsets(profile, ranges, blocks, covered_s), blocks);
        takes = matching_takes(samples, rate_hz, blocks, candidates, ranges, profile);
        result.reason = candidates.empty() ? "no tone found" : "tones do not follow the schedule";
        if (!takes.empty())
            break;
    }
    if (takes.empty()) {
        // A stretch lost from the middle may leave neither side enough of
        // the ladder's tones to pass for a take alone: the candidate whose
        // tones, bridged to the other side's, do is one.
        const std::vector<std::int64_t> candidates =
            best_offsets(score_offsets(profile, ranges, blocks, min_covered_s), blocks);
        for (const std::int64_t o : candidates) {
            Located trial;
            trial.timeline.rate_hz = rate_hz;
            trial.timeline.start_samples = static_cast<double>(o * blocks.samples);
            if (matching_fraction(samples, trial.timeline, o, ranges, profile) == 0)
                continue;
            const Timeline coarse = trial.timeline;
            fit_edges(samples, trial);
            if (bridge_lost_stretch(samples, rate_hz, blocks, ranges, profile, trial)) {
                Choice c;
                c.offset = o;
                c.timeline = coarse;
                takes.push_back(c);
                break;
            }
        }
    }
    if (takes.empty())
        return result;
    result.reason.clear();
    const auto n = static_cast<std::int64_t>(samples.size());
    for (const Choice& take : takes) {
        Located located;
        located.found = true;
        located.timeline = take.timeline;
        fit_edges(samples, located);
        bridge_lost_stretch(samples, rate_hz, blocks, ranges, profile, located);
        Timeline later = located.timeline;
        later.start_samples += located.step.shift_samples;
        for (std::size_t k = 0; k < tone_count; ++k) {
            const bool after = located.step.beyond_edges &&
                               tone_slot(k).first_sample >= located.step.first_after_ladder;
            const Span w = measuring_window(after ? later : located.timeline, tone_slot(k));
            located.captured_tones += w.first >= 0 && w.first + w.count <= n ? 1 : 0;
        }
        located.complete = located.captured_tones == tone_count;
        result.found.push_back(located);
    }
    return result;
}

std::int64_t Ladders::complete() const
{
    return std::count_if(found.begin(), found.end(), [](const Located& l) { return l.complete; });
}

Located choose_take(const Ladders& ladders, std::int64_t take)
{
    Located chosen;
    chosen.reason = ladders.reason;
    if (ladders.found.empty())
        return chosen;
    std::int64_t seen = 0;
    for (const Located& l : ladders.found) {
        if (l.complete && ++seen == std::max<std::int64_t>(take, 1))
            return l;
    }
    // A take started late or stopped early, where no ladder is whole: the
    // one holding most of its tones.
    if (take == 0 && seen == 0) {
        return *std::max_element(
            ladders.found.begin(), ladders.found.end(),
            [](const Located& x, const Located& y) { return x.captured_tones < y.captured_tones; });
    }
    chosen.reason =
        "the capture holds " + std::to_string(seen) + " complete ladder" + (seen == 1 ? "" : "s");
    return chosen;
}

Located locate_ladder(SampleView samples, double rate_hz)
{
    return choose_take(locate_ladders(samples, rate_hz), 0);
}

PhaseAlignment align_phases(const std::vector<PhaseEvidence>& tones, double half_width_samples,
                            std::optional<bool> inverted)
{
    PhaseAlignment out;
    double total_weight = 0;
    double omega_max = 0;
    for (const PhaseEvidence& e : tones) {
        total_weight += e.weight;
        omega_max = std::max(omega_max, e.omega_rad);
    }
    if (tones.empty() || !(total_weight > 0) || !(omega_max > 0))
        return out;
    const auto coherence_at = [&](double shift) {
        double sum = 0;
        for (const PhaseEvidence& e : tones)
            sum += e.weight * portable::cos(e.phase_offset_rad + e.omega_rad * shift);
        return sum;
    };
    const double step = 2 * pi / omega_max / grid_per_period;
    const auto steps = static_cast<std::int64_t>(std::ceil(half_width_samples / step));
    // Each tone's term of the sum turns by omega * step from one grid point
    // to the next.
    std::vector<std::complex<double>> term;
    std::vector<std::complex<double>> turn;
    for (const PhaseEvidence& e : tones) {
        const double start_rad =
            e.phase_offset_rad - e.omega_rad * step * static_cast<double>(steps);
        term.emplace_back(e.weight * portable::cos(start_rad), e.weight * portable::sin(start_rad));
        turn.emplace_back(portable::cos(e.omega_rad * step), portable::sin(e.omega_rad * step));
    }
    // The objective: the sum itself where the polarity is known, else its
    // size.
    const auto score = [&](double c) { return inverted ? (*inverted ? -c : c) : std::fabs(c); };
    std::vector<double> grid;
    grid.reserve(static_cast<std::size_t>(2 * steps + 1));
    std::size_t best_at = 0;
    for (std::int64_t i = -steps; i <= steps; ++i) {
        double c = 0;
        for (std::size_t k = 0; k < term.size(); ++k) {
            c += term[k].real();
            term[k] *= turn[k];
        }
        grid.push_back(c);
        if (score(c) > score(grid[best_at]))
            best_at = grid.size() - 1;
    }
    const auto grid_shift = [&](std::size_t i) {
        return static_cast<double>(static_cast<std::int64_t>(i) - steps) * step;
    };
    // Newton steps from a grid point, with the polarity the sum there has.
    const auto refine = [&](std::size_t at) {
        const double polarity = inverted ? (*inverted ? -1 : 1) : (grid[at] < 0 ? -1 : 1);
        const double from = grid_shift(at);
        double shift = from;
        for (int i = 0; i < newton_steps; ++i) {
            double d1 = 0;
            double d2 = 0;
            for (const PhaseEvidence& e : tones) {
                const double r = e.phase_offset_rad + e.omega_rad * shift;
                d1 -= polarity * e.weight * e.omega_rad * portable::sin(r);
                d2 -= polarity * e.weight * e.omega_rad * e.omega_rad * portable::cos(r);
            }
            if (!(d2 < 0))
                break;
            const double next = shift - d1 / d2;
            if (std::fabs(next - from) > step)
                break;  // Newton left the grid's peak: keep what the grid found
            shift = next;
        }
        return shift;
    };
    // A grid point lies within half a step of its peak: each tone's term
    // within pi / grid_per_period of it.
    const double grid_error = total_weight * (1 - portable::cos(pi / grid_per_period));
    double shift = refine(best_at);
    double best = score(coherence_at(shift));
    // Peaks a few samples apart may differ by less than that (three tones
    // near 10.5 kHz at 48 kHz agree to 0.15 rad 4.6 samples off; tones 39
    // and 40 at 22050 Hz to 0.08 rad two samples off): each is refined,
    // and the higher kept.
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const bool peak = (i == 0 || score(grid[i]) >= score(grid[i - 1])) &&
                          (i + 1 == grid.size() || score(grid[i]) > score(grid[i + 1]));
        if (!peak || i == best_at || score(grid[i]) < score(grid[best_at]) - grid_error)
            continue;
        const double candidate = refine(i);
        if (score(coherence_at(candidate)) > best) {
            best = score(coherence_at(candidate));
            shift = candidate;
        }
    }
    const double polarity = inverted ? (*inverted ? -1 : 1) : (coherence_at(shift) < 0 ? -1 : 1);
    out.shift_samples = shift;
    out.inverted = polarity < 0;
    out.coherence = std::fabs(coherence_at(shift)) / total_weight;
    return out;
}

}  // namespace toneladder::measure
