// Report figures: what one silence holds, its decay and its floor.
#include "measure/analysis/decay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/portable_math.h"

namespace toneladder::measure {

namespace {

constexpr double pi = 3.14159265358979323846;

// The tone's band: a Hann-windowed band-pass this long, about +-700 Hz wide,
// short enough to follow a decay of a few tens of milliseconds.
constexpr double band_window_s = 0.003;
// Whether the path rings: the band 10 ms after the tone's end (over 2 ms)
// against the tone's own band just before its end (over 10 ms, 2 ms clear
// of the end).  A filter's, a resampler's or a codec's tail is over by then.
constexpr double ring_probe_after_s = 0.010;
constexpr double ring_probe_s = 0.002;
constexpr double tone_probe_s = 0.010;
constexpr double tone_probe_gap_s = 0.002;
constexpr double ring_min_db = -20;
// A room heard close holds its reverberation further below the tone than
// that, and for longer than any codec's frame: the band 40 ms after the
// tone's end (over 10 ms) within 55 dB of the tone and 10 dB above the
// floor rings too.
constexpr double late_probe_after_s = 0.040;
constexpr double late_probe_s = 0.010;
constexpr double late_ring_min_db = -55;
constexpr double late_ring_above_floor_db = 10;
// ... and stands this far above the band's share of the floor.
constexpr double ring_above_floor_db = 6;
// A ring is the tone's own sound dying away, nearly all of it in the
// tone's band; a click or crackle spreads its power over the spectrum, and
// the band, about a fifteenth of it, holds some 12 dB less of it than is
// left outside.  A probe rings only where its band holds more than what is
// left without it.
constexpr double ring_above_rest_db = 0;
// The fit of the backward integral, as rooms are measured (T20),
// extrapolated to a fall of 60 dB.
constexpr double fit_top_db = -5;
constexpr double fit_bottom_db = -25;
constexpr double decay_fall_db = 60;
// The decay is read only where the samples hold the fit's span: the band's
// power over the silence's last stretch this far below its power over the
// stretch just after the ringing probe.
constexpr double fall_window_s = 0.020;
constexpr double readable_fall_db = -fit_bottom_db;
// The floor is reached where what is left without the band no longer
// falls: its power over the silence's last stretch against one as long,
// settle_gap before it, ...
constexpr double settle_window_s = 0.020;
constexpr double settle_gap_s = 0.020;
// ... so that the decay's share of the floor's figure is at most this:
// that figure then reads at most 0.6 dB high.
constexpr double max_decay_share = 0.15;
// A decay too long to read has not reached the floor unless the band's own
// power at the silence's end is this near the floor's share of it.
constexpr double band_floor_within_db = 3;
// Rounds of adding the decay beyond the silence's end to its integral.
constexpr int tail_rounds = 3;
// The floor is read over at least this much of the silence's end, and the
// silence's last millisecond is left to the next tone's onset.
constexpr double floor_window_s = 0.030;
constexpr double end_guard_s = 0.001;

double power_db(double power) { return 10 * portable::log10(power); }

bool inside(SampleView x, std::int64_t first, std::int64_t last)
{
    return first >= 0 && last <= static_cast<std::int64_t>(x.size()) && last > first;
}

double mean_of(SampleView x, const SampleRange& r)
{
    double sum = 0;
    for (std::int64_t i = r.first; i < r.last; ++i)
        sum += x[static_cast<std::size_t>(i)];
    return sum / static_cast<double>(r.last - r.first);
}

// The mean square, without the DC, of x over r: about the mean, so that a
// constant reads exactly 0.
double ac_power(SampleView x, const SampleRange& r, double dc)
{
    double sum = 0;
    for (std::int64_t i = r.first; i < r.last; ++i) {
        const double v = x[static_cast<std::size_t>(i)] - dc;
        sum += v * v;
    }
    return sum / static_cast<double>(r.last - r.first);
}

// Whether the silence can ring at all, before its band is filtered out:
// a band-pass passes no more than the whole signal, and the tone's band
// holds about all of the tone, so where even the whole signal at a probe
// after the tone's end has fallen min_db (and a margin) below the tone,
// its band has too.  Most paths do not ring, and the band filter is most of a
// silence's cost.
bool may_ring(SampleView x, std::int64_t tone_first, std::int64_t ring_first,
              std::int64_t tone_count, std::int64_t ring_count, double dc, double min_db)
{
    constexpr double margin_db = 6;
    const double tone = ac_power(x, {tone_first, tone_first + tone_count}, dc);
    const double ringing = ac_power(x, {ring_first, ring_first + ring_count}, dc);
    return power_db(ringing) > power_db(tone) + min_db - margin_db;
}

// The band-pass taps at omega: w[k] cos(omega (k - centre)), w a Hann
// window, scaled so that a sine at omega passes whole.
std::vector<double> band_taps(double omega_rad, std::int64_t half)
{
    const std::int64_t length = 2 * half + 1;
    std::vector<double> taps(static_cast<std::size_t>(length));
    double sum = 0;
    for (std::int64_t k = 0; k < length; ++k) {
        const double w = 0.5 - 0.5 * portable::cos(2 * pi * static_cast<double>(k + 1) /
                                                   static_cast<double>(length + 1));
        taps[static_cast<std::size_t>(k)] = w;
        sum += w;
    }
    double gain = 0;
    for (std::int64_t k = 0; k < length; ++k) {
        double& b = taps[static_cast<std::size_t>(k)];
        b *= 2 / sum * portable::cos(omega_rad * static_cast<double>(k - half));
        gain += b * portable::cos(omega_rad * static_cast<double>(k - half));
    }
    // Near Nyquist the band meets its own image: its gain at omega is put
    // back to 1.
    for (double& b : taps)
        b /= gain;
    return taps;
}

// band[i] = the taps over x - dc centred on file sample from + i, and
// rest[i] what is left of that sample without it, for every i from `first`
// to `last`.  Outputs are summed band_lanes at a time, each in its own
// register and over the taps in order: the same sums as one at a time,
// without each addition waiting on the one before it, and the same whatever
// stretch they are computed in.
void band_pass(SampleView x, std::int64_t from, std::int64_t half, double dc,
               const std::vector<double>& taps, std::size_t first, std::size_t last,
               std::vector<double>& band, std::vector<double>& rest)
{
    constexpr std::size_t band_lanes = 8;
    if (last <= first)
        return;
    const std::size_t count = last - first;
    const std::size_t length = taps.size();
    // centred[j] is file sample from + first - half + j, less the DC.
    std::vector<double> centred(count + length - 1);
    const std::int64_t centred_from = from + static_cast<std::int64_t>(first) - half;
    for (std::size_t j = 0; j < centred.size(); ++j)
        centred[j] = x[static_cast<std::size_t>(centred_from + static_cast<std::int64_t>(j))] - dc;
    // Output first + i reads centred[i + 2 half - k] for tap k.
    const std::size_t whole = count - count % band_lanes;
    for (std::size_t i = 0; i < whole; i += band_lanes) {
        std::array<double, band_lanes> sum{};
        for (std::size_t k = 0; k < length; ++k) {
            const double* under_tap = centred.data() + i + length - 1 - k;
            for (std::size_t l = 0; l < band_lanes; ++l)
                sum[l] += taps[k] * under_tap[l];
        }
        for (std::size_t l = 0; l < band_lanes; ++l) {
            band[first + i + l] = sum[l];
            rest[first + i + l] = centred[i + l + static_cast<std::size_t>(half)] - sum[l];
        }
    }
    for (std::size_t i = whole; i < count; ++i) {
        double sum = 0;
        for (std::size_t k = 0; k < length; ++k)
            sum += taps[k] * centred[i + length - 1 - k];
        band[first + i] = sum;
        rest[first + i] = centred[i + static_cast<std::size_t>(half)] - sum;
    }
}

double mean_square(const std::vector<double>& v, std::size_t first, std::size_t last)
{
    double sum = 0;
    for (std::size_t i = first; i < last; ++i)
        sum += v[i] * v[i];
    return last > first ? sum / static_cast<double>(last - first) : 0;
}

// A straight line through 10 log10 E(n) against n, the samples n where E
// lies -5 to -25 dB below E(0); absent where E does not fall that far.
struct Line {
    double at0_db = 0;
    double slope_db = 0;  // per sample
    double at(double n) const { return at0_db + slope_db * n; }
};
std::optional<Line> fit_fall(const std::vector<double>& energy)
{
    if (energy.empty() || !(energy[0] > 0))
        return std::nullopt;
    const double top = power_db(energy[0]) + fit_top_db;
    const double bottom = power_db(energy[0]) + fit_bottom_db;
    double n_sum = 0;
    double y_sum = 0;
    double nn_sum = 0;
    double ny_sum = 0;
    double count = 0;
    bool reached = false;
    for (std::size_t n = 0; n < energy.size(); ++n) {
        if (!(energy[n] > 0))
            break;
        const double y = power_db(energy[n]);
        if (y < bottom) {
            reached = true;
            break;
        }
        if (y > top)
            continue;
        const auto u = static_cast<double>(n);
        n_sum += u;
        y_sum += y;
        nn_sum += u * u;
        ny_sum += u * y;
        count += 1;
    }
    const double spread = count * nn_sum - n_sum * n_sum;
    if (!reached || count < 2 || !(spread > 0))
        return std::nullopt;
    Line line;
    line.slope_db = (count * ny_sum - n_sum * y_sum) / spread;
    line.at0_db = (y_sum - line.slope_db * n_sum) / count;
    if (!(line.slope_db < 0))
        return std::nullopt;
    return line;
}

// Schroeder's backward integral of `power` less `floor`, with `tail` (the
// decay beyond the end) added throughout.
std::vector<double> backward_integral(const std::vector<double>& power, double floor, double tail)
{
    std::vector<double> energy(power.size());
    double sum = tail;
    for (std::size_t n = power.size(); n-- > 0;) {
        sum += power[n] - floor;
        energy[n] = sum;
    }
    return energy;
}

// A mean sample `mean` as dc_dbfs reads it.
std::optional<double> mean_dbfs(double mean)
{
    const double dc = std::fabs(mean);
    if (!(dc > 0) || power_db(dc * dc) < digital_silence_dbfs)
        return std::nullopt;
    return power_db(dc * dc);
}

}  // namespace

std::optional<double> dc_dbfs(SampleView x, const SampleRange& measuring)
{
    if (!inside(x, measuring.first, measuring.last))
        return std::nullopt;
    return mean_dbfs(mean_of(x, measuring));
}

SilenceFigures silence_figures(SampleView x, const SampleRange& silence,
                               const SampleRange& measuring, double tone_omega_rad, double rate_hz)
{
    SilenceFigures figures;
    if (!inside(x, measuring.first, measuring.last))
        return figures;
    figures.decay_state = DecayState::none;
    const double dc = mean_of(x, measuring);
    figures.dc_dbfs = mean_dbfs(dc);
    double noise_power = ac_power(x, measuring, dc);

    const auto samples = [&](double s) { return std::llround(s * rate_hz); };
    const std::int64_t half = samples(band_window_s / 2);
    const std::int64_t from = silence.first - samples(tone_probe_gap_s + tone_probe_s);
    const std::int64_t to = silence.last - half - samples(end_guard_s);
    const std::int64_t floor_length = samples(floor_window_s);
    const std::int64_t probe_at = samples(ring_probe_after_s);
    const std::int64_t late_at = samples(late_probe_after_s);
    if (inside(x, from - half, silence.last) && to - silence.first > late_at + floor_length &&
        (may_ring(x, from, silence.first + probe_at, samples(tone_probe_s), samples(ring_probe_s),
                  dc, ring_min_db) ||
         may_ring(x, from, silence.first + late_at, samples(tone_probe_s), samples(late_probe_s),
                  dc, late_ring_min_db))) {
        // The band, and what is left without it, from just before the
        // tone's end to the silence's; index 0 is file sample `from`.
        const std::vector<double> taps = band_taps(tone_omega_rad, half);
        const auto count = static_cast<std::size_t>(to - from);
        std::vector<double> band(count);
        std::vector<double> rest(count);
        // What white noise keeps of its power in each: the taps' squares,
        // and for the rest, (1 - b[centre])^2 plus every other b[k]^2.
        double band_gain = 0;
        for (const double b : taps)
            band_gain += b * b;
        const double rest_gain = band_gain - 2 * taps[static_cast<std::size_t>(half)] + 1;

        const auto onset = static_cast<std::size_t>(silence.first - from);
        const auto end = count;
        const auto floor_from = end - static_cast<std::size_t>(floor_length);
        const auto tone_length = static_cast<std::size_t>(samples(tone_probe_s));
        const auto probe = onset + static_cast<std::size_t>(probe_at);
        const auto probe_length = static_cast<std::size_t>(samples(ring_probe_s));
        const auto late = onset + static_cast<std::size_t>(late_at);
        const auto late_length = static_cast<std::size_t>(samples(late_probe_s));
        // Whether the band rings needs it over the probes and the floor's
        // window alone; most silences do not, and the rest goes unfiltered.
        // One that rings is filtered whole (the probes again, to the same
        // bits).
        band_pass(x, from, half, dc, taps, 0, tone_length, band, rest);
        band_pass(x, from, half, dc, taps, probe, probe + probe_length, band, rest);
        band_pass(x, from, half, dc, taps, late, late + late_length, band, rest);
        band_pass(x, from, half, dc, taps, floor_from, end, band, rest);
        double white = mean_square(rest, floor_from, end) / rest_gain;
        const double tone = mean_square(band, 0, tone_length);
        const double ringing = mean_square(band, probe, probe + probe_length);
        const double late_ringing = mean_square(band, late, late + late_length);
        const double band_floor_db = power_db(white * band_gain);
        const double ringing_rest = mean_square(rest, probe, probe + probe_length);
        const double late_rest = mean_square(rest, late, late + late_length);
        const bool rings = (power_db(ringing) > power_db(tone) + ring_min_db &&
                            power_db(ringing) > band_floor_db + ring_above_floor_db &&
                            power_db(ringing) > power_db(ringing_rest) + ring_above_rest_db) ||
                           (power_db(late_ringing) > power_db(tone) + late_ring_min_db &&
                            power_db(late_ringing) > band_floor_db + late_ring_above_floor_db &&
                            power_db(late_ringing) > power_db(late_rest) + ring_above_rest_db);
        if (rings) {
            band_pass(x, from, half, dc, taps, 0, count, band, rest);
            std::vector<double> power(band.begin() + static_cast<std::ptrdiff_t>(onset),
                                      band.end());
            for (double& v : power)
                v *= v;
            const double band_floor = white * band_gain;
            double tail = 0;
            std::optional<Line> line;
            for (int round = 0; round < tail_rounds; ++round) {
                const std::optional<Line> next =
                    fit_fall(backward_integral(power, band_floor, tail));
                if (!next)
                    break;
                line = next;
                tail = portable::exp10(line->at(static_cast<double>(power.size())) / 10);
            }
            const auto fall_length = static_cast<std::size_t>(samples(fall_window_s));
            const bool readable =
                power_db(mean_square(band, end - fall_length, end)) <=
                power_db(mean_square(band, probe, probe + fall_length)) - readable_fall_db;
            figures.decay_state = line && readable ? DecayState::measured : DecayState::unreadable;
            if (line && readable) {
                figures.decay_ms = -decay_fall_db / line->slope_db / rate_hz * 1000;
                // The band's power where the line has fallen to the floor:
                // an exponential's backward integral is its power times its
                // time constant, -10 / (slope ln 10) samples.
                const double time_constant = -10 / (line->slope_db * portable::log(10.0));
                const double floor_db = power_db(white * time_constant);
                const double reached = (floor_db - line->at0_db) / line->slope_db;
                // And no earlier than the measuring window: where the path
                // rings past the guard (an echo) it starts after the ringing.
                const auto last_first = static_cast<double>(floor_from - onset);
                const double settled = static_cast<double>(
                    std::max<std::int64_t>(probe_at, measuring.first - silence.first));
                const auto first = static_cast<std::size_t>(
                    std::clamp(reached, std::min(settled, last_first), last_first));
                white = mean_square(rest, onset + first, end) / rest_gain;
            }
            noise_power = white;
            // What is left without the band over the silence's last stretch
            // and over one as long settle_gap earlier, for judging the floor
            // with the room's decay (judge_floors).
            const auto settle_length = static_cast<std::size_t>(samples(settle_window_s));
            const auto gap = static_cast<std::size_t>(samples(settle_gap_s));
            const std::size_t earlier = end - 2 * settle_length - gap;
            figures.settle_ratio = mean_square(rest, earlier, earlier + settle_length) /
                                   mean_square(rest, end - settle_length, end);
            figures.band_above_floor = power_db(mean_square(band, end - fall_length, end)) >
                                       power_db(white * band_gain) + band_floor_within_db;
        }
    }
    if (noise_power > 0 && power_db(2 * noise_power) >= digital_silence_dbfs) {
        figures.noise_state = NoiseState::measured;
        figures.noise_dbfs = power_db(2 * noise_power);
    } else {
        figures.noise_state = NoiseState::digital_silence;
    }
    return figures;
}

void judge_floors(std::vector<SilenceFigures>& silences)
{
    std::vector<double> decays_ms;
    std::size_t ringing = 0;
    for (const SilenceFigures& f : silences) {
        ringing += f.decay_state == DecayState::measured || f.decay_state == DecayState::unreadable;
        if (f.decay_ms)
            decays_ms.push_back(*f.decay_ms);
    }
    if (ringing == 0)
        return;
    // A room most of whose decays the silences cannot hold rings on over
    // every floor.
    const bool rings_on = 2 * decays_ms.size() < ringing;
    std::sort(decays_ms.begin(), decays_ms.end());
    const double room_decay_ms = decays_ms.empty() ? 0 : decays_ms[decays_ms.size() / 2];
    const double separation_ms = (settle_window_s + settle_gap_s) * 1000;
    const double fall =
        rings_on ? 0 : portable::exp10(decay_fall_db * separation_ms / room_decay_ms / 10);
    for (SilenceFigures& f : silences) {
        if (f.decay_state != DecayState::measured && f.decay_state != DecayState::unreadable)
            continue;
        // A floor reads the same in both stretches; a decay at the room's
        // rate `fall` times as much in the earlier, so that their ratio r
        // gives the decay's share of the last, (r - 1) / (fall - r).
        const double r = f.settle_ratio;
        const bool masked = rings_on ||
                            (f.decay_state == DecayState::unreadable && f.band_above_floor) ||
                            r >= fall || (r - 1) / (fall - r) > max_decay_share;
        if (masked) {
            f.noise_state = NoiseState::masked;
            f.noise_dbfs.reset();
        }
    }
}

}  // namespace toneladder::measure
