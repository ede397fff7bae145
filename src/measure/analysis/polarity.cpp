// A proposer of the start and polarity of a path that is not a pure delay.
#include "measure/analysis/polarity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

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

// log |H| in nepers at `omega`, as minimum_phase_rad defines it.
double log_gain_at(const std::vector<GainAt>& tones, double omega)
{
    const GainAt& lowest = tones.front();
    if (omega >= tones.back().omega_rad)
        return tones.back().gain_db * db_to_neper;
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

std::vector<double> minimum_phase_rad(const std::vector<GainAt>& tones)
{
    std::vector<double> phase(tones.size(), 0.0);
    if (tones.empty())
        return phase;
    // log |H| is real and even: its cepstrum is a cosine series, and the
    // minimum-phase path's log H = c0 + 2 sum c_n e^{-j n w}.
    constexpr std::size_t n_points = half_circle_points;
    std::vector<double> log_gain(n_points + 1);
    for (std::size_t j = 0; j <= n_points; ++j)
        log_gain[j] = log_gain_at(tones, pi * static_cast<double>(j) / n_points);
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

PhaseAlignment minimum_phase_alignment(const std::vector<PhaseEvidence>& evidence,
                                       const std::vector<GainAt>& gains, double half_width_samples)
{
    if (gains.empty() || gains.size() != evidence.size())
        return align_phases(evidence, half_width_samples);
    std::vector<double> sorted_db;
    sorted_db.reserve(gains.size());
    for (const GainAt& g : gains)
        sorted_db.push_back(g.gain_db);
    const auto middle = sorted_db.begin() + static_cast<std::ptrdiff_t>(sorted_db.size() / 2);
    std::nth_element(sorted_db.begin(), middle, sorted_db.end());
    const double median_db = *middle;
    std::size_t kept = gains.size();
    while (kept > 1 && gains[kept - 1].gain_db < median_db - top_fall_db)
        --kept;
    const std::vector<GainAt> band(gains.begin(),
                                   gains.begin() + static_cast<std::ptrdiff_t>(kept));
    const std::vector<double> lead = minimum_phase_rad(band);
    std::vector<PhaseEvidence> delay_alone(evidence.begin(),
                                           evidence.begin() + static_cast<std::ptrdiff_t>(kept));
    for (std::size_t k = 0; k < delay_alone.size(); ++k)
        delay_alone[k].phase_offset_rad -= lead[k];
    return align_phases(delay_alone, half_width_samples);
}

}  // namespace toneladder::measure
