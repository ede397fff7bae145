// The sine fit every tone figure comes from: a least-squares fit of one
// sinusoid, its DC and its harmonics to a short window of samples.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "measure/analysis/timeline.h"

namespace toneladder::measure {

// Harmonics 2..9 are fitted beside the fundamental.
constexpr int highest_harmonic = 9;
// Only harmonics below this fraction of the Nyquist frequency are fitted and
// counted: the last few percent below Nyquist are where resamplers and
// anti-alias filters roll off.
constexpr double harmonic_nyquist_fraction = 0.95;

// Harmonics up to this order are followed to where they alias: a clipped
// tone's harmonics fall as 1/k^2, so beyond it they lie 80 dB or more below
// the fundamental.
constexpr int highest_alias_order = 128;

// Harmonic k of omega (radians per sample) as the samples hold it: folded
// into [0, pi].
double alias_rad(int k, double omega);

struct SineFit {
    bool converged = false;
    double omega_rad = 0;  // fitted frequency, radians per sample
    // x[i] ~ amplitude * sin(omega_rad * u + phase_rad) + dc, where u is
    // the sample's distance from the window's centre, i - (n - 1) / 2.
    double amplitude = 0;  // peak, in the samples' units (full scale 1.0)
    double phase_rad = 0;
    double dc = 0;
    // RMS of what the fundamental and DC leave: noise, harmonics and all.
    double residual_rms = 0;
    // RMS of what the fundamental and DC leave less the fitted harmonics'
    // power: the noise (and the harmonics above the limit).
    double noise_rms = 0;
    // Peak amplitude of harmonic h at [h], for h = 2..harmonics + 1, from
    // a joint fit with the fundamental and DC on the window's central half.
    std::array<double, highest_harmonic + 1> harmonic_amplitude{};
    int harmonics = 0;  // how many of 2..9 lie below the Nyquist limit
};

// Four-parameter sine fit (IEEE 1057): amplitude, phase, DC and frequency,
// by Gauss-Newton from `omega0_rad` (radians per sample, in (0, pi)), over
// the `n` samples of `x`.
//
// Method: each pass is one Gauss-Newton step, linearised in frequency at the
// current estimate; the pass's amplitude, phase and DC are the exact
// three-parameter least-squares fit at that frequency.  A pass whose
// frequency step moves the phase at the window's edges by less than 1e-6
// rad, or by less than three standard deviations of what the residual's
// noise allows, is final: a frequency that close costs the amplitude less
// than the noise does.  The window's sums use its symmetry about the centre
// (each pass visits sample pairs) and closed forms for every sum of the
// basis alone, so a pass reads each sample once.  Where harmonics lie below
// the limit, the final pass fits them jointly with the fundamental and DC
// on the window's central half (on a fractional number of cycles neither
// then leaks into the other; half the samples halve their cost, and THD
// needs no more), together with the aliases of higher harmonics that fold
// to within a few bins of them: those are harmonics above Nyquist, fitted
// so that their leakage stays out of the counted ones, and not counted
// (they stay in the residual, as in THD+N).  At a locked clock the central
// half, 80 ms of a 160 ms window, holds whole cycles of the grid every
// line then lies on, so that no alias farther off leaks either; an alias
// on a counted harmonic itself cannot be told from it and counts with it.
// Their amplitudes come from there, the fundamental's
// amplitude, phase and DC from the whole window, where the
// harmonics shift them by no more than 1e-7 of the amplitude.  The
// residual is that of the fundamental and DC alone (harmonics are part of
// it), from the least-squares identity r'r = x'x - beta'X'x: it bottoms out
// near 1e-7 of the amplitude (-140 dB), far below 16-bit quantisation.
//
// Returns converged == false, with the other fields unspecified, when the
// window is too short, the estimate leaves (0, pi) or the sums are not
// finite.  A window of digital silence converges to amplitude 0.
//
// With `frequency` held, the amplitude, phase, DC and harmonics are those
// at omega0_rad itself, a known clock's frequency (the first pass is the
// last); omega_rad is still that pass's estimate of the samples' own.
enum class Frequency { fitted, held };
SineFit fit_sine(const float* x, std::size_t n, double omega0_rad,
                 Frequency frequency = Frequency::fitted);

// What the harmonics' fit takes from the final pass: the samples it covers,
// and the sums of x, x cos(omega u) and x sin(omega u) over them.
struct CentralSums {
    std::size_t n = 0;
    double x = 0, xc = 0, xs = 0;
};

// fit_sine in two parts, so that the harmonics of one tone can be fitted
// while the next tone's fundamental is: the fundamental and DC (harmonics
// not yet fitted, noise_rms the residual's, converged as the fundamental
// says), then with_harmonics, which gives what fit_sine would.
struct FundamentalFit {
    SineFit sine;
    bool harmonics_due = false;  // harmonics lie below the limit
    double pass_omega_rad = 0;   // the final pass's frequency, where they are fitted
    CentralSums central;
    double mean_square_residual = 0;  // of the fundamental and DC
};
FundamentalFit fit_fundamental(const float* x, std::size_t n, double omega0_rad,
                               Frequency frequency = Frequency::fitted);
SineFit with_harmonics(const float* x, std::size_t n, const FundamentalFit& fundamental);

// One tone's fit in its measuring window (see measuring_window), started at
// the timeline's frequency for it.  Not converged when the window does not
// lie inside the samples.
struct ToneFit {
    SineFit sine;
    Span window;
};
ToneFit fit_tone(SampleView samples, const Timeline& timeline, const Slot& slot, double omega0_rad);

// The tone's phase at its onset (ladder sample slot.first_sample), in
// radians: the fitted phase at the window's centre carried back at the
// frequency the timeline gives the tone, so that a frequency error of the
// fit does not move it.
double onset_phase_rad(const ToneFit& fit, const Timeline& timeline, const Slot& slot);

// The sums over the window's symmetric abscissae u = i - (n - 1) / 2,
// i = 0..n-1, in closed form; exposed for their tests.
//   sum cos(phi u)          = dirichlet(phi, n)
//   sum u sin(phi u)        = -dirichlet_d1(phi, n)
//   sum u^2 cos(phi u)      = -dirichlet_d2(phi, n)
double dirichlet(double phi, std::size_t n);
double dirichlet_d1(double phi, std::size_t n);
double dirichlet_d2(double phi, std::size_t n);

}  // namespace toneladder::measure
