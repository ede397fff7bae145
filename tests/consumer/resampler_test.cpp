// The README's worked example: someone's resampler, held by a GoogleTest
// test to the ladder's THD+N over the band it is meant to pass.
#include <gtest/gtest.h>
#include <toneladder/measure.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// The resampler under test: 2x up, each new sample from a Kaiser-windowed
// sinc of 2 * half_taps taps, cut off at 11025 Hz.
std::vector<float> upsample_2x(const std::vector<float>& in)
{
    constexpr int half_taps = 48;
    constexpr double beta = 10;
    constexpr double pi = 3.14159265358979323846;
    const auto bessel_i0 = [](double x) {
        double sum = 1, term = 1;
        for (int k = 1; k < 30; ++k) {
            term *= (x / (2 * k)) * (x / (2 * k));
            sum += term;
        }
        return sum;
    };
    std::vector<double> taps;  // at the odd half-sample offsets, k - 0.5
    for (int k = -half_taps + 1; k <= half_taps; ++k) {
        const double t = k - 0.5;
        const double r = t / (half_taps + 0.5);
        taps.push_back(std::sin(pi * t) / (pi * t) * bessel_i0(beta * std::sqrt(1 - r * r)) /
                       bessel_i0(beta));
    }
    const auto n = static_cast<long>(in.size());
    std::vector<float> out(2 * in.size());
    for (long i = 0; i < n; ++i) {
        out[2 * i] = in[i];
        double sum = 0;
        for (int k = -half_taps + 1; k <= half_taps; ++k) {
            const long j = i + k;
            if (j >= 0 && j < n) {
                sum += taps[k + half_taps - 1] * in[j];
            }
        }
        out[2 * i + 1] = static_cast<float>(sum);
    }
    return out;
}

}  // namespace

TEST(Resampler, PassesTheLadderCleanly)
{
    std::vector<float> ladder;
    for (std::int16_t s : toneladder::ladder_samples()) {
        ladder.push_back(s / 65536.0F);  // 6 dB of headroom for the overshoot between samples
    }
    const std::vector<float> out = upsample_2x(ladder);

    toneladder::Options limits;
    limits.max_thdn_db = -80;
    limits.band = toneladder::Band{1250, 9000};
    const toneladder::Result r =
        toneladder::measure_samples(out.data(), out.size(), 1, 44100, limits);
    EXPECT_EQ(r.status, 0) << r.text;
}
