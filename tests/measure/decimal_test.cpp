// The portable decimal pair a web build uses in place of the C++ library's
// floating-point to_chars and from_chars, held to those on this host.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "measure/files/decimal.h"

using toneladder::measure::decimal_value;
using toneladder::measure::fixed_decimal;
using toneladder::measure::shortest_decimal;

namespace {

std::string to_chars_text(double v)
{
    std::array<char, 32> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() ? std::string(text.data(), end) : std::string();
}

std::string to_chars_fixed(double v, int decimals)
{
    std::array<char, 352> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), v,
                                   std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text.data(), end) : std::string();
}

}  // namespace

// The reports' fixed places: printf's, which the portable form writes, and
// to_chars', which the command writes, the same, ties (exact halves, which
// both round to even) and the largest doubles among them.
TEST(PortableDecimal, FixedPlacesAsToCharsWrites)
{
    std::vector<double> values = {0.0,   -0.0,   0.125, 0.375,  2.5,     3.5,     -0.0005,
                                  1e-9,  -1e-9,  1e20,  1e22,   6615.05, -96.745, 1.0 / 3,
                                  1e308, -1e308, 0.5,   -2.675, 1000.25};
    double v = 1.0 / 7;
    for (int i = 0; i < 400; ++i) {
        values.push_back(v);
        v *= -1.37;
    }
    for (const double x : values) {
        for (int decimals = 0; decimals <= 4; ++decimals) {
            SCOPED_TRACE(to_chars_fixed(x, decimals));
            EXPECT_EQ(fixed_decimal(x, decimals), to_chars_fixed(x, decimals));
        }
    }
}

TEST(PortableDecimal, WritesWhatToCharsWrites)
{
    // Figures of the reports' sizes, round ones, and those at the switch
    // between fixed and scientific notation, of both signs.
    std::vector<double> values = {0.0,
                                  1.0,
                                  0.5,
                                  -96.74992558620757,
                                  3000.0000000001,
                                  1e20,
                                  1e21,
                                  1e-5,
                                  1.2345e-7,
                                  123456789012345678.0,
                                  0.1 + 0.2,
                                  1.0 / 3,
                                  6615.000000000001,
                                  -0.0011046049357123224};
    double v = 1.0 / 7;
    for (int i = 0; i < 400; ++i) {
        values.push_back(v);
        v *= -1.37;
    }
    for (const double x : values) {
        SCOPED_TRACE(to_chars_text(x));
        EXPECT_EQ(shortest_decimal(x), to_chars_text(x));
    }
}

TEST(PortableDecimal, ReadsWhatFromCharsReads)
{
    const std::vector<std::string> texts = {"0",  "-40", "1250.5", "1e3",   "-1.5E-3", ".5",
                                            "5.", "+1",  " 1",     "1 ",    "0x10",    "",
                                            "-",  "1e",  "1.5x",   "1e400", "inf",     "9000-"};
    for (const std::string& text : texts) {
        SCOPED_TRACE("'" + text + "'");
        double want = 0;
        const char* end = text.data() + text.size();
        const auto [at, ec] = std::from_chars(text.data(), end, want);
        const std::optional<double> got = decimal_value(text);
        if (ec != std::errc() || at != end) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(*got == want || (std::isnan(*got) && std::isnan(want)));
        }
    }
}
