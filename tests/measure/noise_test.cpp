// Random noise holds no ladder, at any length and any rate: the analysis
// must say so, and never crash, hang or make up a table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/decoded.h"
#include "measure/degrade.h"

namespace {

using toneladder::degrade::reference_at;
using toneladder::measure::analyse_channel;
using toneladder::measure::SampleFormat;

// From no sample at all up to a few seconds, with the lengths just around
// the ladder's blocks (0.2 s) and groups (1 s).
std::vector<std::int64_t> lengths_samples(double rate_hz)
{
    std::vector<std::int64_t> lengths{0, 1, 2, 3, 4, 5, 7, 16, 100, 1000};
    for (double seconds : {0.2, 1.0, 2.5}) {
        const auto n = static_cast<std::int64_t>(seconds * rate_hz);
        lengths.insert(lengths.end(), {n - 1, n, n + 1});
    }
    return lengths;
}

}  // namespace

TEST(NoiseHoldsNoLadder, AtEveryLengthAndRate)
{
    constexpr std::uint32_t seed = 20261222;
    std::uint64_t case_seed = seed;
    struct Noise {
        const char* name;
        double peak;  // uniform in [-peak, peak], full scale 1.0
    };
    constexpr double quiet_peak = 0.001;  // -60 dBFS
    for (const Noise noise : {Noise{"full scale", 1.0}, Noise{"quiet", quiet_peak}}) {
        for (double rate_hz :
             {8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0}) {
            for (std::int64_t length : lengths_samples(rate_hz)) {
                SCOPED_TRACE(std::string(noise.name) + " noise, " + std::to_string(length) +
                             " samples at " + std::to_string(rate_hz) + " Hz");
                const std::vector<float> samples = toneladder::degrade::decoded(
                    toneladder::degrade::uniform_noise(length, noise.peak, case_seed++));
                SampleFormat format;
                format.sample_rate_hz = rate_hz;
                const auto report = analyse_channel(samples, format, reference_at(rate_hz));
                EXPECT_FALSE(report.found);
                EXPECT_FALSE(report.reason.empty());
            }
        }
    }
}
