// Proposers of the start among periods: the onsets' arrivals, rise and gain
// of level; and how long the path rings.
#include "measure/analysis/onset.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "core/portable_math.h"

namespace toneladder::measure {

namespace {

// A thousandth (30 dB below the tone's steady energy): a silence that is
// digital zero, or a filter's faint pre-ringing, then counts as no quieter
// than that, so one onset cannot outvote the others.
constexpr double floor_of_steady = 1e-3;
// The tone's steady energy over its slot's central part, 20 ms in from each
// edge, where neither the onset nor the end reaches.
constexpr double steady_guard_s = 0.020;
// Onsets of tones this far below the loudest onset's tone are left out:
// such a tone is not there (above a low-pass, in the noise), and its switch
// still leaks a faint transient that a linear-phase filter's pre-ringing
// spreads as much before the onset as after.
constexpr double quiet_onset_db = 40;
constexpr double slot_s = block_samples / static_cast<double>(sample_rate_hz);

// The coarse search: wide enough for a room's build-up (30 ms late at
// RT60 0.3 s), an echo of 50 ms and the ladder's first onset after 50 ms
// deleted from tone 1, with a margin; windows of 2 ms, half a step, so that
// the alternatives a step apart never share one.
constexpr double arrival_search_s = 0.055;
// A line through the arrivals leaves out those this far off it, down to
// three.
constexpr double arrival_outlier_s = 0.0005;
constexpr std::size_t min_line_arrivals = 3;
constexpr double arrival_window_s = 0.002;
// Below one LSB of 24 bits: a digital capture's silence.
constexpr float zero_below = 1.0F / (1 << 23);

// Ringing: 2 ms blocks, and a fall of 20 dB, by when a room's build-up at
// the next onset is within 0.1 dB of its steady level.
constexpr double ringing_block_s = 0.002;
constexpr double ringing_fall_db = 20;

// The steps: as far as the coarse search reaches, and a margin that keeps
// a start the phases and edges agree on unless the onsets plainly disagree.
constexpr double max_steps_s = 0.040;
constexpr double step_margin_db = 3;

// A tone's direct sound lies some 16 dB below its steady power at its own
// frequency, more at a room's mode: a rise is sought no lower than 60 dB
// below that, where a digital capture's silence leaves no noise to rise
// above.
constexpr double tone_power_floor = 1e-6;
// What lies at a tone's frequency before it arrives (the noise, the tail
// of the tone before it through the window's null), in a period's window:
// the power a tenth of the search's windows lie below.  The arrival is
// sought 15 dB above that, where a room's tail beats up to a few times
// that power and noise alone reaches in one window out of 25: a rise must
// hold for a period and double its amplitude within the next.
constexpr std::size_t quiet_share = 10;
constexpr double above_quiet = 30;
constexpr double ramp_ratio = 4;  // twice the amplitude

double mean_energy(SampleView x, double first, double last)
{
    const auto lo = std::llround(first);
    const auto hi = std::llround(last);
    if (lo < 0 || hi > static_cast<std::int64_t>(x.size()) || hi <= lo)
        return std::numeric_limits<double>::quiet_NaN();
    return sum_of_squares(x, lo, hi) / static_cast<double>(hi - lo);
}

bool follows_silence(const Slot& slot) { return (slot.tone - 1) % tones_per_group == 0; }

}  // namespace

double phase_period_hz(const std::vector<std::int16_t>& tones)
{
    std::int64_t common = 0;
    for (const std::int16_t t : tones)
        common = std::gcd<std::int64_t>(common, frequency(t));
    return common > 0 ? static_cast<double>(common) : ladder_period_hz;
}

double onset_step_samples(const Timeline& timeline, double period_hz)
{
    return timeline.position_samples(static_cast<double>(sample_rate_hz) / period_hz) -
           timeline.position_samples(0);
}

namespace {

// Whether slot counts as an onset of onset_rise_db's over `range`.
bool rise_onset(const Slot& slot, double rate_hz, const LadderRange& range)
{
    return !slot.is_silence() && follows_silence(slot) && tone_usable(slot.tone, rate_hz) &&
           slot.first_sample >= range.first_samples && slot.first_sample < range.last_samples;
}

// The energies quiet_onset_db or more below the loudest of them made NaN:
// those of tones that are not there.
template <typename Energies>
void leave_out_quiet(Energies& energies)
{
    double loudest = 0;
    for (const double e : energies)
        loudest = std::isfinite(e) ? std::max(loudest, e) : loudest;
    const double quiet = loudest * portable::exp10(-quiet_onset_db / 10);
    for (double& e : energies) {
        if (!(e >= quiet))
            e = std::numeric_limits<double>::quiet_NaN();
    }
}

// Each such onset's tone's steady energy (its slot's central 160 ms) under
// `timeline`, by slot; NaN for the onsets that do not count (a tone
// quiet_onset_db below the loudest of them, or none).
std::array<double, slot_count> steady_energies(SampleView x, const Timeline& timeline,
                                               const LadderRange& range)
{
    std::array<double, slot_count> steady{};
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const Slot& slot = schedule[i];
        if (!rise_onset(slot, timeline.rate_hz, range))
            continue;
        steady[i] = mean_energy(
            x,
            timeline.position_samples(slot.first_sample +
                                      steady_guard_s * static_cast<double>(sample_rate_hz)),
            timeline.position_samples(slot.first_sample + (slot_s - steady_guard_s) *
                                                              static_cast<double>(sample_rate_hz)));
    }
    leave_out_quiet(steady);
    return steady;
}

// onset_rise_db with the steady energies given: a shift of a few ms moves
// them by nothing that matters to a floor a thousandth of their size.
double rise_db(SampleView x, const Timeline& timeline, double window_s, const LadderRange& range,
               const std::array<double, slot_count>& steady)
{
    const double window = window_s * timeline.rate_hz;
    double sum_db = 0;
    int onsets = 0;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const Slot& slot = schedule[i];
        if (!rise_onset(slot, timeline.rate_hz, range))
            continue;
        const double onset = timeline.position_samples(slot.first_sample);
        const double before = mean_energy(x, onset - window, onset);
        const double after = mean_energy(x, onset, onset + window);
        if (!std::isfinite(steady[i]) || !std::isfinite(before) || !std::isfinite(after) ||
            !(steady[i] > 0))
            continue;
        const double floor = floor_of_steady * steady[i];
        sum_db += 10 * portable::log10(std::max(after, floor) / std::max(before, floor));
        ++onsets;
    }
    return onsets > 0 ? sum_db / onsets : std::numeric_limits<double>::quiet_NaN();
}

// Where from `earliest` to `latest` the energy over `window` samples after
// against that before (each floored at `floor`) is highest, rising, or
// lowest, falling; `energy` holds latest - earliest + 2 window + 1 running
// sums.
std::int64_t sharpest_edge(SampleView x, std::int64_t earliest, std::int64_t latest,
                           std::int64_t window, double floor, bool rising,
                           std::vector<double>& energy)
{
    const std::int64_t lo = earliest - window;
    const std::int64_t hi = latest + window;
    // energy[i]: x[lo]^2 + ... + x[lo + i - 1]^2.
    for (std::int64_t i = lo; i < hi; ++i) {
        const double v = x[static_cast<std::size_t>(i)];
        energy[static_cast<std::size_t>(i - lo) + 1] =
            energy[static_cast<std::size_t>(i - lo)] + v * v;
    }
    double best_ratio = -1;
    std::int64_t best = earliest;
    for (std::int64_t at = earliest; at <= latest; ++at) {
        const auto i = static_cast<std::size_t>(at - lo);
        const auto w = static_cast<std::size_t>(window);
        const double before = std::max(energy[i] - energy[i - w], floor);
        const double after = std::max(energy[i + w] - energy[i], floor);
        const double ratio = rising ? after / before : before / after;
        if (ratio > best_ratio) {
            best_ratio = ratio;
            best = at;
        }
    }
    return best;
}

}  // namespace

double onset_rise_db(SampleView x, const Timeline& timeline, double window_s,
                     const LadderRange& range)
{
    return rise_db(x, timeline, window_s, range, steady_energies(x, timeline, range));
}

double onset_level_gain(SampleView x, const Timeline& timeline, double window_s,
                        const LadderRange& range, const std::array<bool, tone_count>& carried)
{
    const std::array<double, slot_count> steady = steady_energies(x, timeline, range);
    const double window = window_s * timeline.rate_hz;
    double sum = 0;
    double steady_sum = 0;
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const Slot& slot = schedule[i];
        if (!rise_onset(slot, timeline.rate_hz, range) ||
            !carried[static_cast<std::size_t>(slot.tone - 1)])
            continue;
        const double onset = timeline.position_samples(slot.first_sample);
        const double before = mean_energy(x, onset - window, onset);
        const double after = mean_energy(x, onset, onset + window);
        if (!std::isfinite(steady[i]) || !std::isfinite(before) || !std::isfinite(after) ||
            !(steady[i] > 0))
            continue;
        sum += after - before;
        steady_sum += steady[i];
    }
    return steady_sum > 0 ? sum / steady_sum : std::numeric_limits<double>::quiet_NaN();
}

std::vector<Arrival> first_arrivals(SampleView x, const Timeline& timeline,
                                    const LadderRange& range)
{
    const auto n = static_cast<std::int64_t>(x.size());
    const auto search = std::llround(arrival_search_s * timeline.rate_hz);
    const auto window =
        std::max<std::int64_t>(1, std::llround(arrival_window_s * timeline.rate_hz));
    std::vector<Arrival> arrivals;
    // Every onset's search spans the same number of samples.
    std::vector<double> energy(static_cast<std::size_t>(2 * (search + window)) + 1, 0.0);
    const std::array<double, slot_count> steadies = steady_energies(x, timeline, range);
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const Slot& slot = schedule[i];
        const double steady = steadies[i];
        if (!rise_onset(slot, timeline.rate_hz, range) || !std::isfinite(steady) || !(steady > 0))
            continue;
        // An onset the timeline puts near the file's start or end is sought
        // in the part of the search inside the file: the ladder's first,
        // after a stretch deleted from tone 1, lies later than where the
        // tones after the stretch put it by as much.
        const auto expected = std::llround(timeline.position_samples(slot.first_sample));
        if (expected < window || expected > n - window)
            continue;
        const std::int64_t earliest = std::max<std::int64_t>(expected - search, window);
        const std::int64_t latest = std::min<std::int64_t>(expected + search, n - window);
        const double floor = floor_of_steady * steady * static_cast<double>(window);
        const std::int64_t best = sharpest_edge(x, earliest, latest, window, floor, true, energy);
        arrivals.push_back({static_cast<double>(slot.first_sample), static_cast<double>(best)});
    }
    return arrivals;
}

namespace {

// Where `power` first rises through `threshold` from below, from `from` on,
// and stays above it for `hold` entries: a silence starting with the tail
// of the tone before it (the timeline early) is no arrival.
std::optional<std::size_t> first_rise(const std::vector<double>& power, double threshold,
                                      std::size_t hold, std::size_t from = 0)
{
    std::size_t above = 0;
    bool was_below = false;
    for (std::size_t k = from; k < power.size(); ++k) {
        if (!(power[k] > threshold)) {
            was_below = true;
            above = 0;
        } else if (was_below && ++above > hold) {
            return k + 1 - above;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<Arrival> tone_arrivals(SampleView x, const Timeline& timeline, const LadderRange& range,
                                   double before_s, double after_s)
{
    const auto n = static_cast<std::int64_t>(x.size());
    const auto window =
        std::max<std::int64_t>(1, std::llround(onset_step_samples(timeline, ladder_period_hz)));
    const auto before = std::llround(before_s * timeline.rate_hz);
    const auto after = std::llround(after_s * timeline.rate_hz);
    const std::array<double, slot_count> steadies = steady_energies(x, timeline, range);
    std::vector<Arrival> arrivals;
    std::vector<double> power;
    std::vector<double> sorted;
    std::vector<std::complex<double>> sum(static_cast<std::size_t>(before + after + 2 * window) +
                                          1);
    for (std::size_t i = 0; i < schedule.size(); ++i) {
        const Slot& slot = schedule[i];
        const double steady = steadies[i];
        if (!rise_onset(slot, timeline.rate_hz, range) || !std::isfinite(steady) || !(steady > 0))
            continue;
        const auto expected = std::llround(timeline.position_samples(slot.first_sample));
        const std::int64_t lo = expected - before - window;
        const std::int64_t hi = expected + after + window;
        if (lo < 0 || hi > n)
            continue;
        // sum[j]: x[lo] e^{-i omega 0} + ... + x[lo + j - 1] e^{-i omega (j - 1)}.
        const double omega = timeline.omega_rad(slot.tone);
        for (std::int64_t j = 0; j < hi - lo; ++j) {
            const double v = x[static_cast<std::size_t>(lo + j)];
            const double turn_rad = omega * static_cast<double>(j);
            sum[static_cast<std::size_t>(j) + 1] =
                sum[static_cast<std::size_t>(j)] +
                std::complex<double>(v * portable::cos(turn_rad), -v * portable::sin(turn_rad));
        }
        // power[k]: the power over the period before lo + window + k.
        const auto w = static_cast<std::size_t>(window);
        power.resize(sum.size() - w);
        for (std::size_t k = 0; k < power.size(); ++k)
            power[k] = std::norm(sum[k + w] - sum[k]);
        sorted = power;
        const std::size_t quiet_at = power.size() / quiet_share;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(quiet_at),
                         sorted.end());
        // A steady sine of energy e projects (e / 2) window^2 onto its own
        // frequency over a window.
        const double threshold =
            std::max(above_quiet * sorted[quiet_at],
                     tone_power_floor * steady / 2 * static_cast<double>(window * window));
        // The direct sound's amplitude at its own frequency rises linearly
        // over the period after it arrives, until its first reflection:
        // the line through where it is 1 and 2 times the threshold's
        // amplitude meets 0 at the arrival.  A rise that does not double
        // within the period is the tail of the tone before, beating.
        std::optional<std::int64_t> best;
        for (std::optional<std::size_t> rise = first_rise(power, threshold, w); rise && !best;
             rise = first_rise(power, threshold, w, *rise + 1)) {
            const std::optional<std::size_t> doubled =
                first_rise(power, ramp_ratio * threshold, w, *rise - 1);
            if (doubled && *doubled <= *rise + w)
                best = lo + window + 2 * static_cast<std::int64_t>(*rise) -
                       static_cast<std::int64_t>(*doubled);
        }
        if (!best)
            continue;
        arrivals.push_back({static_cast<double>(slot.first_sample), static_cast<double>(*best)});
    }
    return arrivals;
}

namespace {

// Enough arrivals to place a start: at least this many, and at least this
// share of those found.
constexpr double min_agreeing_share = 0.5;

bool enough_agree(std::size_t agreeing, std::size_t found)
{
    return agreeing >= min_line_arrivals &&
           static_cast<double>(agreeing) >= min_agreeing_share * static_cast<double>(found);
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The offsets (file_samples) of `points`.
std::vector<double> offsets_of(const std::vector<Arrival>& points)
{
    std::vector<double> out;
    out.reserve(points.size());
    for (const Arrival& p : points)
        out.push_back(p.file_samples);
    return out;
}

// How many of `points` (ladder sample, offset) lie within `tolerance` of
// the line through them that outliers move least: its slope the median of
// the slopes between every two, its offset the median about that slope.
std::size_t on_one_line(const std::vector<Arrival>& points, double tolerance)
{
    std::vector<double> slopes;
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            const double run = points[j].ladder_samples - points[i].ladder_samples;
            if (run != 0)
                slopes.push_back((points[j].file_samples - points[i].file_samples) / run);
        }
    }
    const double slope = slopes.empty() ? 0.0 : median_of(slopes);
    std::vector<double> offsets;
    offsets.reserve(points.size());
    for (const Arrival& p : points)
        offsets.push_back(p.file_samples - slope * p.ladder_samples);
    const double offset = median_of(offsets);
    return static_cast<std::size_t>(std::count_if(offsets.begin(), offsets.end(), [&](double o) {
        return std::fabs(o - offset) <= tolerance;
    }));
}

}  // namespace

bool arrivals_agree(const std::vector<Arrival>& arrivals, const Timeline& timeline)
{
    const double tolerance = arrival_outlier_s * timeline.rate_hz;
    const auto on = std::count_if(arrivals.begin(), arrivals.end(), [&](const Arrival& a) {
        return std::fabs(a.file_samples - timeline.position_samples(a.ladder_samples)) <= tolerance;
    });
    return enough_agree(static_cast<std::size_t>(on), arrivals.size());
}

std::optional<double> agreed_start_samples(const std::vector<Arrival>& arrivals,
                                           const Timeline& timeline)
{
    const double tolerance = arrival_outlier_s * timeline.rate_hz;
    std::vector<double> offsets;
    offsets.reserve(arrivals.size());
    for (const Arrival& a : arrivals)
        offsets.push_back(a.file_samples - timeline.position_samples(a.ladder_samples));
    std::vector<double> best;
    for (const double centre : offsets) {
        std::vector<double> near;
        for (const double o : offsets) {
            if (std::fabs(o - centre) <= tolerance)
                near.push_back(o);
        }
        if (near.size() > best.size())
            best = std::move(near);
    }
    if (!enough_agree(best.size(), offsets.size()))
        return std::nullopt;
    return timeline.start_samples + median_of(std::move(best));
}

std::optional<double> fall_samples(SampleView x, const Timeline& timeline, std::size_t silence,
                                   double search_s)
{
    const auto search = std::llround(search_s * timeline.rate_hz);
    const auto window =
        std::max<std::int64_t>(1, std::llround(arrival_window_s * timeline.rate_hz));
    const Slot& last = schedule[silence - 1];
    const auto expected = std::llround(timeline.position_samples(schedule[silence].first_sample));
    const double steady = mean_energy(
        x,
        timeline.position_samples(last.first_sample +
                                  steady_guard_s * static_cast<double>(sample_rate_hz)),
        timeline.position_samples(last.first_sample +
                                  (slot_s - steady_guard_s) * static_cast<double>(sample_rate_hz)));
    if (expected - search - window < 0 ||
        expected + search + window > static_cast<std::int64_t>(x.size()) ||
        !std::isfinite(steady) || !(steady > 0))
        return std::nullopt;
    std::vector<double> energy(static_cast<std::size_t>(2 * (search + window)) + 1, 0.0);
    const std::int64_t fall =
        sharpest_edge(x, expected - search, expected + search, window,
                      floor_of_steady * steady * static_cast<double>(window), false, energy);
    // A digital capture's tone ends on its last sample above an LSB of 24
    // bits, where the energies, floored, cannot tell a tone near its beat's
    // null from none: the fall is there where a window of such zeros
    // follows it.
    std::int64_t end = fall + window;
    while (end > fall - window && !(std::fabs(x[static_cast<std::size_t>(end - 1)]) >= zero_below))
        --end;
    bool silent_after = end < fall + window;
    for (std::int64_t i = end; silent_after && i < end + window; ++i)
        silent_after = !(std::fabs(x[static_cast<std::size_t>(i)]) >= zero_below);
    // A resampler's ringing fades into a capture's digital silence well
    // after the tone's end: that is no end.
    const bool near = std::llabs(end - fall) <= window / 2;
    return static_cast<double>(silent_after && near ? end : fall);
}

Timeline arrival_timeline(const std::vector<Arrival>& arrivals, const Timeline& timeline)
{
    std::vector<Arrival> kept = arrivals;
    const double tolerance = arrival_outlier_s * timeline.rate_hz;
    while (kept.size() >= 2) {
        double sl = 0;
        double sf = 0;
        for (const Arrival& a : kept) {
            sl += a.ladder_samples;
            sf += a.file_samples;
        }
        const auto count = static_cast<double>(kept.size());
        const double ml = sl / count;
        const double mf = sf / count;
        double sll = 0;
        double slf = 0;
        for (const Arrival& a : kept) {
            sll += (a.ladder_samples - ml) * (a.ladder_samples - ml);
            slf += (a.ladder_samples - ml) * (a.file_samples - mf);
        }
        if (!(sll > 0))
            break;
        const double slope = slf / sll;
        const auto residual = [&](const Arrival& a) {
            return std::fabs(a.file_samples - (mf + slope * (a.ladder_samples - ml)));
        };
        const auto worst =
            std::max_element(kept.begin(), kept.end(), [&](const Arrival& a, const Arrival& b) {
                return residual(a) < residual(b);
            });
        if (residual(*worst) > tolerance && kept.size() > min_line_arrivals) {
            kept.erase(worst);
            continue;
        }
        Timeline fitted = timeline;
        fitted.start_samples = mf - slope * ml;
        fitted.clock_ppm =
            (timeline.rate_hz / (static_cast<double>(sample_rate_hz) * slope) - 1) / ppm;
        return fitted;
    }
    return timeline;
}

bool arrivals_show_step(const std::vector<Arrival>& arrivals, const Timeline& timeline,
                        double last_before, double first_after, double shift_samples)
{
    std::vector<Arrival> before;
    std::vector<Arrival> after;
    for (const Arrival& a : arrivals) {
        const Arrival offset{a.ladder_samples,
                             a.file_samples - timeline.position_samples(a.ladder_samples)};
        if (a.ladder_samples <= last_before)
            before.push_back(offset);
        else if (a.ladder_samples >= first_after)
            after.push_back(offset);
    }
    if (before.empty() || after.empty())
        return true;
    // The edges' clock may be hundreds of ppm off in a room: the arrivals
    // then drift from the timeline, and a step is told by how many of them
    // one line holds with it and without it.
    std::vector<Arrival> stepped = before;
    stepped.reserve(before.size() + after.size());
    for (Arrival a : after) {
        a.file_samples -= shift_samples;
        stepped.push_back(a);
    }
    std::vector<Arrival> unstepped = before;
    unstepped.insert(unstepped.end(), after.begin(), after.end());
    const double tolerance = arrival_outlier_s * timeline.rate_hz;
    const std::size_t with_step = on_one_line(stepped, tolerance);
    const std::size_t without_step = on_one_line(unstepped, tolerance);
    if (with_step != without_step)
        return with_step > without_step;
    const double jump = median_of(offsets_of(after)) - median_of(offsets_of(before));
    return std::fabs(jump - shift_samples) < std::fabs(jump);
}

double arrival_start_samples(const std::vector<Arrival>& arrivals, const Timeline& timeline)
{
    if (arrivals.empty())
        return timeline.start_samples;
    std::vector<double> offsets;
    offsets.reserve(arrivals.size());
    for (const Arrival& a : arrivals)
        offsets.push_back(a.file_samples - timeline.position_samples(a.ladder_samples));
    return timeline.start_samples + median_of(std::move(offsets));
}

int onset_steps(SampleView x, const Timeline& timeline, const LadderRange& range, double period_hz)
{
    const double step = onset_step_samples(timeline, period_hz);
    const auto max_steps = static_cast<int>(std::floor(max_steps_s * period_hz + 0.5));
    const double window_s = step / timeline.rate_hz;
    const std::array<double, slot_count> steady = steady_energies(x, timeline, range);
    const double current_db = rise_db(x, timeline, window_s, range, steady);
    if (!std::isfinite(current_db))
        return 0;
    double best_db = current_db;
    int best = 0;
    for (int k = -max_steps; k <= max_steps; ++k) {
        Timeline t = timeline;
        t.start_samples += k * step;
        const double shifted_db = rise_db(x, t, window_s, range, steady);
        if (shifted_db > best_db) {
            best_db = shifted_db;
            best = k;
        }
    }
    return best_db >= current_db + step_margin_db ? best : 0;
}

double ringing_s(SampleView x, const Timeline& timeline)
{
    return ringing_s(x, timeline, timeline, sample_count, sample_count);
}

double ringing_s(SampleView x, const Timeline& before, const Timeline& after, double last_before,
                 double first_after)
{
    const auto side_of = [&](const Slot& silence) -> const Timeline* {
        if (silence.first_sample + block_samples <= last_before)
            return &before;
        if (silence.first_sample - block_samples >= first_after)
            return &after;
        return nullptr;
    };
    const auto block = std::max<std::int64_t>(1, std::llround(ringing_block_s * before.rate_hz));
    const double fallen = portable::exp10(-ringing_fall_db / 10);
    // The steady energy of the tone before each silence, by silence.
    std::vector<double> steadies;
    for (const Slot& slot : schedule) {
        if (!slot.is_silence())
            continue;
        const double tone_first = slot.first_sample - block_samples;
        const Timeline* const side = side_of(slot);
        if (side == nullptr) {
            steadies.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        const Timeline& timeline = *side;
        steadies.push_back(mean_energy(
            x,
            timeline.position_samples(tone_first +
                                      steady_guard_s * static_cast<double>(sample_rate_hz)),
            timeline.position_samples(slot.first_sample -
                                      steady_guard_s * static_cast<double>(sample_rate_hz))));
    }
    // A silence after a tone that is not there (above a low-pass, in the
    // noise) never falls below that tone: it says nothing of ringing.
    leave_out_quiet(steadies);
    std::vector<double> times_s;
    std::size_t silence_index = 0;
    for (const Slot& slot : schedule) {
        if (!slot.is_silence())
            continue;
        const double steady = steadies[silence_index++];
        if (side_of(slot) == nullptr)
            continue;
        const Timeline& timeline = *side_of(slot);
        const double silence = timeline.position_samples(slot.first_sample);
        const double silence_end = timeline.position_samples(slot.first_sample + block_samples);
        if (!std::isfinite(steady) || !(steady > 0))
            continue;
        double at = silence;
        while (at + static_cast<double>(block) <= silence_end) {
            const double e = mean_energy(x, at, at + static_cast<double>(block));
            if (!std::isfinite(e) || e < fallen * steady)
                break;
            at += static_cast<double>(block);
        }
        times_s.push_back((at - silence) / timeline.rate_hz);
    }
    if (times_s.empty())
        return 0;
    std::sort(times_s.begin(), times_s.end());
    return times_s[times_s.size() / 2];
}

}  // namespace toneladder::measure
