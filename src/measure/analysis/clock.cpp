// Fit: the clock, from the tones' frequencies and, where the path rings, their
// settled phases.
#include "measure/analysis/clock.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/portable_math.h"
#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

// Tones whose frequency disagrees with the others' clock by more than this
// are left out of it (a dropout, a codec artefact).
constexpr double clock_outlier_ppm = 20;
// The clock the tones agree on is given within this standard uncertainty,
// the accuracy the report holds a clock to; by a wider spread they do not
// resolve it (G.723.1 at 6.3 kbit/s read -3.76 ppm, its tones' spread
// 2.2 ppm, where the clock was exact).
constexpr double max_clock_uncertainty_ppm = 1;
// A group's four tones and its silence: the slots whose sum is the group's
// tones played without end.
constexpr std::size_t group_slots = tones_per_group + 1;
// The steady clock is looked for by at most this many steps of Steffensen's
// iteration (two passes each), until a pass gives back the clock it was
// given to this much.
constexpr int max_steady_steps = 4;
constexpr double steady_agreement_ppm = 1e-3;
// A step is taken only where the passes shrink the error at least this
// much (|g'| below it): it goes 1 / (1 - g') times the last pass's change,
// and no further than the passes' near-linearity can be trusted.
constexpr double max_steady_slope = 0.8;
// A tone's steady frequency further from the clock than this many times the
// median distance, each distance scaled by the square root of its tone's
// weight (about four standard deviations), says its group's sum is not
// steady: samples went missing in it, or were repeated.
constexpr double steady_outlier_medians = 6;

// The rotations below are anchored again on the library functions this
// often (a multiple of the lanes): they drift by about 1e-16 a step.
constexpr std::size_t reanchor_samples = 512;
static_assert(reanchor_samples % phasor_lanes == 0);

struct Phasor {
    double re = 0;
    double im = 0;
};

// The samples of x under a Hann window `length` samples long from the
// fractional file position `first`: what a phasor of the stretch sums.
struct Windowed {
    std::int64_t first = 0;  // file sample of weighted[0]
    std::vector<double> weighted;
};

// Into w, which keeps its storage from one stretch to the next.
void hann_window(SampleView x, double first, double length, Windowed& w)
{
    w.first = static_cast<std::int64_t>(std::ceil(first));
    const auto last = static_cast<std::int64_t>(std::floor(first + length));
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(last - w.first + 1, 0));
    w.weighted.resize(n);
    const double omega = 2 * pi / length;
    const double u0 = static_cast<double>(w.first) - first;
    const float* from = x.data() + w.first;
    LanePhasor hann(omega);
    const std::size_t whole = n - n % phasor_lanes;
    for (std::size_t i = 0; i < whole; i += phasor_lanes) {
        if (i % reanchor_samples == 0)
            hann.anchor(u0, i);
        for (std::size_t l = 0; l < phasor_lanes; ++l)
            w.weighted[i + l] = (0.5 - 0.5 * hann.cos_u[l]) * from[i + l];
        hann.turn();
    }
    for (std::size_t i = whole; i < n; ++i)
        w.weighted[i] =
            (0.5 - 0.5 * portable::cos(omega * (u0 + static_cast<double>(i)))) * from[i];
}

// Adds to z the stretch as a phasor at `omega_rad` whose phase counts from
// file sample `origin`.
void add_phasor(const Windowed& w, double omega_rad, std::int64_t origin, Phasor& z)
{
    const std::size_t n = w.weighted.size();
    const auto u0 = static_cast<double>(w.first - origin);
    LanePhasor turn(omega_rad);
    Lanes re{};
    Lanes im{};
    const std::size_t whole = n - n % phasor_lanes;
    for (std::size_t i = 0; i < whole; i += phasor_lanes) {
        if (i % reanchor_samples == 0)
            turn.anchor(u0, i);
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            re[l] += w.weighted[i + l] * turn.cos_u[l];
            im[l] -= w.weighted[i + l] * turn.sin_u[l];
        }
        turn.turn();
    }
    for (std::size_t i = whole; i < n; ++i) {
        const double arg = omega_rad * (u0 + static_cast<double>(i));
        re[0] += w.weighted[i] * portable::cos(arg);
        im[0] -= w.weighted[i] * portable::sin(arg);
    }
    for (std::size_t l = 0; l < phasor_lanes; ++l) {
        z.re += re[l];
        z.im += im[l];
    }
}

// A group's slots, each measuring window's two halves under a Hann window,
// where a timeline puts them.
struct GroupHalves {
    std::int64_t origin = 0;  // where the phases count from
    double half = 0;          // each half's length, samples
    std::vector<Windowed> early;
    std::vector<Windowed> late;
};

// Into g, which keeps its storage from one group to the next; false where
// a slot lies outside the samples.
bool group_halves(SampleView samples, const Timeline& timeline, std::size_t group, GroupHalves& g)
{
    const Slot& head = schedule[group * group_slots];
    const Span window = measuring_window(timeline, head);
    const double guard =
        static_cast<double>(window.first) - timeline.position_samples(head.first_sample);
    g.origin = window.first;
    g.half = static_cast<double>(window.count) / 2;
    g.early.resize(group_slots);
    g.late.resize(group_slots);
    for (std::size_t j = 0; j < group_slots; ++j) {
        const double first =
            timeline.position_samples(schedule[group * group_slots + j].first_sample) + guard;
        if (!(first >= 0 && first + 2 * g.half + 1 < static_cast<double>(samples.size())))
            return false;
        hann_window(samples, first, g.half, g.early[j]);
        hann_window(samples, first + g.half, g.half, g.late[j]);
    }
    return true;
}

// Tone k's relative frequency, and its weight in the clock, from the
// group's slots summed: the phase advance at the timeline's frequency for
// the tone from the Hann-weighted first half of the summed windows to the
// second.  Why the sum: a path's response to a tone switched on is the
// steady tone less the ring of the same tone switched off at that moment,
// and the ring of the tone switched off at its end arrives in the slots
// after it.  Each tone holds whole cycles, so over the group's slots the
// tone's build-up and its ring add up to the steady tone, whatever the
// path, and turn no phase (but for the group's last tone, whose ring goes
// on into the next group).  Alone, a tone's window in a room turns with its
// build-up, and a fit free in frequency follows it.  Why the Hann halves:
// the other tones enter the sum the same way, as steady tones 250 Hz and
// more away, but the ring each window starts on decays fast, and a fit over
// the whole window sees it through the window's edge.
void steady_tone(const GroupHalves& g, const Timeline& timeline, std::size_t k, ToneFitting& t)
{
    const Slot& slot = tone_slot(k);
    const double omega = timeline.omega_rad(slot.tone);
    Phasor early;
    Phasor late;
    for (std::size_t j = 0; j < g.early.size(); ++j) {
        add_phasor(g.early[j], omega, g.origin, early);
        add_phasor(g.late[j], omega, g.origin, late);
    }
    const double turn_rad = portable::atan2(late.im * early.re - late.re * early.im,
                                            late.re * early.re + late.im * early.im);
    const double power =
        early.re * early.re + early.im * early.im + late.re * late.re + late.im * late.im;
    const double omega_rad = omega + turn_rad / g.half;
    if (!std::isfinite(omega_rad) || !(power > 0) || !std::isfinite(power))
        return;
    t.present = true;
    t.relative = omega_rad / (2 * pi * frequency(slot.tone) / timeline.rate_hz) - 1;
    // Against the same noise in every window, the inverse variance of the
    // relative frequency.
    t.weight = static_cast<double>(frequency(slot.tone)) * frequency(slot.tone) * power;
}

// Whether the tones of the group holding tone k were all fitted on one side
// of any step and none is the tone samples went missing from.
bool group_whole(const std::array<ToneFitting, tone_count>& tones, std::size_t k)
{
    const std::size_t first = k - k % tones_per_group;
    for (std::size_t i = first; i < first + tones_per_group; ++i) {
        if (tones[i].broken || tones[i].side != tones[first].side)
            return false;
    }
    return true;
}

// Leaves out of `steady` the tones whose distance from the clock they give
// is out of proportion to their weight; returns that first clock.
double drop_unsteady(std::array<ToneFitting, tone_count>& steady, double fallback_ppm)
{
    const double first = clock_of(steady, fallback_ppm);
    const auto scaled = [&](const ToneFitting& t) {
        return std::fabs(t.relative - first * ppm) * std::sqrt(t.weight);
    };
    std::vector<double> distances;
    for (const ToneFitting& t : steady) {
        if (t.present)
            distances.push_back(scaled(t));
    }
    if (distances.empty())
        return first;
    const auto middle = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
    std::nth_element(distances.begin(), middle, distances.end());
    const double limit = steady_outlier_medians * *middle;
    for (ToneFitting& t : steady) {
        if (t.present && scaled(t) > limit)
            t.present = false;
    }
    return first;
}

// The clock the tones agree on, without those whose distance from it is
// out of proportion to their weight.
double agreed_clock(std::array<ToneFitting, tone_count> steady, double fallback_ppm)
{
    const double first = drop_unsteady(steady, fallback_ppm);
    return clock_of(steady, first);
}

// One pass: the clock the steady sums agree on, their slots placed at
// `clock_ppm`.  A sum is steady only where its slots lie whole cycles of
// the tone apart, so the pass's clock moves with the clock it was given, by
// a fraction of that one's error (about a quarter in a room of RT60 0.3 s,
// more the longer the room rings).
std::array<ToneFitting, tone_count> steady_tones(SampleView samples,
                                                 const std::array<Timeline, 2>& timelines,
                                                 const std::array<ToneFitting, tone_count>& tones,
                                                 double clock_ppm)
{
    std::array<ToneFitting, tone_count> steady{};
    GroupHalves g;
    for (std::size_t k = 0; k < tones.size(); k += tones_per_group) {
        if (!group_whole(tones, k))
            continue;
        Timeline timeline = timelines[tones[k].side];
        timeline.clock_ppm = clock_ppm;
        if (!group_halves(samples, timeline, k / tones_per_group, g))
            continue;
        // The group's last tone is left out: its ring lasts past the sum.
        for (std::size_t i = k; i + 1 < k + tones_per_group; ++i) {
            if (tone_usable(tone_slot(i).tone, timeline.rate_hz))
                steady_tone(g, timeline, i, steady[i]);
        }
    }
    return steady;
}

double steady_pass(SampleView samples, const std::array<Timeline, 2>& timelines,
                   const std::array<ToneFitting, tone_count>& tones, double clock_ppm)
{
    return agreed_clock(steady_tones(samples, timelines, tones, clock_ppm), clock_ppm);
}

// Whether a path ringing `settled_s` from each tone's onset rings past the
// measuring windows' guard.
bool rings_past_guard(const Timeline& timeline, double settled_s)
{
    const Slot& first_slot = tone_slot(0);
    return std::llround(timeline.position_samples(
               first_slot.first_sample + settled_s * static_cast<double>(sample_rate_hz))) >
           measuring_window(timeline, first_slot).first;
}

// The spread of the tones about `clock_ppm` (see ClockSpread).
ClockSpread spread_about(const std::array<ToneFitting, tone_count>& tones, double clock_ppm)
{
    const double clock = clock_ppm * ppm;
    const auto kept = [&](const ToneFitting& t) {
        return std::fabs(t.relative - clock) < clock_outlier_ppm * ppm;
    };
    // A tone the floor admitted has no weight in the clock.
    std::size_t measured = 0;
    std::size_t agreeing = 0;
    for (const ToneFitting& t : tones) {
        if (t.present && t.weight > 0) {
            ++measured;
            agreeing += kept(t);
        }
    }
    const bool most_agree = 2 * agreeing > measured;
    double count = 0;
    double weight_sum = 0;
    double scatter = 0;
    for (const ToneFitting& t : tones) {
        if (t.present && t.weight > 0 && (kept(t) || !most_agree)) {
            count += 1;
            weight_sum += t.weight;
            scatter += t.weight * (t.relative - clock) * (t.relative - clock);
        }
    }
    ClockSpread spread;
    if (count >= 2 && weight_sum > 0)
        spread.uncertainty_ppm = std::sqrt(scatter / ((count - 1) * weight_sum)) / ppm;
    spread.agreed = most_agree && (!spread.uncertainty_ppm ||
                                   *spread.uncertainty_ppm <= max_clock_uncertainty_ppm);
    return spread;
}

}  // namespace

double clock_of(const std::array<ToneFitting, tone_count>& tones, double fallback_ppm)
{
    double first = 0;
    for (int round = 0; round < 2; ++round) {
        double weight_sum = 0;
        double weighted_sum = 0;
        for (const ToneFitting& t : tones) {
            if (t.present &&
                (round == 0 || std::fabs(t.relative - first) < clock_outlier_ppm * ppm)) {
                weight_sum += t.weight;
                weighted_sum += t.weight * t.relative;
            }
        }
        if (!(weight_sum > 0))
            return round == 0 ? fallback_ppm : first / ppm;
        first = weighted_sum / weight_sum;
    }
    return first / ppm;
}

double settled_clock_ppm(SampleView samples, const std::array<Timeline, 2>& timelines,
                         const std::array<ToneFitting, tone_count>& tones, double settled_s,
                         double clock_ppm)
{
    if (!rings_past_guard(timelines[before_step], settled_s))
        return clock_ppm;
    // The pass's clock c' = g(c) moves with c near linearly, g's fixed
    // point the clock: Steffensen's step from c, g(c) and g(g(c)) lands on
    // it, and where the passes shrink the error too little for the step to
    // be trusted the plain pass is taken.
    double c = clock_ppm;
    for (int step = 0; step < max_steady_steps && std::isfinite(c); ++step) {
        const double c1 = steady_pass(samples, timelines, tones, c);
        if (std::fabs(c1 - c) < steady_agreement_ppm)
            return c1;
        const double c2 = steady_pass(samples, timelines, tones, c1);
        if (std::fabs(c2 - c1) < steady_agreement_ppm)
            return c2;
        const double slope = (c2 - c1) / (c1 - c);
        const double next = c1 + (c2 - c1) / (1 - slope);
        c = std::isfinite(next) && std::fabs(slope) < max_steady_slope ? next : c2;
    }
    // Samples far beyond full scale can overflow the sums.
    return std::isfinite(c) ? c : clock_ppm;
}

double settled_clock_spread_ppm(SampleView samples, const std::array<Timeline, 2>& timelines,
                                const std::array<ToneFitting, tone_count>& tones, double settled_s,
                                double clock_ppm)
{
    std::array<double, 2> halves_ppm{};
    for (std::size_t half = 0; half < halves_ppm.size(); ++half) {
        // The other half's tones count as broken: their groups are left out.
        std::array<ToneFitting, tone_count> part = tones;
        for (std::size_t k = 0; k < part.size(); ++k)
            part[k].broken = part[k].broken || (k < tone_count / 2) != (half == 0);
        halves_ppm[half] = settled_clock_ppm(samples, timelines, part, settled_s, clock_ppm);
    }
    return std::fabs(halves_ppm[1] - halves_ppm[0]);
}

ClockSpread clock_spread(SampleView samples, const std::array<Timeline, 2>& timelines,
                         const std::array<ToneFitting, tone_count>& tones, double settled_s,
                         double clock_ppm)
{
    if (!rings_past_guard(timelines[before_step], settled_s))
        return spread_about(tones, clock_ppm);
    std::array<ToneFitting, tone_count> steady = steady_tones(samples, timelines, tones, clock_ppm);
    drop_unsteady(steady, clock_ppm);
    return spread_about(steady, clock_ppm);
}

}  // namespace toneladder::measure
