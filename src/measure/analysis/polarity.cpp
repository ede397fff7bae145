// A proposer of the start and polarity of a path that is not a pure delay.
#include "measure/analysis/polarity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>

#include "core/portable_math.h"
#include "core/sine.h"

namespace toneladder::measure {

namespace {

// Points on the half circle [0, pi]: fine enough that the lowest tone at
// 22050 Hz (1250 Hz) lies 460 points from 0, at 192 kHz 53.
constexpr std::size_t half_circle_points = 4096;
// Below the lowest tone the gain keeps falling at its slope, to this far
// below the lowest tone's gain: a high-pass's gain at DC is zero, and
// log 0 has no transform.
constexpr double max_fall_db = 200;
constexpr double db_to_neper = 0.11512925464970229;  // ln(10) / 20
// Tones this far below the median gain at the band's top are left out.
constexpr double top_fall_db = 3;
// A Butterworth of order N falls 20 N dB a decade of the warped frequency
// (8.69 N dB a neper): steeper than a tenth order's is a band edge, not a
// minimum-phase fall.
constexpr double max_fall_db_per_neper = 200 / 2.302585092994046;
// A fall is read from this many tones in it at least: one alone is as often
// a band edge's first tone.
constexpr std::size_t min_fall_tones = 2;

// The warped frequency of the bilinear transform, tan(omega / 2): an
// analogue prototype's |H| taken to z is its own at this frequency, so that
// a low-pass's fall, straight against its log, reaches zero at Nyquist.
double warped(double omega) { return portable::sin(omega / 2) / portable::cos(omega / 2); }

// log |H| in nepers at `omega`, as minimum_phase_rad defines it.
double log_gain_at(const std::vector<GainAt>& tones, double omega,
                   std::optional<double> top_slope_db)
{
    const GainAt& lowest = tones.front();
    const GainAt& top = tones.back();
    if (omega >= top.omega_rad) {
        const double slope = std::min(0.0, top_slope_db.value_or(0.0));
        const double fall_db =
            omega < pi ? std::min(-slope * portable::log(warped(omega) / warped(top.omega_rad)),
                                  max_fall_db)
                       : (slope < 0 ? max_fall_db : 0.0);
        return (top.gain_db - fall_db) * db_to_neper;
    }
    const auto slope_db = [](const GainAt& a, const GainAt& b) {
        return (b.gain_db - a.gain_db) / portable::log(b.omega_rad / a.omega_rad);
    };
    if (omega <= lowest.omega_rad) {
        const double slope = tones.size() > 1 ? std::max(slope_db(lowest, tones[1]), 0.0) : 0.0;
        const double fall_db =
            omega > 0 ? std::min(slope * portable::log(lowest.omega_rad / omega), max_fall_db)
                      : (slope > 0 ? max_fall_db : 0.0);
        return (lowest.gain_db - fall_db) * db_to_neper;
    }
    const auto above = std::upper_bound(tones.begin(), tones.end(), omega,
                                        [](double w, const GainAt& t) { return w < t.omega_rad; });
    const GainAt& b = *above;
    const GainAt& a = *(above - 1);
    return (a.gain_db + slope_db(a, b) * portable::log(omega / a.omega_rad)) * db_to_neper;
}

}  // namespace

std::vector<double> minimum_phase_rad(const std::vector<GainAt>& tones,
                                      std::optional<double> top_slope_db)
{
    std::vector<double> phase(tones.size(), 0.0);
    if (tones.empty())
        return phase;
    // log |H| is real and even: its cepstrum is a cosine series, and the
    // minimum-phase path's log H = c0 + 2 sum c_n e^{-j n w}.
    constexpr std::size_t n_points = half_circle_points;
    std::vector<double> log_gain(n_points + 1);
    for (std::size_t j = 0; j <= n_points; ++j)
        log_gain[j] = log_gain_at(tones, pi * static_cast<double>(j) / n_points, top_slope_db);
    // cos(pi n j / N) repeats every 2N in n j.
    std::vector<double> cosine(2 * n_points);
    for (std::size_t i = 0; i < cosine.size(); ++i)
        cosine[i] = portable::cos(pi * static_cast<double>(i) / n_points);
    for (std::size_t n = 1; n < n_points; ++n) {
        // c_n by the trapezoidal rule over the half circle.
        double sum = (log_gain[0] + (n % 2 == 0 ? 1 : -1) * log_gain[n_points]) / 2;
        for (std::size_t j = 1; j < n_points; ++j)
            sum += log_gain[j] * cosine[(n * j) % cosine.size()];
        const double c_n = sum / n_points;
        for (std::size_t k = 0; k < tones.size(); ++k)
            phase[k] -= 2 * c_n * portable::sin(static_cast<double>(n) * tones[k].omega_rad);
    }
    return phase;
}

namespace {

// The slope of the gain from tone k - 1 to tone k, in dB per unit of
// ln tan(w / 2).
double fall_slope_db(const std::vector<GainAt>& gains, std::size_t k)
{
    return (gains[k].gain_db - gains[k - 1].gain_db) /
           portable::log(warped(gains[k].omega_rad) / warped(gains[k - 1].omega_rad));
}

// The tones [0, band) up to the last within top_fall_db of the median, and
// [band, end) those of the fall above them, up to where it falls more
// steeply than a minimum-phase low-pass: a resampler's or a codec's band
// edge, linear in phase.
struct Fall {
    std::size_t band = 0;
    std::size_t end = 0;
};

Fall fall_of(const std::vector<GainAt>& gains)
{
    std::vector<double> sorted_db;
    sorted_db.reserve(gains.size());
    for (const GainAt& g : gains)
        sorted_db.push_back(g.gain_db);
    const auto middle = sorted_db.begin() + static_cast<std::ptrdiff_t>(sorted_db.size() / 2);
    std::nth_element(sorted_db.begin(), middle, sorted_db.end());
    const double median_db = *middle;
    Fall f{gains.size(), gains.size()};
    while (f.band > 1 && gains[f.band - 1].gain_db < median_db - top_fall_db)
        --f.band;
    while (f.end > f.band && -fall_slope_db(gains, f.end - 1) > max_fall_db_per_neper)
        --f.end;
    return f;
}

}  // namespace

bool falls_as_minimum_phase(const std::vector<GainAt>& gains)
{
    if (gains.empty())
        return false;
    const Fall f = fall_of(gains);
    return f.end >= f.band + min_fall_tones;
}

PhaseAlignment minimum_phase_alignment(const std::vector<PhaseEvidence>& evidence,
                                       const std::vector<GainAt>& gains, double half_width_samples,
                                       std::optional<bool> inverted)
{
    if (gains.empty() || gains.size() != evidence.size())
        return align_phases(evidence, half_width_samples, inverted);
    const Fall fall = fall_of(gains);
    const auto without_lead = [&](std::size_t count, std::optional<double> top_slope_db) {
        const std::vector<GainAt> band(gains.begin(),
                                       gains.begin() + static_cast<std::ptrdiff_t>(count));
        const std::vector<double> lead = minimum_phase_rad(band, top_slope_db);
        std::vector<PhaseEvidence> delay_alone(
            evidence.begin(), evidence.begin() + static_cast<std::ptrdiff_t>(count));
        for (std::size_t k = 0; k < delay_alone.size(); ++k)
            delay_alone[k].phase_offset_rad -= lead[k];
        return align_phases(delay_alone, half_width_samples, inverted);
    };
    const PhaseAlignment band_alone = without_lead(fall.band, std::nullopt);
    if (fall.end < fall.band + min_fall_tones)
        return band_alone;
    // A minimum-phase low-pass (an analogue filter's, a digital IIR's) lags
    // by what its whole fall implies, which goes on past the last tone
    // measured, at the fall's median slope (a resampler's edge bends its
    // last tones more steeply); a resampler's or a codec's linear-phase
    // fall lags by nothing, and its phases then agree less with the fall's
    // lag than without it.
    std::vector<double> slopes_db;
    for (std::size_t k = fall.band; k < fall.end; ++k)
        slopes_db.push_back(fall_slope_db(gains, k));
    const auto mid = slopes_db.begin() + static_cast<std::ptrdiff_t>(slopes_db.size() / 2);
    std::nth_element(slopes_db.begin(), mid, slopes_db.end());
    const PhaseAlignment with_fall = without_lead(fall.end, *mid);
    return with_fall.coherence > band_alone.coherence ? with_fall : band_alone;
}

}  // namespace toneladder::measure
