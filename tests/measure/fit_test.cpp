// The sine fit on windows whose truth is exact: sines, harmonics and noise
// synthesised in double precision straight from their parameters.
#include "measure/analysis/fit.h"
#include "measure/degrade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace fit = toneladder::measure;

using toneladder::pi;

namespace {

struct Partial {
    int harmonic;
    double amplitude;
    double phase_rad;
};

// sum_p A_p sin(h_p w u + phi_p) + dc on the window's centred abscissae.
// Summed in double, stored as the command stores decoded samples.
std::vector<float> synthesise(std::size_t n, double omega, const std::vector<Partial>& partials,
                              double dc)
{
    std::vector<float> x(n);
    const double centre = (static_cast<double>(n) - 1) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(i) - centre;
        double v = dc;
        for (const Partial& p : partials)
            v += p.amplitude * std::sin(p.harmonic * omega * u + p.phase_rad);
        x[i] = static_cast<float>(v);
    }
    return x;
}

double brute(double phi, std::size_t n, int power, bool sine)
{
    const double centre = (static_cast<double>(n) - 1) / 2;
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = static_cast<double>(i) - centre;
        total += std::pow(u, power) * (sine ? std::sin(phi * u) : std::cos(phi * u));
    }
    return total;
}

}  // namespace

// The closed forms the fit's normal equations are built from, against the
// sums added up, odd and even windows, near 0 and 2 pi where sin(phi / 2)
// vanishes.
TEST(Dirichlet, ClosedFormsEqualTheSums)
{
    struct Case {
        double phi;
        std::size_t n;
    };
    const Case cases[] = {{0.3, 3528}, {1.1, 7680}, {2.9, 7681},
                          {6.2, 7056}, {1e-3, 17},  {3.0, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "phi " << c.phi << ", n " << c.n);
        const double nn = static_cast<double>(c.n);
        // Relative to the largest each sum can be: n, n^2 and n^3.
        EXPECT_NEAR(fit::dirichlet(c.phi, c.n), brute(c.phi, c.n, 0, false), 1e-9 * nn);
        EXPECT_NEAR(-fit::dirichlet_d1(c.phi, c.n), brute(c.phi, c.n, 1, true), 1e-9 * nn * nn);
        EXPECT_NEAR(-fit::dirichlet_d2(c.phi, c.n), brute(c.phi, c.n, 2, false),
                    1e-9 * nn * nn * nn);
    }
}

// At 2 pi, where the closed forms divide by sin(phi / 2) ~ 0, the sums for
// these very doubles as computed to 40 digits: the half-integer offsets of
// an even window turn every cosine to -1, an odd window's whole ones to +1.
TEST(Dirichlet, AtTwoPiTheSumsAreKnown)
{
    struct Case {
        double phi;
        std::size_t n;
        double d0, d1, d2;  // dirichlet, dirichlet_d1, dirichlet_d2
    };
    const Case cases[] = {
        {2 * pi, 3528, -3528.0, -8.9628328208514337e-7, 3659354202.0},
        {2 * pi + 1e-9, 3529, 3528.9999999981687672, -3.6624661859870760, -3662466779.9965791183},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        const double nn = static_cast<double>(c.n);
        // Each term's argument phi u rounds by an ulp of up to 2 pi n / 2:
        // the sum of u^p terms can move by about 1e-15 n^(p + 2).
        constexpr double argument_rounding = 1e-15;
        EXPECT_NEAR(fit::dirichlet(c.phi, c.n), c.d0, argument_rounding * nn * nn);
        EXPECT_NEAR(fit::dirichlet_d1(c.phi, c.n), c.d1, argument_rounding * nn * nn * nn);
        EXPECT_NEAR(fit::dirichlet_d2(c.phi, c.n), c.d2, argument_rounding * nn * nn * nn * nn);
    }
}

// Four parameters recovered from a start a little off in frequency, on
// windows of whole and fractional cycles, from low tones to 0.97 x Nyquist.
TEST(FitSine, RecoversFrequencyAmplitudePhaseAndDc)
{
    struct Case {
        double omega;
        double start_error;  // relative, of the starting frequency
        double amplitude;
        double phase_rad;
        double dc;
        std::size_t n;
    };
    const Case cases[] = {
        {2 * pi * 1250 / 22050, 0, 0.99997, 0.0, 0.0, 3528},
        {2 * pi * 11000 / 22050 * (1 + 300e-6), 300e-6, 0.5, 2.0, 0.01, 3528},
        {2 * pi * 3000 / 48000, -1000e-6, 1e-3, -3.0, -0.2, 7680},
        {2 * pi * 10750 / 44100, 20e-6, 0.25, 1.0, 0.0, 7057},
        {0.97 * pi, 1e-5, 0.7, -1.5, 0.3, 3528},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "omega " << c.omega << ", n " << c.n);
        const std::vector<float> x =
            synthesise(c.n, c.omega, {{1, c.amplitude, c.phase_rad}}, c.dc);
        const fit::SineFit f = fit::fit_sine(x.data(), x.size(), c.omega * (1 - c.start_error));
        ASSERT_TRUE(f.converged);
        // Noiseless but for the samples' own rounding to float, 2^-24 of
        // their peak: every figure to within that, far below any figure the
        // report prints.
        const double float_floor = 1e-7 * (std::fabs(c.dc) + c.amplitude);
        EXPECT_NEAR(f.omega_rad, c.omega, 1e-11);
        EXPECT_NEAR(f.amplitude, c.amplitude, float_floor);
        EXPECT_NEAR(std::remainder(f.phase_rad - c.phase_rad, 2 * pi), 0.0,
                    float_floor / c.amplitude);
        EXPECT_NEAR(f.dc, c.dc, float_floor);
        // The residual comes from x'x - beta'X'x, whose rounding floor is
        // near 1e-8 of the amplitude.
        EXPECT_LT(f.residual_rms, float_floor + 1e-7 * c.amplitude);
    }
}

// Harmonics fitted jointly with the fundamental on a window of a
// fractional number of cycles, where a projection alone would leak the
// fundamental into them; only those below 0.95 x Nyquist are fitted.
TEST(FitSine, HarmonicsBelowTheLimitAreFittedWithoutLeakage)
{
    struct Case {
        double omega;
        std::size_t n;
        int harmonics;  // expected count of 2..9 below 0.95 x Nyquist
    };
    const Case cases[] = {
        {2 * pi * 1250 / 48000, 7681, 8},  // all of 2..9
        {2 * pi * 4000 / 22050, 3531, 1},  // 8 kHz only; 12 kHz is above Nyquist
        {2 * pi * 7000 / 48000, 7680, 2},  // 14 and 21 kHz; 28 kHz is not
        {2 * pi * 6000 / 22050, 3528, 0},  // no harmonic below Nyquist
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "omega " << c.omega << ", n " << c.n);
        std::vector<Partial> partials{{1, 0.8, 0.4}};
        for (int h = 2; h <= c.harmonics + 1; ++h)
            partials.push_back({h, 1e-3 / h, 0.3 * h});
        const std::vector<float> x = synthesise(c.n, c.omega, partials, 0.05);
        const fit::SineFit f = fit::fit_sine(x.data(), x.size(), c.omega);
        ASSERT_TRUE(f.converged);
        EXPECT_EQ(f.harmonics, c.harmonics);
        // The harmonics shift the whole window's fundamental by up to 1e-7
        // of it on a fractional number of cycles.
        EXPECT_NEAR(f.amplitude, 0.8, 1e-6);
        // The residual holds the harmonics (to the 1e-3 or so of them that
        // a fractional window shares with the fundamental), the noise does not.
        double harmonic_power = 0;
        for (int h = 2; h <= c.harmonics + 1; ++h)
            harmonic_power += (1e-3 / h) * (1e-3 / h) / 2;
        if (c.harmonics > 0) {
            EXPECT_NEAR(f.residual_rms / std::sqrt(harmonic_power), 1.0, 2e-3);
        }
        // The noise is the residual less the harmonics' power: what a
        // fractional window shares between them leaves a trace of them.
        EXPECT_LT(f.noise_rms, 0.1 * std::sqrt(harmonic_power) + 1e-7);
        for (int h = 2; h <= c.harmonics + 1; ++h) {
            SCOPED_TRACE(h);
            // 1e-8 of the fundamental, inside the samples' own rounding to
            // float (6e-8 of it): a leak would show at about 1e-4.
            EXPECT_NEAR(f.harmonic_amplitude[static_cast<std::size_t>(h)], 1e-3 / h, 1e-8);
        }
    }
}

// A harmonic above Nyquist aliases to a known frequency: where that falls
// a few bins from a counted harmonic, off the grid the window's whole
// cycles would hide it on, it is fitted beside it and leaks nothing into
// it.  Harmonic 11 of 2454.58 Hz at 22050 Hz lands at 4950.4 Hz, 41 Hz
// (3.3 bins of the 80 ms central half) above harmonic 2.
TEST(FitSine, AliasesNearAHarmonicStayOutOfIt)
{
    const double omega = 2 * pi * 2454.58 / 22050;
    struct Case {
        std::size_t n;
        double alias_amplitude;
    };
    for (const Case c : {Case{3528, 0.05}, Case{3531, 0.05}, Case{3528, 0.0}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << ", alias " << c.alias_amplitude);
        const std::vector<float> x = synthesise(
            c.n, omega,
            {{1, 0.8, 0.4}, {2, 1e-3, 0.6}, {3, 5e-4, 0.9}, {11, c.alias_amplitude, 1.1}}, 0.0);
        const fit::SineFit f = fit::fit_sine(x.data(), x.size(), omega);
        ASSERT_TRUE(f.converged);
        EXPECT_EQ(f.harmonics, 3);
        // Unfitted, the alias's sidelobe there would add about 4e-3.
        EXPECT_NEAR(f.harmonic_amplitude[2], 1e-3, 1e-7);
        EXPECT_NEAR(f.harmonic_amplitude[3], 5e-4, 1e-7);
        EXPECT_NEAR(f.harmonic_amplitude[4], 0, 1e-7);
    }
}

// White noise of known RMS beside a tone: the residual is the noise, the
// amplitude stays within what 7680 samples at 40 dB SNR allow.
TEST(FitSine, ResidualIsTheNoise)
{
    constexpr std::size_t n = 7680;
    constexpr double noise_rms = 0.007;
    const double omega = 2 * pi * 2250 / 48000;
    std::vector<float> x = synthesise(n, omega, {{1, 1.0, 0.0}}, 0.0);
    const double noise_level_dbfs = 20 * std::log10(noise_rms * std::sqrt(2.0));
    const std::vector<double> noise =
        toneladder::degrade::white_noise(static_cast<std::int64_t>(n), noise_level_dbfs, 42);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(x[i] + noise[i]);
    const fit::SineFit f = fit::fit_sine(x.data(), n, omega * (1 + 1e-5));
    ASSERT_TRUE(f.converged);
    // The RMS of 7680 Gaussian samples is within 2 % of sigma (5 sigma is 4 %).
    EXPECT_NEAR(f.residual_rms / noise_rms, 1.0, 0.04);
    // Amplitude: standard deviation sigma sqrt(2 / n) = 1.1e-4.
    EXPECT_NEAR(f.amplitude, 1.0, 6e-4);
    // Frequency: standard deviation sqrt(12 / (n^3 SNR)) per sample, 6e-8.
    EXPECT_NEAR(f.omega_rad, omega, 3e-7);
}

// What cannot be fitted says so; digital silence is a fit of amplitude 0.
TEST(FitSine, EdgeCases)
{
    const std::vector<float> silence(3528, 0.0F);
    const fit::SineFit quiet = fit::fit_sine(silence.data(), silence.size(), 0.5);
    EXPECT_TRUE(quiet.converged);
    EXPECT_EQ(quiet.amplitude, 0.0);
    EXPECT_EQ(quiet.residual_rms, 0.0);

    const std::vector<float> tone = synthesise(3528, 0.5, {{1, 1.0, 0.0}}, 0.0);
    EXPECT_FALSE(fit::fit_sine(tone.data(), 4, 0.5).converged);            // too short
    EXPECT_FALSE(fit::fit_sine(tone.data(), tone.size(), 0.0).converged);  // at DC
    EXPECT_FALSE(fit::fit_sine(tone.data(), tone.size(), pi).converged);   // at Nyquist
}
