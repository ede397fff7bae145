#include "core/sine.h"

#include <gtest/gtest.h>

#include <array>
#include <cfloat>
#include <cmath>

#include "core/ladder.h"

using namespace toneladder;

namespace {

// libmvec promises 4 ulp and std::sin is within 1; below 1 an ulp is at most
// DBL_EPSILON / 2, so the two agree within 2.5 DBL_EPSILON (5.6e-16).  A
// sample moves only past 4e-10: this bound is a million times inside it.
constexpr double bound = 4 * DBL_EPSILON;

}  // namespace

// Every argument the ladder takes, in the groups the tone pass makes.
TEST(Sine, AgreesWithStdSinOnEveryArgumentOfTheLadder)
{
    double worst = 0;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        for (std::int32_t count = 0; count < block_samples;
             count += static_cast<std::int32_t>(sine_group)) {
            const std::size_t n =
                std::min(sine_group, static_cast<std::size_t>(block_samples - count));
            std::array<double, sine_group> x{};
            std::array<double, sine_group> y{};
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = sine_argument_rad(t, count + static_cast<std::int32_t>(i));
            }
            sines(x.data(), y.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                worst = std::max(worst, std::fabs(y[i] - std::sin(x[i])));
            }
        }
    }
    EXPECT_LE(worst, bound);
}

// A group of any width gives each lane its own sine and leaves the lanes
// past it alone.
TEST(Sine, EveryGroupWidthFillsExactlyItsLanes)
{
    constexpr double untouched = 7.0;  // no sine
    for (std::size_t n = 1; n <= sine_group; ++n) {
        SCOPED_TRACE(n);
        std::array<double, sine_group> x{};
        std::array<double, sine_group> y{};
        for (std::size_t i = 0; i < sine_group; ++i) {
            x[i] = sine_argument_rad(tone_count, static_cast<std::int32_t>(block_samples - 1 - i));
            y[i] = untouched;
        }
        sines(x.data(), y.data(), n);
        for (std::size_t i = 0; i < sine_group; ++i) {
            if (i < n) {
                EXPECT_NEAR(y[i], std::sin(x[i]), bound) << "lane " << i;
            } else {
                EXPECT_EQ(y[i], untouched) << "lane " << i;
            }
        }
    }
}
