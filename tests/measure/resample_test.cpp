// The stimulus's resampler against sines computed directly at the target
// rate: what a converter must pass it passes to within rounding, and what
// lies above the lower Nyquist frequency does not fold back.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "core/ladder.h"
#include "measure/analysis/resample.h"

using toneladder::pi;

namespace {

using toneladder::measure::resample;

using toneladder::sample_rate_hz;
constexpr double amplitude = 16000;  // half scale: no clipping from any ripple
constexpr double duration_s = 0.5;

std::vector<std::int16_t> sine(double frequency_hz, std::int32_t rate_hz)
{
    std::vector<std::int16_t> x(static_cast<std::size_t>(duration_s * rate_hz));
    for (std::size_t n = 0; n < x.size(); ++n) {
        x[n] = static_cast<std::int16_t>(std::lround(
            amplitude * std::sin(2 * pi * frequency_hz * static_cast<double>(n) / rate_hz)));
    }
    return x;
}

// The middle of the output, away from the ends where the kernel runs off
// the input.
struct Middle {
    double max_error = 0;  // against the sine computed at the output rate
    double level_db = 0;   // RMS against the sine's own
};

Middle middle(const std::vector<std::int16_t>& y, double frequency_hz, std::int32_t rate_hz)
{
    Middle m;
    double sum_squares = 0;
    const std::size_t guard = y.size() / 4;
    for (std::size_t i = guard; i < y.size() - guard; ++i) {
        double truth =
            amplitude * std::sin(2 * pi * frequency_hz * static_cast<double>(i) / rate_hz);
        m.max_error = std::max(m.max_error, std::abs(y[i] - truth));
        sum_squares += static_cast<double>(y[i]) * y[i];
    }
    double rms = std::sqrt(sum_squares / static_cast<double>(y.size() - 2 * guard));
    m.level_db = 20 * std::log10(rms * std::sqrt(2.0) / amplitude);
    return m;
}

}  // namespace

TEST(Resample, PassesThePassbandToWithinRounding)
{
    struct Case {
        double frequency_hz;
        std::int32_t rate_hz;
    };
    const std::vector<Case> cases = {
        {1250, 44100},  {1250, 48000},  {6000, 48000}, {10500, 44100},
        {10500, 48000}, {10500, 96000}, {3000, 16000},  // down: 3 kHz is below 8 kHz's Nyquist
                                                        // frequency
    };
    // Half a step of rounding at each end, and the window's ripple.
    constexpr double tolerance = 2.0;
    for (const Case& c : cases) {
        std::vector<std::int16_t> y =
            resample(sine(c.frequency_hz, sample_rate_hz), sample_rate_hz, c.rate_hz);
        EXPECT_EQ(y.size(), static_cast<std::size_t>(duration_s * c.rate_hz));
        EXPECT_LE(middle(y, c.frequency_hz, c.rate_hz).max_error, tolerance)
            << c.frequency_hz << " Hz to " << c.rate_hz << " Hz";
    }
}

TEST(Resample, StopsWhatLiesAtOrAboveTheLowerNyquistFrequency)
{
    struct Case {
        double frequency_hz;
        std::int32_t rate_hz;
    };
    // The ladder's top tone sits 25 Hz below its own Nyquist frequency: an
    // image would fold back 50 Hz above it.  Downward, 6 kHz is above 8 kHz's.
    const std::vector<Case> cases = {{11000, 48000}, {11000, 44100}, {6000, 8000}};
    constexpr double stopband_db = -60;
    for (const Case& c : cases) {
        std::vector<std::int16_t> y =
            resample(sine(c.frequency_hz, sample_rate_hz), sample_rate_hz, c.rate_hz);
        EXPECT_LT(middle(y, c.frequency_hz, c.rate_hz).level_db, stopband_db)
            << c.frequency_hz << " Hz to " << c.rate_hz << " Hz";
    }
}

TEST(Resample, TheSameRateIsTheSameSamples)
{
    std::vector<std::int16_t> x = sine(1250, sample_rate_hz);
    EXPECT_EQ(resample(x, sample_rate_hz, sample_rate_hz), x);
}
