// A proposer of the timeline: a stretch lost beyond the edges' reach, which
// the score takes or leaves.
#include "measure/analysis/lost_stretch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/ladder.h"
#include "measure/analysis/edges.h"
#include "measure/analysis/hypothesis.h"

namespace toneladder::measure {

namespace {

// The timeline the take follows holds its tones in one run, and where the
// capture's beginning (or end) holds other tones in their places, the take
// is the ladder's later (or earlier) part, the rest an earlier (later)
// start's.  The ladder's pattern of energies repeats every second, so whole
// seconds lost leave the edges on one line, and more than the edges' search
// lost leaves them nowhere: the tones' own frequencies tell the two apart.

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

}  // namespace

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

}  // namespace toneladder::measure
