// Fit: one sinusoid, its DC and its harmonics, least squares.
#include "measure/analysis/fit.h"

#include "measure/analysis/phasor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/portable_math.h"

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
// The rotations are anchored again on the library functions this often (a
// multiple of the lanes): they drift by about 1e-16 a step.
constexpr std::size_t reanchor_pairs = 512;
static_assert(reanchor_pairs % phasor_lanes == 0);
// Below this, sin(phi / 2) is treated as zero and the sums are added up.
constexpr double singular_sine = 1e-7;
// Two lanes of pairs at least, so that the central half's whole lanes end
// before the pairs that are left over from the window's.
constexpr std::size_t min_window_samples = 16;
static_assert(min_window_samples >= 4 * phasor_lanes);
// An alias within this many bins (2 pi / n of the central half) of a fitted
// line is fitted beside it: farther ones leak into it less than a
// rectangular window's sidelobe there, 1 / (pi x bins).
constexpr double alias_reach_bins = 8;
// Closer than this to a fitted line, an alias is one with it: the samples
// cannot part them and the fit would only spread the noise.
constexpr double alias_parted_bins = 0.5;
// At most this many aliases are fitted, the lowest orders first.
constexpr std::size_t max_aliases = 24;

// The window as pairs of samples at +u and -u about its centre, pair k at
// u = u0 + k, with the centre sample alone when n is odd: a pair's sum
// meets only the cosines, its difference only the sines.
struct WindowPairs {
    const float* x = nullptr;
    std::size_t n = 0;
    bool odd = false;
    std::size_t count = 0;
    std::size_t first_upper = 0;  // the upper sample of pair k is x[first_upper + k]
    double u0 = 0;

    WindowPairs(const float* samples, std::size_t size)
        : x(samples), n(size), odd(size % 2 == 1), count(size / 2),
          first_upper(odd ? size / 2 + 1 : size / 2), u0(odd ? 1.0 : 0.5)
    {
    }
    double centre() const { return x[n / 2]; }
    double upper(std::size_t k) const { return x[first_upper + k]; }
    double lower(std::size_t k) const { return x[n - 1 - (first_upper + k)]; }
    double u(std::size_t k) const { return u0 + static_cast<double>(k); }
};

// The pairs the harmonics are fitted on: the central half of the window.
// Half of 160 ms, 80 ms, holds whole cycles of the grid every tone, harmonic
// and alias lies on at a locked clock, so that there none leaks into another.
std::size_t central_pairs(const WindowPairs& w) { return w.count / 2; }

// The central pairs the lanes cover; the rest of them are summed alone.
std::size_t central_lane_pairs(const WindowPairs& w)
{
    return central_pairs(w) - central_pairs(w) % phasor_lanes;
}

// Sums over the window at the pass's frequency: x, x^2, x cos(omega u),
// x sin(omega u), u x cos(omega u) and u x sin(omega u) (the last two the
// first two's derivatives in omega, for the frequency step).
struct PassSums {
    double x = 0, xx = 0, xc = 0, xs = 0, uxc = 0, uxs = 0;
    CentralSums central;
};

// The same sums in lanes, pair k in lane k % phasor_lanes.
struct LaneSums {
    Lanes x{}, xx{}, xc{}, xs{}, uxc{}, uxs{};
};

// Adds pairs [from, to) (whole lanes) to the lanes' sums.
void add_pairs(const WindowPairs& w, std::size_t from, std::size_t to, LanePhasor& phasor,
               LaneSums& out)
{
    // Worked on in copies that stay in registers: through the references
    // every sum would go to memory at each step.
    LanePhasor turning = phasor;
    LaneSums sums = out;
    for (std::size_t k = from; k < to; k += phasor_lanes) {
        if (k % reanchor_pairs == 0)
            turning.anchor(w.u0, k);
        Lanes hi{};
        Lanes lo{};
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            hi[l] = w.upper(k + l);
            lo[l] = w.lower(k + l);
        }
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            const double u = w.u(k + l);
            const double e = hi[l] + lo[l];
            const double o = hi[l] - lo[l];
            sums.x[l] += e;
            sums.xx[l] += hi[l] * hi[l] + lo[l] * lo[l];
            sums.xc[l] += e * turning.cos_u[l];
            sums.xs[l] += o * turning.sin_u[l];
            sums.uxc[l] += o * u * turning.cos_u[l];
            sums.uxs[l] += e * u * turning.sin_u[l];
        }
        turning.turn();
    }
    phasor = turning;
    out = sums;
}

double folded(double start, const Lanes& lanes)
{
    for (const double v : lanes)
        start += v;
    return start;
}

// One pass over the window at omega: the central pairs first (their sums
// kept for the harmonics), then the rest in lanes, then the pairs left over.
PassSums accumulate(const WindowPairs& w, double omega)
{
    PassSums sum;
    if (w.odd) {
        const double xm = w.centre();
        sum.x = xm;
        sum.xx = xm * xm;
        sum.xc = xm;
    }
    const std::size_t central = central_lane_pairs(w);
    const std::size_t whole = w.count - w.count % phasor_lanes;
    LanePhasor phasor(omega);
    LaneSums lanes;
    add_pairs(w, 0, central, phasor, lanes);
    sum.central.n = 2 * central_pairs(w) + (w.odd ? 1 : 0);
    sum.central.x = folded(sum.x, lanes.x);
    sum.central.xc = folded(sum.xc, lanes.xc);
    sum.central.xs = folded(sum.xs, lanes.xs);
    for (std::size_t k = central; k < central_pairs(w); ++k) {
        const double u = w.u(k);
        const double e = w.upper(k) + w.lower(k);
        sum.central.x += e;
        sum.central.xc += e * portable::cos(omega * u);
        sum.central.xs += (w.upper(k) - w.lower(k)) * portable::sin(omega * u);
    }
    add_pairs(w, central, whole, phasor, lanes);
    for (std::size_t k = whole; k < w.count; ++k) {
        const double u = w.u(k);
        const double cu = portable::cos(omega * u);
        const double su = portable::sin(omega * u);
        const double hi = w.upper(k);
        const double lo = w.lower(k);
        const double e = hi + lo;
        const double o = hi - lo;
        sum.x += e;
        sum.xx += hi * hi + lo * lo;
        sum.xc += e * cu;
        sum.xs += o * su;
        sum.uxc += u * o * cu;
        sum.uxs += u * e * su;
    }
    sum.x = folded(sum.x, lanes.x);
    sum.xx = folded(sum.xx, lanes.xx);
    sum.xc = folded(sum.xc, lanes.xc);
    sum.xs = folded(sum.xs, lanes.xs);
    sum.uxc = folded(sum.uxc, lanes.uxc);
    sum.uxs = folded(sum.uxs, lanes.uxs);
    return sum;
}

// Adds sum_k e[k] cos(w u_k) to c_sum and sum_k o[k] sin(w u_k) to s_sum,
// u_k = u0 + k: one harmonic's sums over the central pairs.
void harmonic_sums(const std::vector<double>& e, const std::vector<double>& o, double u0,
                   double omega, double& c_sum, double& s_sum)
{
    LanePhasor phasor(omega);
    Lanes cs{};
    Lanes ss{};
    const std::size_t count = e.size();
    const std::size_t whole = count - count % phasor_lanes;
    for (std::size_t k = 0; k < whole; k += phasor_lanes) {
        if (k % reanchor_pairs == 0)
            phasor.anchor(u0, k);
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            cs[l] += e[k + l] * phasor.cos_u[l];
            ss[l] += o[k + l] * phasor.sin_u[l];
        }
        phasor.turn();
    }
    for (std::size_t k = whole; k < count; ++k) {
        const double u = u0 + static_cast<double>(k);
        c_sum += e[k] * portable::cos(omega * u);
        s_sum += o[k] * portable::sin(omega * u);
    }
    c_sum = folded(c_sum, cs);
    s_sum = folded(s_sum, ss);
}

// Solves a * x = b in place by Gaussian elimination with partial pivoting;
// false when a is singular.
template <typename Matrix, typename Vector>
bool solve(Matrix& a, Vector& b, std::size_t size)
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
        const double basis = sine ? portable::sin(phi * u) : portable::cos(phi * u);
        total += portable::power(u, power) * basis;
    }
    return total;
}

// The lines the harmonics' fit holds beside DC: the fundamental, harmonics
// 2..top_harmonic, then the aliases of the higher harmonics that fall within
// alias_reach_bins of the fundamental or a counted harmonic, each parted by
// alias_parted_bins from every other line, from DC and from Nyquist.
std::vector<double> fitted_lines(double omega, int top_harmonic, std::size_t n)
{
    std::vector<double> lines;
    for (int h = 1; h <= top_harmonic; ++h)
        lines.push_back(h * omega);
    const std::size_t counted = lines.size();
    const double bin = 2 * pi / static_cast<double>(n);
    for (int k = top_harmonic + 1; k <= highest_alias_order && lines.size() < counted + max_aliases;
         ++k) {
        const double at = alias_rad(k, omega);
        bool near = false;
        bool parted = at >= alias_parted_bins * bin && pi - at >= alias_parted_bins * bin;
        for (std::size_t j = 0; j < lines.size() && parted; ++j) {
            const double apart_bins = std::fabs(at - lines[j]) / bin;
            parted = apart_bins >= alias_parted_bins;
            near = near || (j < counted && apart_bins <= alias_reach_bins);
        }
        if (near && parted)
            lines.push_back(at);
    }
    return lines;
}

// The peak amplitudes of harmonics 2..top_harmonic of omega (radians per
// sample), from a least-squares fit of them jointly with the fundamental,
// DC and the aliases near them (see fitted_lines) over the window's
// central pairs, in the samples' units; false where the normal equations
// are singular.  An alias is a harmonic above Nyquist, not one of those
// counted: fitted apart, its leakage stays out of them.
bool fit_harmonics(const WindowPairs& w, const CentralSums& central, double omega, int top_harmonic,
                   std::array<double, highest_harmonic + 1>& amplitude)
{
    const std::size_t pairs = central_pairs(w);
    const std::size_t hn = central.n;
    const std::vector<double> lines = fitted_lines(omega, top_harmonic, hn);
    std::vector<double> even(pairs);
    std::vector<double> odd(pairs);
    for (std::size_t k = 0; k < pairs; ++k) {
        even[k] = w.upper(k) + w.lower(k);
        odd[k] = w.upper(k) - w.lower(k);
    }
    // Cosines (DC as p = 0, line j as p = j + 1) and sines (line j as
    // j) apart: the window is symmetric, so no cosine correlates with a sine.
    const std::size_t size_c = lines.size() + 1;
    const std::size_t size_s = lines.size();
    std::vector<double> rc(size_c);
    std::vector<double> rs(size_s);
    rc[0] = central.x;
    rc[1] = central.xc;
    rs[0] = central.xs;
    for (std::size_t j = 1; j < lines.size(); ++j) {
        rc[j + 1] = w.odd ? w.centre() : 0;
        harmonic_sums(even, odd, w.u0, lines[j], rc[j + 1], rs[j]);
    }
    // Every entry is a Dirichlet kernel at the difference or the sum of two
    // lines' frequencies (the kernel is even).
    const auto kernel = [&](double phi) {
        return phi == 0 ? static_cast<double>(hn) : dirichlet(phi, hn);
    };
    std::vector<double> line_rad(size_c, 0.0);
    std::copy(lines.begin(), lines.end(), line_rad.begin() + 1);
    std::vector<std::vector<double>> mc(size_c, std::vector<double>(size_c));
    std::vector<std::vector<double>> ms(size_s, std::vector<double>(size_s));
    for (std::size_t p = 0; p < size_c; ++p) {
        for (std::size_t q = p; q < size_c; ++q) {
            const double minus =
                p == q ? static_cast<double>(hn) : kernel(line_rad[p] - line_rad[q]);
            const double plus = kernel(line_rad[p] + line_rad[q]);
            mc[p][q] = mc[q][p] = (minus + plus) / 2;
            if (p >= 1)
                ms[p - 1][q - 1] = ms[q - 1][p - 1] = (minus - plus) / 2;
        }
    }
    if (!solve(mc, rc, size_c) || !solve(ms, rs, size_s))
        return false;
    for (int h = 2; h <= top_harmonic; ++h) {
        const auto hu = static_cast<std::size_t>(h);
        amplitude[hu] = portable::hypot(rc[hu], rs[hu - 1]);
    }
    return true;
}

}  // namespace

double alias_rad(int k, double omega)
{
    const double turned = std::fmod(k * omega, 2 * pi);
    return turned > pi ? 2 * pi - turned : turned;
}

double dirichlet(double phi, std::size_t n)
{
    const double t = portable::sin(phi / 2);
    if (std::fabs(t) < singular_sine)
        return brute_sum(phi, n, 0, false);
    return portable::sin(static_cast<double>(n) * phi / 2) / t;
}

double dirichlet_d1(double phi, std::size_t n)
{
    const double t = portable::sin(phi / 2);
    if (std::fabs(t) < singular_sine)
        return -brute_sum(phi, n, 1, true);
    const double nn = static_cast<double>(n);
    const double s = portable::sin(nn * phi / 2);
    const double s1 = nn / 2 * portable::cos(nn * phi / 2);
    const double t1 = portable::cos(phi / 2) / 2;
    return (s1 * t - s * t1) / (t * t);
}

double dirichlet_d2(double phi, std::size_t n)
{
    const double t = portable::sin(phi / 2);
    if (std::fabs(t) < singular_sine)
        return -brute_sum(phi, n, 2, false);
    const double nn = static_cast<double>(n);
    const double t1 = portable::cos(phi / 2) / 2;
    // From D = S / T with S'' = -(n^2 / 4) S and T'' = -T / 4.
    return -(nn * nn - 1) / 4 * dirichlet(phi, n) - 2 * t1 * dirichlet_d1(phi, n) / t;
}

FundamentalFit fit_fundamental(const float* x, std::size_t n, double omega0_rad,
                               Frequency frequency)
{
    FundamentalFit out;
    SineFit& fit = out.sine;
    if (n < min_window_samples || !(omega0_rad > 0 && omega0_rad < pi))
        return out;
    const double nn = static_cast<double>(n);
    // The frequency unknown is scaled to the phase it moves at the window's
    // edges, which keeps the normal equations well conditioned.
    const double edge_u = nn / 2;
    int top_harmonic = 1;
    while (top_harmonic < highest_harmonic &&
           (top_harmonic + 1) * omega0_rad < harmonic_nyquist_fraction * pi)
        ++top_harmonic;

    const WindowPairs pairs(x, n);
    double omega = omega0_rad;
    for (int pass = 0; pass < max_passes; ++pass) {
        const PassSums sum = accumulate(pairs, omega);
        if (!std::isfinite(sum.xx))
            return out;
        const double d1 = dirichlet(omega, n);
        const double d2 = dirichlet(2 * omega, n);
        const double g_cc = (nn + d2) / 2;
        const double g_ss = (nn - d2) / 2;
        const double g_c1 = d1;

        // Three parameters at this frequency: (a, dc) coupled, b alone.
        std::array<std::array<double, 2>, 2> m3{{{g_cc, g_c1}, {g_c1, nn}}};
        std::array<double, 2> r3{sum.xc, sum.x};
        if (!solve(m3, r3, 2) || g_ss <= 0)
            return out;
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
                return out;
            edge_step = r4[3];
        }
        if (!std::isfinite(edge_step))
            return out;

        // The edge phase's standard deviation for white noise of the
        // residual's power: (n / 2) sqrt(12 / (n^3 SNR)), SNR = A^2 / 2 s^2.
        const double rss = std::max(sum.xx - (a * sum.xc + b * sum.xs + dc * sum.x), 0.0);
        const double amplitude_sq = a * a + b * b;
        const double edge_sigma =
            amplitude_sq > 0 ? std::sqrt(6 * rss / (amplitude_sq * nn * nn)) : 0;
        const double settled = std::max(settled_phase_rad, settled_sigmas * edge_sigma);
        if (std::fabs(edge_step) < settled || silent || pass == max_passes - 1 ||
            frequency == Frequency::held) {
            fit.omega_rad = omega + edge_step / edge_u;
            fit.amplitude = portable::hypot(a, b);
            fit.phase_rad = portable::atan2(a, b);
            fit.dc = dc;
            fit.residual_rms = std::sqrt(rss / nn);
            fit.noise_rms = fit.residual_rms;
            fit.harmonics = top_harmonic - 1;
            out.harmonics_due = top_harmonic >= 2;
            out.pass_omega_rad = omega;
            out.central = sum.central;
            out.mean_square_residual = rss / nn;
            fit.converged = std::isfinite(fit.amplitude) && fit.omega_rad > 0 && fit.omega_rad < pi;
            return out;
        }
        omega += std::clamp(edge_step, -largest_step_rad, largest_step_rad) / edge_u;
        if (!(omega > 0 && omega < pi))
            return out;
    }
    return out;
}

SineFit with_harmonics(const float* x, std::size_t n, const FundamentalFit& fundamental)
{
    SineFit fit = fundamental.sine;
    if (!fundamental.harmonics_due)
        return fit;
    const int top_harmonic = fit.harmonics + 1;
    if (!fit_harmonics(WindowPairs(x, n), fundamental.central, fundamental.pass_omega_rad,
                       top_harmonic, fit.harmonic_amplitude)) {
        fit.converged = false;
        return fit;
    }
    double harmonic_power = 0;
    for (int h = 2; h <= top_harmonic; ++h) {
        const auto hu = static_cast<std::size_t>(h);
        harmonic_power += fit.harmonic_amplitude[hu] * fit.harmonic_amplitude[hu] / 2;
    }
    // The noise over the whole window: what the fundamental and DC leave,
    // less the harmonics' power.
    fit.noise_rms = std::sqrt(std::max(fundamental.mean_square_residual - harmonic_power, 0.0));
    return fit;
}

SineFit fit_sine(const float* x, std::size_t n, double omega0_rad, Frequency frequency)
{
    return with_harmonics(x, n, fit_fundamental(x, n, omega0_rad, frequency));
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
