// A proposer of the timeline's candidates: the capture's energy profile.
#include "measure/analysis/energy_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/portable_math.h"
#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

double mean_square(SampleView x, std::int64_t first, std::int64_t last)
{
    return last > first ? sum_of_squares(x, first, last) / static_cast<double>(last - first) : 0;
}

// Short beside the guard below, so that a slot's central part is known to
// within a block.
constexpr double energy_block_s = 0.002;
// Inside each slot: wide enough that a clock 1000 ppm off (10 ms over the
// ladder) keeps every slot's central part inside its slot.
constexpr double coarse_guard_s = 0.015;
constexpr double digital_silence_energy = 1e-20;  // -200 dB, so that log(0) stays finite

// A candidate's tones stand this far above its silences, and it is the
// best offset within this long of it.
constexpr double min_contrast_db = 6;
constexpr double candidate_separation_s = 0.5;

// Tones judged by their frequency: those this far above the silences' mean
// log energy.
constexpr double tone_above_silence_db = 10;
// A tone this far below the loudest is not there, though it may stand out
// of a digital silence: a low-pass's stopband leak, whose blocks hold the
// ringing of the switches around it rather than the tone.
constexpr double faint_tone_db = 40;

}  // namespace

EnergyBlocks energy_blocks(std::size_t file_samples, double rate_hz)
{
    EnergyBlocks b;
    b.samples = std::max<std::int64_t>(1, std::llround(rate_hz * energy_block_s));
    b.duration_s = static_cast<double>(b.samples) / rate_hz;
    b.count = static_cast<std::int64_t>(file_samples) / b.samples;
    return b;
}

std::int64_t covered_blocks(const EnergyBlocks& b, double covered_s)
{
    return static_cast<std::int64_t>(std::floor(covered_s / b.duration_s));
}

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

HeardCount count_heard(const std::array<Heard, tone_count>& heard)
{
    HeardCount c;
    for (const Heard h : heard) {
        c.standing_out += h != Heard::nothing ? 1 : 0;
        c.matching += h == Heard::own ? 1 : 0;
    }
    return c;
}

double matching_fraction(SampleView samples, const Timeline& t, std::int64_t offset,
                         const std::vector<SlotRange>& ranges, const EnergyProfile& profile)
{
    const HeardCount c = count_heard(heard_tones(samples, t, offset, ranges, profile));
    return c.standing_out >= min_standing_out ? static_cast<double>(c.matching) / c.standing_out
                                              : 0;
}

}  // namespace toneladder::measure
