// The locating: the timeline's candidates judged into takes and fitted to
// their edges, and the phases' alignment every later proposer uses.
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
#include "measure/analysis/edges.h"
#include "measure/analysis/energy_profile.h"
#include "measure/analysis/lost_stretch.h"

namespace toneladder::measure {

namespace {

// A take started late or stopped early holds only part of the ladder: two
// whole groups of four tones and their silences place it, as many edges as
// a line and its outliers need.  The tones outside are not captured.
constexpr double min_covered_s = 2.0;
// A whole take lies in the file but for up to a second at its ends (a
// capture stopped early, a decoder's trimming).  Almost every capture holds
// one, and the offsets that place only part of a ladder are many: the
// search looks for whole takes first, and for parts only where none is.
constexpr double whole_covered_s = 9.0;

// A candidate whose tones hold their own frequencies in this many slots
// holds the ladder, however many of its other tones stand out with other
// sounds: a codec at a low rate fills the band above what it codes with
// noise at the tones' levels (Opus at 12 kbit/s in its low-delay mode holds
// the lower 21 tones), and is measured on what it holds.  Two groups, as
// place a take; an offset the ladder's schedule does not place holds its
// tones 250 Hz or more from theirs, and none.
constexpr int min_own_tones = 2 * tones_per_group;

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
        const HeardCount heard = count_heard(heard_tones(samples, c.timeline, o, ranges, profile));
        c.fraction = heard.standing_out >= min_standing_out
                         ? static_cast<double>(heard.matching) / heard.standing_out
                         : 0;
        if (c.fraction >= min_matching_fraction || heard.matching >= min_own_tones)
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

// Fine alignment: a grid of an eighth of the highest tone's period, then
// Newton steps from its peaks.
constexpr double grid_per_period = 8;
constexpr int newton_steps = 6;

}  // namespace

Ladders locate_ladders(SampleView samples, double rate_hz)
{
    Ladders result;
    result.not_found = NotFound::no_tone;
    if (!(rate_hz > 0))
        return result;
    const EnergyBlocks blocks = energy_blocks(samples.size(), rate_hz);
    const std::vector<SlotRange> ranges = slot_ranges(blocks, rate_hz);
    if (std::none_of(ranges.begin(), ranges.end(), [](const SlotRange& r) { return r.on; }))
        return result;
    if (blocks.count < covered_blocks(blocks, min_covered_s)) {
        result.not_found = NotFound::shorter_than_ladder;
        return result;
    }
    const EnergyProfile profile = energy_profile(samples, blocks);
    std::vector<Choice> takes;
    for (const double covered_s : {whole_covered_s, min_covered_s}) {
        const std::vector<std::int64_t> candidates =
            best_offsets(score_offsets(profile, ranges, blocks, covered_s), blocks);
        takes = matching_takes(samples, rate_hz, blocks, candidates, ranges, profile);
        result.not_found = candidates.empty() ? NotFound::no_tone : NotFound::off_schedule;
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
    result.not_found.reset();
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
    chosen.not_found = ladders.not_found;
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
    chosen.not_found = NotFound::take_not_held;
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
