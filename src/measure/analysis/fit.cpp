#include "measure/analysis/fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace toneladder::measure {

namespace {

// A frequency step that moves the phase at the window's edges by less than
// this, or by less than three standard deviations of what the noise lets
// it know, is the last: the amplitude then errs by (step)^2 / 6 at most.
constexpr double settled_phase_rad = 1e-6;
constexpr double settled_sigmas = 3;
// One Gauss-Newton step may move the edge phase by at most this: beyond
// about a radian the linearisation no longer holds.
constexpr double largest_step_rad = 1.0;
constexpr int max_passes = 8;
// The rotation that generates cos/sin drifts by about 1e-16 a step; it is
// re-anchored on the library functions this often (a multiple of lanes).
constexpr std::size_t lanes = 4;
constexpr std::size_t reanchor_pairs = 512;
using Lanes = std::array<double, lanes>;
// Below this, sin(phi / 2) is treated as zero and the sums are added up.
constexpr double singular_sine = 1e-7;
constexpr std::size_t min_window_samples = 16;

// Sums over the window, in one pass over sample pairs at +u and -u; the
// harmonics' over its central half only, with the fundamental's there.
struct PassSums {
    double x = 0, xx = 0, xc = 0, xs = 0, uxc = 0, uxs = 0;
    std::array<double, highest_harmonic + 1> hc{}, hs{};
    std::size_t harmonic_n = 0;  // samples in the central part
    double harmonic_x = 0, harmonic_xc = 0, harmonic_xs = 0;
    // The central pairs' sum and difference, for the harmonics' sums, which
    // only the final pass needs.
    std::vector<double> even, odd;
    double u0 = 0;  // u of the first pair's upper sample
};

// Adds sum_k e[k] cos(w u_k) to c_sum and sum_k o[k] sin(w u_k) to s_sum,
// u_k = u0 + k: one harmonic's sums over the central pairs, in lanes that
// each turn their own rotation.
void harmonic_sums(const std::vector<double>& e, const std::vector<double>& o, double u0,
                   double omega, double& c_sum, double& s_sum)
{
    const double cos_step = std::cos(omega * lanes);
    const double sin_step = std::sin(omega * lanes);
    Lanes c{};
    Lanes s{};
    Lanes cs{};
    Lanes ss{};
    const std::size_t count = e.size();
    const std::size_t whole = count - count % lanes;
    for (std::size_t k = 0; k < whole; k += lanes) {
        if (k % reanchor_pairs == 0) {
            for (std::size_t l = 0; l < lanes; ++l) {
                const double u = u0 + static_cast<double>(k + l);
                c[l] = std::cos(omega * u);
                s[l] = std::sin(omega * u);
            }
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            cs[l] += e[k + l] * c[l];
            ss[l] += o[k + l] * s[l];
            const double c_next = c[l] * cos_step - s[l] * sin_step;
            s[l] = s[l] * cos_step + c[l] * sin_step;
            c[l] = c_next;
        }
    }
    for (std::size_t k = whole; k < count; ++k) {
        const double u = u0 + static_cast<double>(k);
        c_sum += e[k] * std::cos(omega * u);
        s_sum += o[k] * std::sin(omega * u);
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        c_sum += cs[l];
        s_sum += ss[l];
    }
}

PassSums accumulate(const float* x, std::size_t n, double omega, int top_harmonic)
{
    PassSums sum;
    const bool odd = n % 2 == 1;
    const std::size_t pairs = n / 2;
    // The upper sample of pair k is first_upper + k, at u = u0 + k.
    const std::size_t first_upper = odd ? n / 2 + 1 : n / 2;
    const double u0 = odd ? 1.0 : 0.5;
    if (odd) {
        const double xm = x[n / 2];
        sum.x = xm;
        sum.xx = xm * xm;
        sum.xc = xm;
        for (int h = 2; h <= top_harmonic; ++h)
            sum.hc[static_cast<std::size_t>(h)] = xm;
    }
    // Independent lanes, pair k in lane k % lanes, each with its own
    // rotation: one chain of dependent multiplications would leave the
    // processor waiting on every step.
    Lanes x_sum{};
    Lanes xx{};
    Lanes xc{};
    Lanes xs{};
    Lanes uxc{};
    Lanes uxs{};
    std::vector<double>& even = sum.even;
    std::vector<double>& oddpart = sum.odd;
    sum.u0 = u0;
    const double cos_step = std::cos(omega * lanes);
    const double sin_step = std::sin(omega * lanes);
    Lanes c{};
    Lanes s{};
    const std::size_t whole = pairs - pairs % lanes;
    // The harmonics' pairs: the central half, in whole lanes (all of a
    // window too short for that).
    std::size_t harmonic_pairs = pairs / 2 - (pairs / 2) % lanes;
    if (harmonic_pairs == 0)
        harmonic_pairs = pairs;
    if (top_harmonic >= 2) {
        even.resize(harmonic_pairs);
        oddpart.resize(harmonic_pairs);
    }
    const auto snapshot = [&] {
        sum.harmonic_n = 2 * harmonic_pairs + (odd ? 1 : 0);
        sum.harmonic_x = sum.x;
        sum.harmonic_xc = sum.xc;
        sum.harmonic_xs = sum.xs;
        for (std::size_t l = 0; l < lanes; ++l) {
            sum.harmonic_x += x_sum[l];
            sum.harmonic_xc += xc[l];
            sum.harmonic_xs += xs[l];
        }
    };
    for (std::size_t k = 0; k < whole; k += lanes) {
        if (k == harmonic_pairs)
            snapshot();
        if (k % reanchor_pairs == 0) {
            for (std::size_t l = 0; l < lanes; ++l) {
                const double u = u0 + static_cast<double>(k + l);
                c[l] = std::cos(omega * u);
                s[l] = std::sin(omega * u);
            }
        }
        Lanes e{};
        Lanes o{};
        for (std::size_t l = 0; l < lanes; ++l) {
            const double u = u0 + static_cast<double>(k + l);
            const double hi = x[first_upper + k + l];
            const double lo = x[n - 1 - (first_upper + k + l)];
            e[l] = hi + lo;
            o[l] = hi - lo;
            x_sum[l] += e[l];
            xx[l] += hi * hi + lo * lo;
            xc[l] += e[l] * c[l];
            xs[l] += o[l] * s[l];
            uxc[l] += o[l] * u * c[l];
            uxs[l] += e[l] * u * s[l];
        }
        if (k < harmonic_pairs && top_harmonic >= 2) {
            std::copy(e.begin(), e.end(), even.begin() + static_cast<std::ptrdiff_t>(k));
            std::copy(o.begin(), o.end(), oddpart.begin() + static_cast<std::ptrdiff_t>(k));
        }
        for (std::size_t l = 0; l < lanes; ++l) {
            const double c_next = c[l] * cos_step - s[l] * sin_step;
            s[l] = s[l] * cos_step + c[l] * sin_step;
            c[l] = c_next;
        }
    }
    for (std::size_t k = whole; k < pairs; ++k) {
        const double u = u0 + static_cast<double>(k);
        const double cu = std::cos(omega * u);
        const double su = std::sin(omega * u);
        const double hi = x[first_upper + k];
        const double lo = x[n - 1 - (first_upper + k)];
        const double e = hi + lo;
        const double o = hi - lo;
        sum.x += e;
        sum.xx += hi * hi + lo * lo;
        sum.xc += e * cu;
        sum.xs += o * su;
        sum.uxc += u * o * cu;
        sum.uxs += u * e * su;
        if (k < harmonic_pairs && top_harmonic >= 2) {
            even[k] = e;
            oddpart[k] = o;
        }
    }
    if (harmonic_pairs == pairs)
        snapshot();
    for (std::size_t l = 0; l < lanes; ++l) {
        sum.x += x_sum[l];
        sum.xx += xx[l];
        sum.xc += xc[l];
        sum.xs += xs[l];
        sum.uxc += uxc[l];
        sum.uxs += uxs[l];
    }
    return sum;
}

// Completes the harmonics' sums of a pass at its frequency.
void add_harmonic_sums(PassSums& sum, double omega, int top_harmonic)
{
    for (int h = 2; h <= top_harmonic; ++h) {
        const auto hu = static_cast<std::size_t>(h);
        harmonic_sums(sum.even, sum.odd, sum.u0, h * omega, sum.hc[hu], sum.hs[hu]);
    }
}

// Solves a * x = b in place by Gaussian elimination with partial pivoting;
// false when a is singular.
template <std::size_t K>
bool solve(std::array<std::array<double, K>, K>& a, std::array<double, K>& b, std::size_t size)
{
    for (std::size_t col = 0; col < size; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < size; ++r) {
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col]))
                pivot = r;
        }
        if (a[pivot][col] == 0 || !std::isfinite(a[pivot][col]))
            return false;
        std::swap(a[pivot], a[col]);
        std::swap(b[pivot], b[col]);
        for (std::size_t r = col + 1; r < size; ++r) {
            const double f = a[r][col] / a[col][col];
            for (std::size_t k = col; k < size; ++k)
                a[r][k] -= f * a[col][k];
            b[r] -= f * b[col];
        }
    }
    for (std::size_t col = size; col-- > 0;) {
        double v = b[col];
        for (std::size_t k = col + 1; k < size; ++k)
            v -= a[col][k] * b[k];
        b[col] = v / a[col][col];
    }
    return true;
}

double brute_sum(double phi, std::size_t n, int power, bool sine)
{
    const double centre = (static_cast<double>(n) - 1) / 2;
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(i) - centre;
        const double basis = sine ? std::sin(phi * u) : std::cos(phi * u);
        total += std::pow(u, power) * basis;
    }
    return total;
}

}  // namespace

double dirichlet(double phi, std::size_t n)
{
    const double t = std::sin(phi / 2);
    if (std::fabs(t) < singular_sine)
        return brute_sum(phi, n, 0, false);
    return std::sin(static_cast<double>(n) * phi / 2) / t;
}

double dirichlet_d1(double phi, std::size_t n)
{
    const double t = std::sin(phi / 2);
    if (std::fabs(t) < singular_sine)
        return -brute_sum(phi, n, 1, true);
    const double nn = static_cast<double>(n);
    const double s = std::sin(nn * phi / 2);
    const double s1 = nn / 2 * std::cos(nn * phi / 2);
    const double t1 = std::cos(phi / 2) / 2;
    return (s1 * t - s * t1) / (t * t);
}

double dirichlet_d2(double phi, std::size_t n)
{
    const double t = std::sin(phi / 2);
    if (std::fabs(t) < singular_sine)
        return -brute_sum(phi, n, 2, false);
    const double nn = static_cast<double>(n);
    const double t1 = std::cos(phi / 2) / 2;
    // From D = S / T with S'' = -(n^2 / 4) S and T'' = -T / 4.
    return -(nn * nn - 1) / 4 * dirichlet(phi, n) - 2 * t1 * dirichlet_d1(phi, n) / t;
}

SineFit fit_sine(const float* x, std::size_t n, double omega0_rad)
{
    SineFit fit;
    if (n < min_window_samples || !(omega0_rad > 0 && omega0_rad < pi))
        return fit;
    const double nn = static_cast<double>(n);
    // The frequency unknown is scaled to the phase it moves at the window's
    // edges, which keeps the normal equations well conditioned.
    const double edge_u = nn / 2;
    int top_harmonic = 1;
    while (top_harmonic < highest_harmonic &&
           (top_harmonic + 1) * omega0_rad < harmonic_nyquist_fraction * pi)
        ++top_harmonic;

    double omega = omega0_rad;
    for (int pass = 0; pass < max_passes; ++pass) {
        PassSums sum = accumulate(x, n, omega, top_harmonic);
        if (!std::isfinite(sum.xx))
            return fit;
        const double d1 = dirichlet(omega, n);
        const double d2 = dirichlet(2 * omega, n);
        const double g_cc = (nn + d2) / 2;
        const double g_ss = (nn - d2) / 2;
        const double g_c1 = d1;

        // Three parameters at this frequency: (a, dc) coupled, b alone.
        std::array<std::array<double, 2>, 2> m3{{{g_cc, g_c1}, {g_c1, nn}}};
        std::array<double, 2> r3{sum.xc, sum.x};
        if (!solve(m3, r3, 2) || g_ss <= 0)
            return fit;
        const double a = r3[0];
        const double dc = r3[1];
        const double b = sum.xs / g_ss;

        // Four parameters: the same and the derivative in frequency.
        const double u2 = nn * (nn * nn - 1) / 12;
        const double s_usc = -dirichlet_d1(2 * omega, n) / 2;
        const double s_us = -dirichlet_d1(omega, n);
        const double d2_2 = dirichlet_d2(2 * omega, n);
        const double s_u2c2 = (u2 - d2_2) / 2;
        const double s_u2s2 = (u2 + d2_2) / 2;
        const double k = 1 / edge_u;
        const double g_cd = -a * s_usc * k;
        const double g_sd = b * s_usc * k;
        const double g_1d = -a * s_us * k;
        const double g_dd = (a * a * s_u2s2 + b * b * s_u2c2) * k * k;
        std::array<std::array<double, 4>, 4> m4{{{g_cc, 0, g_c1, g_cd},
                                                 {0, g_ss, 0, g_sd},
                                                 {g_c1, 0, nn, g_1d},
                                                 {g_cd, g_sd, g_1d, g_dd}}};
        std::array<double, 4> r4{sum.xc, sum.xs, sum.x, (-a * sum.uxs + b * sum.uxc) * k};
        const bool silent = a == 0 && b == 0;
        double edge_step = 0;
        if (!silent) {
            if (!solve(m4, r4, 4))
                return fit;
            edge_step = r4[3];
        }
        if (!std::isfinite(edge_step))
            return fit;

        // The edge phase's standard deviation for white noise of the
        // residual's power: (n / 2) sqrt(12 / (n^3 SNR)), SNR = A^2 / 2 s^2.
        const double rss = std::max(sum.xx - (a * sum.xc + b * sum.xs + dc * sum.x), 0.0);
        const double amplitude_sq = a * a + b * b;
        const double edge_sigma =
            amplitude_sq > 0 ? std::sqrt(6 * rss / (amplitude_sq * nn * nn)) : 0;
        const double settled = std::max(settled_phase_rad, settled_sigmas * edge_sigma);
        if (std::fabs(edge_step) < settled || silent || pass == max_passes - 1) {
            fit.omega_rad = omega + edge_step / edge_u;
            fit.amplitude = std::hypot(a, b);
            fit.phase_rad = std::atan2(a, b);
            fit.dc = dc;
            fit.residual_rms = std::sqrt(rss / nn);
            fit.noise_rms = fit.residual_rms;
            fit.harmonics = top_harmonic - 1;
            if (top_harmonic >= 2) {
                add_harmonic_sums(sum, omega, top_harmonic);
                // Cosines (DC as p = 0) and sines apart: the window is
                // symmetric, so no cosine correlates with a sine.
                const auto size_c = static_cast<std::size_t>(top_harmonic) + 1;
                const auto size_s = static_cast<std::size_t>(top_harmonic);
                std::array<std::array<double, highest_harmonic + 1>, highest_harmonic + 1> mc{};
                std::array<std::array<double, highest_harmonic + 1>, highest_harmonic + 1> ms{};
                std::array<double, highest_harmonic + 1> rc{};
                std::array<double, highest_harmonic + 1> rs{};
                const std::size_t hn = sum.harmonic_n;
                // Every entry is a Dirichlet kernel at a multiple m = p - q
                // or p + q of the frequency (the kernel is even in m).
                std::array<double, 2 * highest_harmonic + 1> kernel{};
                kernel[0] = static_cast<double>(hn);
                for (std::size_t m = 1; m < 2 * size_c - 1; ++m)
                    kernel[m] = dirichlet(static_cast<double>(m) * omega, hn);
                for (std::size_t p = 0; p < size_c; ++p) {
                    for (std::size_t q = 0; q < size_c; ++q) {
                        const double minus = kernel[p > q ? p - q : q - p];
                        const double plus = kernel[p + q];
                        mc[p][q] = (minus + plus) / 2;
                        if (p >= 1 && q >= 1)
                            ms[p - 1][q - 1] = (minus - plus) / 2;
                    }
                }
                rc[0] = sum.harmonic_x;
                rc[1] = sum.harmonic_xc;
                rs[0] = sum.harmonic_xs;
                for (int h = 2; h <= top_harmonic; ++h) {
                    rc[static_cast<std::size_t>(h)] = sum.hc[static_cast<std::size_t>(h)];
                    rs[static_cast<std::size_t>(h) - 1] = sum.hs[static_cast<std::size_t>(h)];
                }
                if (!solve(mc, rc, size_c) || !solve(ms, rs, size_s))
                    return fit;
                double harmonic_power = 0;
                for (int h = 2; h <= top_harmonic; ++h) {
                    const auto hu = static_cast<std::size_t>(h);
                    fit.harmonic_amplitude[hu] = std::hypot(rc[hu], rs[hu - 1]);
                    harmonic_power += fit.harmonic_amplitude[hu] * fit.harmonic_amplitude[hu] / 2;
                }
                // The noise over the whole window: what the fundamental and
                // DC leave, less the harmonics' power.
                fit.noise_rms = std::sqrt(std::max(rss / nn - harmonic_power, 0.0));
            }
            fit.converged = std::isfinite(fit.amplitude) && fit.omega_rad > 0 && fit.omega_rad < pi;
            return fit;
        }
        omega += std::clamp(edge_step, -largest_step_rad, largest_step_rad) / edge_u;
        if (!(omega > 0 && omega < pi))
            return fit;
    }
    return fit;
}

ToneFit fit_tone(SampleView samples, const Timeline& timeline, const Slot& slot, double omega0_rad)
{
    ToneFit out;
    out.window = measuring_window(timeline, slot);
    if (out.window.first < 0 || out.window.count <= 0 ||
        out.window.first + out.window.count > static_cast<std::int64_t>(samples.size()))
        return out;
    out.sine = fit_sine(samples.data() + out.window.first,
                        static_cast<std::size_t>(out.window.count), omega0_rad);
    return out;
}

double onset_phase_rad(const ToneFit& fit, const Timeline& timeline, const Slot& slot)
{
    const double centre =
        static_cast<double>(fit.window.first) + (static_cast<double>(fit.window.count) - 1) / 2;
    const double onset = timeline.position_samples(slot.first_sample);
    return fit.sine.phase_rad - timeline.omega_rad(slot.tone) * (centre - onset);
}

}  // namespace toneladder::measure
