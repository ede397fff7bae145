// The real-capture fixtures hold the truths they claim, read by the tests'
// own means rather than by the analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "measure/capture.h"

using namespace toneladder;
using namespace toneladder::degrade;

namespace {

constexpr double pi = 3.14159265358979323846;

// |X| at bin `hz` of a DFT over `count` samples from `first`, as the peak
// amplitude of a sine there.
double line_amplitude(const Samples& x, double rate_hz, double hz, std::int64_t first,
                      std::int64_t count)
{
    std::complex<double> sum = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        sum += x[static_cast<std::size_t>(first + i)] *
               std::polar(1.0, -2 * pi * hz * static_cast<double>(i) / rate_hz);
    }
    return 2 * std::abs(sum) / static_cast<double>(count);
}

}  // namespace

// The direct sound over the tail's energy is the asked ratio, and the
// tail's backward-integrated energy falls 60 dB in RT60.
TEST(CaptureTruth, ARoomHasItsDirectToReverberantRatioAndDecay)
{
    const Room room{0.3, -16, 0.003, 7};
    const double rate_hz = 22050;
    const Samples h = room_response(room, rate_hz);
    double tail = 0;
    for (std::size_t i = 1; i < h.size(); ++i) {
        tail += h[i] * h[i];
    }
    EXPECT_NEAR(10 * std::log10(1.0 / tail), -16, 1e-9);
    // Schroeder's backward integral, -5 to -35 dB, extrapolated to 60.
    std::vector<double> energy(h.size());
    double left = 0;
    for (std::size_t i = h.size(); i-- > 1;) {
        left += h[i] * h[i];
        energy[i] = left;
    }
    std::size_t at5 = 1;
    std::size_t at35 = 1;
    for (std::size_t i = 1; i < h.size(); ++i) {
        const double db = 10 * std::log10(energy[i] / energy[1]);
        at5 = db > -5 ? i : at5;
        at35 = db > -35 ? i : at35;
    }
    const double rt60_s = 2.0 * static_cast<double>(at35 - at5) / rate_hz;
    EXPECT_NEAR(rt60_s, 0.3, 0.015);
}

// A clipped tone's third harmonic, read by a DFT over whole periods (every
// tone and harmonic lies on the 50 Hz grid at 22050 Hz, and the aliases of
// the higher ones on other bins), is the Fourier series' own.
TEST(CaptureTruth, HardClippingKnowsItsTrueHarmonics)
{
    const Degraded d = hard_clipped(reference(), 0.5);
    constexpr std::int64_t period_samples = 441;  // 20 ms: 50 Hz
    for (const std::int16_t t : {std::int16_t{1}, std::int16_t{3}, std::int16_t{6}}) {
        SCOPED_TRACE(t);
        const auto i = static_cast<std::size_t>(t - 1);
        const std::int64_t first = tone_start(t) + 2 * period_samples;
        const double f = frequency(t);
        const double fundamental = line_amplitude(d.samples, 22050, f, first, 4 * period_samples);
        EXPECT_NEAR(20 * std::log10(fundamental / (32767.0 / 32768)), d.gain_db[i], 0.01);
        ASSERT_TRUE(d.distortion[i].has_value());
        double harmonic_power = 0;
        for (int k = 2; k <= 9; ++k) {
            if (k * f < 0.95 * 11025) {
                const double a = line_amplitude(d.samples, 22050, k * f, first, 4 * period_samples);
                harmonic_power += a * a;
            }
        }
        const double thd_db = 10 * std::log10(harmonic_power / (fundamental * fundamental));
        EXPECT_NEAR(thd_db, *d.distortion[i]->thd_db, 0.5);
    }
}

// A take cut short keeps its start where the cut puts it; two takes keep
// the first's.
TEST(CaptureTruth, CutsAndTakesMoveTheStart)
{
    const Degraded late = cut(reference(), 1.4, 10.0);
    EXPECT_DOUBLE_EQ(late.start_samples, -1.4 * 22050);
    EXPECT_EQ(late.samples.size(), 220500U - 30870U);
    EXPECT_EQ(late.samples[0], reference().samples[30870]);  // tone 7, sample 0
    const Degraded both = two_takes(reference(), 1.0);
    EXPECT_EQ(both.samples.size(), static_cast<std::size_t>(21 * 22050));
    EXPECT_EQ(both.start_samples, 0);
}
