// Proposers of steps: where in the ladder a step the edges saw lies, and a step
// in a silence the phases alone show.
#include "measure/analysis/step.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/portable_math.h"
#include "measure/analysis/dropouts.h"

namespace toneladder::measure {

namespace {

// A part of a tone shorter than this is too short to measure (as a tone
// refitted on its clean part needs): beyond the edges, it is lost with the
// stretch.
constexpr double min_part_s = 0.020;

// The ladder sample under `timeline` of file sample n.
double ladder_position(const Timeline& timeline, double n)
{
    return (n - timeline.start_samples) * sample_rate_hz * (1 + timeline.clock_ppm * ppm) /
           timeline.rate_hz;
}

// The ladder as the fitted tones say it sounds at file sample n under
// `timeline`: 0 in a silence or where a tone was not measured.
double model_at(const std::array<ToneFitting, tone_count>& tones, const Timeline& timeline,
                const std::array<ReferenceTone, tone_count>& reference, double polarity, double n)
{
    const double ladder = ladder_position(timeline, n);
    if (ladder < 0 || ladder >= sample_count)
        return 0;
    const Slot& slot = schedule[static_cast<std::size_t>(ladder / block_samples)];
    if (slot.is_silence())
        return 0;
    const auto k = static_cast<std::size_t>(slot.tone - 1);
    const double amplitude = level_near(tones, k);
    const double since_onset = n - timeline.position_samples(slot.first_sample);
    return polarity * amplitude *
           portable::sin(timeline.omega_rad(slot.tone) * since_onset +
                         reference[k].onset_phase_rad);
}

// Where, between first and last, the samples stop following the ladder as
// `early` places it and start following it as `late` does: the block
// boundary that minimises the misfit of the one before it and of the other
// after it.  Where several do alike (a digital silence both timelines put
// there), the first, or with `latest` the last.
double find_step(SampleView x, double rate_hz, double first, double last,
                 const std::array<ToneFitting, tone_count>& tones,
                 const std::array<Timeline, 2>& timelines,
                 const std::array<ReferenceTone, tone_count>& reference, double polarity,
                 bool latest)
{
    const std::int64_t block = std::max<std::int64_t>(1, std::llround(dropout_block_s * rate_hz));
    const auto lo = std::max<std::int64_t>(0, std::llround(first));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(x.size()), std::llround(last));
    std::vector<double> early;
    std::vector<double> late;
    for (std::int64_t b = lo; b + block <= hi; b += block) {
        double e = 0;
        double l = 0;
        for (std::int64_t i = b; i < b + block; ++i) {
            const double v = x[static_cast<std::size_t>(i)];
            const auto n = static_cast<double>(i);
            const double de = v - model_at(tones, timelines[before_step], reference, polarity, n);
            const double dl = v - model_at(tones, timelines[after_step], reference, polarity, n);
            e += de * de;
            l += dl * dl;
        }
        early.push_back(e);
        late.push_back(l);
    }
    double late_total = 0;
    for (const double v : late)
        late_total += v;
    double best = late_total;
    std::size_t best_at = 0;
    double early_sum = 0;
    double late_sum = late_total;
    for (std::size_t b = 0; b < early.size(); ++b) {
        early_sum += early[b];
        late_sum -= late[b];
        if (early_sum + late_sum < best || (latest && early_sum + late_sum == best)) {
            best = early_sum + late_sum;
            best_at = b + 1;
        }
    }
    return static_cast<double>(lo + static_cast<std::int64_t>(best_at) * block);
}

// The edges see a step from 0.5 ms on; the phases seek one this far either
// way, where the two sides' tones together may have put the start between
// them.
constexpr double max_silent_step_s = 0.001;
// Each side's phases agree better than this as a pure delay's, on at
// least this many tones (one tone cannot tell half its period from an
// inversion): a wire's, a resampler's or a codec's phases agree to a
// thousandth, and samples lost leave them so on either side; a filter's
// phase turning near its cut-off, or an echo, leaves them less, and a
// narrow band of tones there reads as a delay of its own.
constexpr double min_side_coherence = 0.999;
constexpr std::size_t min_side_tones = 2;
// A sample lost or added moves the sides a whole sample apart, samples
// lost or added at the file's rate by whole samples to within this; a
// path's dispersion or an echo parts them by hundredths, or (a narrow band
// of tones near a filter's cut-off, whose phases turn) by a fraction of a
// sample near their period.  Samples lost before a resampler, less than
// the edges see, go unseen.
constexpr double min_silent_step_samples = 0.5;
constexpr double max_fraction_samples = 0.05;
// The sides part by at least this many times the start's error their
// phases' scatter gives.
constexpr double silent_step_clarity = 20;
// Each group alone lies within this part of the step from its side's start.
constexpr double group_agreement_fraction = 0.2;
// A side's start this near the search's end lies at it.
constexpr double search_end_fraction = 0.95;

// One side's start from its phases, and its error (samples) as the
// residual phases' scatter gives it: rms residual over the root of the sum
// of omega squared.
struct SideStart {
    PhaseAlignment aligned;
    double error_samples = 0;
};

std::optional<SideStart> side_start(const std::vector<PhaseEvidence>& evidence,
                                    double half_width_samples)
{
    if (evidence.size() < min_side_tones)
        return std::nullopt;
    SideStart out;
    out.aligned = align_phases(evidence, half_width_samples);
    // At the search's end the phases agree better beyond it: an alias of
    // a larger step, which the edges or a splice place.
    if (out.aligned.coherence < min_side_coherence ||
        std::fabs(out.aligned.shift_samples) >= search_end_fraction * half_width_samples)
        return std::nullopt;
    double residual = 0;
    double omega_squared = 0;
    for (const PhaseEvidence& e : evidence) {
        const double r =
            std::remainder(e.phase_offset_rad + e.omega_rad * out.aligned.shift_samples +
                               (out.aligned.inverted ? pi : 0),
                           2 * pi);
        residual += r * r;
        omega_squared += e.omega_rad * e.omega_rad;
    }
    out.error_samples = std::sqrt(residual / static_cast<double>(evidence.size()) / omega_squared);
    return out;
}

// Whether every group of tones on either side of the silence before tone
// index first_after, aligned alone, lies within tolerance_samples of its
// side's start.  A path whose group delay turns near a cut-off (a
// low-pass's) leaves each side's phases near one delay's, but its groups
// part from it; samples lost move every group after them alike.
bool groups_agree(const std::array<ToneFitting, tone_count>& tones, const Timeline& timeline,
                  const std::array<ReferenceTone, tone_count>& reference, std::size_t first_after,
                  const PhaseAlignment& before, const PhaseAlignment& after,
                  double tolerance_samples)
{
    const double half_width = max_silent_step_s * timeline.rate_hz;
    for (std::size_t first = 0; first < tone_count; first += tones_per_group) {
        const std::vector<PhaseEvidence> evidence =
            evidence_of(tones, timeline, reference,
                        [&](std::size_t k) { return k >= first && k < first + tones_per_group; });
        if (evidence.size() < min_side_tones)
            continue;
        const PhaseAlignment& side = first < first_after ? before : after;
        if (std::fabs(align_phases(evidence, half_width, side.inverted).shift_samples -
                      side.shift_samples) > tolerance_samples)
            return false;
    }
    return true;
}

}  // namespace

std::optional<SilentStep> silent_step(const std::array<ToneFitting, tone_count>& tones,
                                      const Timeline& timeline,
                                      const std::array<ReferenceTone, tone_count>& reference)
{
    std::optional<SilentStep> best;
    double best_coherence = 0;
    const double half_width = max_silent_step_s * timeline.rate_hz;
    for (std::size_t group = 1; group < tone_count / tones_per_group; ++group) {
        const std::size_t first_after = group * tones_per_group;
        const std::optional<SideStart> before = side_start(
            evidence_of(tones, timeline, reference, [&](std::size_t k) { return k < first_after; }),
            half_width);
        const std::optional<SideStart> after =
            side_start(evidence_of(tones, timeline, reference,
                                   [&](std::size_t k) { return k >= first_after; }),
                       half_width);
        if (!before || !after || before->aligned.inverted != after->aligned.inverted)
            continue;
        const double shift = after->aligned.shift_samples - before->aligned.shift_samples;
        const double error = std::hypot(before->error_samples, after->error_samples);
        const double coherence = before->aligned.coherence + after->aligned.coherence;
        if (std::fabs(shift) < min_silent_step_samples ||
            std::fabs(shift - std::round(shift)) > max_fraction_samples ||
            std::fabs(shift) < silent_step_clarity * error || coherence <= best_coherence ||
            !groups_agree(tones, timeline, reference, first_after, before->aligned, after->aligned,
                          std::fabs(shift) * group_agreement_fraction))
            continue;
        best_coherence = coherence;
        SilentStep s;
        s.step.present = true;
        s.step.last_before_ladder = tone_slot(first_after - 1).first_sample + block_samples;
        s.step.first_after_ladder = tone_slot(first_after).first_sample;
        s.step.shift_samples = shift;
        s.before_shift_samples = before->aligned.shift_samples;
        best = s;
    }
    return best;
}

namespace {

// Which side of the step at file sample step_at each unsure tone lies on
// (refitted there), which one it broke, and beyond the edges which were
// lost with the stretch; returns the tone it begins in, if any.
std::optional<std::int16_t> sort_unsure_tones(SampleView samples, double rate,
                                              const TimingStep& step, double step_at,
                                              std::array<ToneFitting, tone_count>& tones,
                                              const std::array<bool, tone_count>& unsure,
                                              const std::array<Timeline, 2>& timelines)
{
    std::optional<std::int16_t> in_tone;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        if (!unsure[k])
            continue;
        const Slot& slot = tone_slot(k);
        if (timelines[after_step].position_samples(slot.first_sample) >= step_at) {
            tones[k].side = after_step;
            fit_one(samples, timelines[after_step], slot, tones[k]);
            continue;
        }
        if (timelines[before_step].position_samples(slot.first_sample + block_samples) <= step_at)
            continue;  // wholly before it
        if (!step.beyond_edges) {
            tones[k].broken = true;
            in_tone = slot.tone;
            continue;
        }
        // Beyond the edges: the tone the stretch was lost from is measured
        // on its head, the one the capture resumes in on its tail, where
        // that is long enough to measure; the tones between were lost.
        const double head = step_at - timelines[before_step].position_samples(slot.first_sample);
        const double tail =
            timelines[after_step].position_samples(slot.first_sample + block_samples) - step_at;
        if (head > 0 && !in_tone)
            in_tone = slot.tone;
        if (head >= min_part_s * rate) {
            tones[k].broken = true;
        } else if (tail >= min_part_s * rate) {
            tones[k].broken = true;
            tones[k].side = after_step;
            fit_one(samples, timelines[after_step], slot, tones[k]);
        } else {
            tones[k] = ToneFitting{};  // not captured
        }
    }
    return in_tone;
}

// Samples added as zeros (a buffer running dry) follow neither timeline:
// the gap in tone index k begins where the envelope collapsed, at or before
// step_at.
double collapse_of(SampleView samples, double rate, std::size_t k, double step_at,
                   const std::array<ToneFitting, tone_count>& tones, const Timeline& before)
{
    const std::int64_t block = std::max<std::int64_t>(1, std::llround(dropout_block_s * rate));
    const double level = dropout_level_fraction * level_near(tones, k);
    const double earliest = before.position_samples(tone_slot(k).first_sample);
    auto at = static_cast<std::int64_t>(step_at);
    while (static_cast<double>(at - block) >= earliest &&
           std::sqrt(2 * sum_of_squares(samples, at - block, at) / static_cast<double>(block)) <
               level)
        at -= block;
    return static_cast<double>(at);
}

// The earlier side's start, where it borrowed the later one's alignment
// for want of a tone surely before the step, aligned again on the tones
// that turned out to lie before it.  Few tones fix the start only modulo
// their periods: the search stays within half the shortest of them, around
// the borrowed alignment.
void realign_borrowed(const std::array<ToneFitting, tone_count>& tones, Timeline& before,
                      const std::array<ReferenceTone, tone_count>& reference, bool inverted)
{
    const std::vector<PhaseEvidence> evidence =
        evidence_of(tones, before, reference, [&](std::size_t k) {
            return !tones[k].broken && tones[k].side == before_step;
        });
    double omega_max = 0;
    for (const PhaseEvidence& e : evidence)
        omega_max = std::max(omega_max, e.omega_rad);
    if (!evidence.empty())
        before.start_samples += align_phases(evidence, pi / omega_max, inverted).shift_samples;
}

}  // namespace

double place_step(SampleView samples, double rate, const TimingStep& step,
                  std::array<ToneFitting, tone_count>& tones,
                  const std::array<bool, tone_count>& unsure, std::array<Timeline, 2>& timelines,
                  const std::array<ReferenceTone, tone_count>& reference, bool inverted,
                  bool borrowed, std::optional<std::int16_t>& in_tone)
{
    // Beyond the edges a silence both timelines put at the step is kept
    // whole on the earlier side, where it is measured: the stretch lost
    // begins after it.
    double step_at =
        find_step(samples, rate, timelines[before_step].position_samples(step.last_before_ladder),
                  timelines[after_step].position_samples(step.first_after_ladder), tones, timelines,
                  reference, inverted ? -1 : 1, step.beyond_edges);
    if (const std::optional<std::int16_t> broken =
            sort_unsure_tones(samples, rate, step, step_at, tones, unsure, timelines))
        in_tone = broken;
    if (in_tone)
        step_at = collapse_of(samples, rate, static_cast<std::size_t>(*in_tone - 1), step_at, tones,
                              timelines[before_step]);
    if (borrowed)
        realign_borrowed(tones, timelines[before_step], reference, inverted);
    return step_at;
}

}  // namespace toneladder::measure
