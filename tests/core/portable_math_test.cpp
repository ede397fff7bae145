#include "core/portable_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace toneladder;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
constexpr int arguments_per_case = 1'000'000;
// The reference is the C library's long double function rounded to double:
// where long double is wider than double (x86-64's 64 bits, aarch64's 113)
// that is the true value, correctly rounded but for rare ties, and an ulp
// from it on every argument tried is what the header promises.
constexpr std::uint64_t most_ulps = 1;

using Wide = long double;

// How many doubles lie between a and b: 0 when they are the same.
std::uint64_t ulps_apart(double a, double b)
{
    const auto ordered = [](double d) {
        std::int64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
    };
    const std::int64_t ia = ordered(a);
    const std::int64_t ib = ordered(b);
    return ia > ib ? static_cast<std::uint64_t>(ia - ib) : static_cast<std::uint64_t>(ib - ia);
}

// The tests' own generator (xorshift64*), so that every run tries the same
// arguments.
class Arguments {
public:
    double unit()  // in [0, 1)
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        constexpr std::uint64_t multiplier = 2685821657736338717ULL;
        constexpr int mantissa_bits = 53;
        return static_cast<double>((state_ * multiplier) >> (64 - mantissa_bits)) * 0x1p-53;
    }
    double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
    // Spread evenly over the binades 2^lo .. 2^hi, either sign when asked.
    double binades(double lo, double hi, bool signed_too)
    {
        const double magnitude = std::exp2(between(lo, hi));
        return signed_too && unit() < 0.5 ? -magnitude : magnitude;
    }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

struct Unary {
    std::string name;
    std::function<double(double)> portable;
    std::function<double(double)> reference;
    std::function<double(Arguments&)> argument;
};

// The reference functions: long double's, rounded to double.
double wide_sin(double x) { return static_cast<double>(std::sin(Wide{x})); }
double wide_cos(double x) { return static_cast<double>(std::cos(Wide{x})); }
double wide_log(double x) { return static_cast<double>(std::log(Wide{x})); }
double wide_log10(double x) { return static_cast<double>(std::log10(Wide{x})); }
double wide_exp(double x) { return static_cast<double>(std::exp(Wide{x})); }
double wide_exp10(double x) { return static_cast<double>(std::pow(Wide{10}, Wide{x})); }

double wide_atan2(double y, double x) { return static_cast<double>(std::atan2(Wide{y}, Wide{x})); }

double wide_hypot(double x, double y) { return static_cast<double>(std::hypot(Wide{x}, Wide{y})); }

constexpr double largest_analysis_rad = 2 * 3.141592653589793 * 24000 * 3600;

}  // namespace

// Each function against the true value over a million arguments spread
// across the range it serves: sin and cos over the fast reduction's whole
// range and the slow one's, the logarithms over every binade of doubles,
// subnormals included, and near 1, exp and exp10 up to their overflows.
TEST(PortableMath, WithinAnUlp)
{
    const std::vector<Unary> cases = {
        {"sin", portable::sin, wide_sin,
         [](Arguments& a) { return a.binades(-30, std::log2(largest_analysis_rad), true); }},
        {"cos", portable::cos, wide_cos,
         [](Arguments& a) { return a.binades(-30, std::log2(largest_analysis_rad), true); }},
        {"sin beyond 2^29 quadrants", portable::sin, wide_sin,
         [](Arguments& a) { return a.binades(30, 49.9, true); }},
        {"cos beyond 2^29 quadrants", portable::cos, wide_cos,
         [](Arguments& a) { return a.binades(30, 49.9, true); }},
        {"sin of the tones' arguments", portable::sin, wide_sin,
         [](Arguments& a) { return a.between(-1e4, 1e4); }},
        {"log", portable::log, wide_log,
         [](Arguments& a) { return a.binades(-1074, 1024, false); }},
        {"log near 1", portable::log, wide_log,
         [](Arguments& a) { return 1 + a.binades(-52, -1, true); }},
        {"log10", portable::log10, wide_log10,
         [](Arguments& a) { return a.binades(-1074, 1024, false); }},
        {"log10 near 1", portable::log10, wide_log10,
         [](Arguments& a) { return 1 + a.binades(-52, -1, true); }},
        {"exp", portable::exp, wide_exp, [](Arguments& a) { return a.between(-745, 709.7); }},
        {"exp of small arguments", portable::exp, wide_exp,
         [](Arguments& a) { return a.binades(-60, 0, true); }},
        {"exp10", portable::exp10, wide_exp10, [](Arguments& a) { return a.between(-323, 308.2); }},
        {"exp10 of levels in dB / 20", portable::exp10, wide_exp10,
         [](Arguments& a) { return a.between(-10, 2); }},
    };
    for (const Unary& c : cases) {
        Arguments arguments;
        std::uint64_t worst = 0;
        double worst_at = 0;
        for (int i = 0; i < arguments_per_case; ++i) {
            const double x = c.argument(arguments);
            const std::uint64_t apart = ulps_apart(c.portable(x), c.reference(x));
            if (apart > worst) {
                worst = apart;
                worst_at = x;
            }
        }
        EXPECT_LE(worst, most_ulps) << c.name << " at " << worst_at;
    }
}

TEST(PortableMath, Atan2AndHypotWithinAnUlp)
{
    Arguments a;
    std::uint64_t worst_atan2 = 0;
    std::uint64_t worst_hypot = 0;
    for (int i = 0; i < arguments_per_case; ++i) {
        // Near and far angles alike: the two magnitudes apart by up to 2^40,
        // at every scale, subnormal and near overflow included.
        const double y = a.binades(-1070, 1020, true);
        const double x = y * a.binades(-40, 40, true);
        worst_atan2 = std::max(worst_atan2, ulps_apart(portable::atan2(y, x), wide_atan2(y, x)));
        worst_atan2 = std::max(worst_atan2, ulps_apart(portable::atan2(x, y), wide_atan2(x, y)));
        worst_hypot = std::max(worst_hypot, ulps_apart(portable::hypot(x, y), wide_hypot(x, y)));
    }
    EXPECT_LE(worst_atan2, most_ulps);
    EXPECT_LE(worst_hypot, most_ulps);
}

// The values a report prints most, and the edges of each function's domain,
// exactly as C gives them.
TEST(PortableMath, ExactValuesAndEdges)
{
    struct Case {
        const char* what;
        double got;
        double expected;
    };
    // The zeros' results are IEC 60559's, which C's Annex F adopts; cppcheck
    // knows them as implementation-defined.
    const Case cases[] = {
        {"sin 0", portable::sin(0), 0},
        {"sin -0 keeps its sign", 1 / portable::sin(-0.0), -inf},
        {"cos 0", portable::cos(0), 1},
        {"log 1", portable::log(1), 0},
        // cppcheck-suppress wrongmathcall
        {"log 0", portable::log(0), -inf},
        {"log inf", portable::log(inf), inf},
        {"log10 1", portable::log10(1), 0},
        // cppcheck-suppress wrongmathcall
        {"log10 0", portable::log10(0), -inf},
        {"exp 0", portable::exp(0), 1},
        {"exp past overflow", portable::exp(710), inf},
        {"exp past underflow", portable::exp(-746), 0},
        {"exp -inf", portable::exp(-inf), 0},
        {"exp10 0", portable::exp10(0), 1},
        {"exp10 past overflow", portable::exp10(309), inf},
        {"exp10 past underflow", portable::exp10(-324), 0},
        {"power 0", portable::power(3.5, 0), 1},
        {"power 2", portable::power(-2.5, 2), 6.25},
        {"power 3", portable::power(-1.5, 3), -3.375},
        // cppcheck-suppress wrongmathcall
        {"atan2 +0 +0", portable::atan2(0.0, 0.0), 0},
        // cppcheck-suppress wrongmathcall
        {"atan2 +0 -0", portable::atan2(0.0, -0.0), std::atan2(0.0, -0.0)},
        {"atan2 -0 -1", portable::atan2(-0.0, -1), std::atan2(-0.0, -1)},
        {"atan2 1 0", portable::atan2(1, 0), std::atan2(1, 0)},
        {"atan2 -1 0", portable::atan2(-1, 0), std::atan2(-1, 0)},
        {"atan2 inf inf", portable::atan2(inf, inf), std::atan2(inf, inf)},
        {"atan2 inf -inf", portable::atan2(inf, -inf), std::atan2(inf, -inf)},
        {"atan2 1 -inf", portable::atan2(1, -inf), std::atan2(1, -inf)},
        {"atan2 -1 inf", 1 / portable::atan2(-1, inf), -inf},
        {"atan2 1 1", portable::atan2(1, 1), std::atan2(1, 1)},
        {"atan2 -1 -1", portable::atan2(-1, -1), std::atan2(-1, -1)},
        {"hypot 3 4", portable::hypot(3, 4), 5},
        {"hypot 0 -2", portable::hypot(0, -2), 2},
        {"hypot inf not_a_number", portable::hypot(inf, not_a_number), inf},
        {"hypot of the largest", portable::hypot(1e308, 1e308), std::hypot(1e308, 1e308)},
        {"hypot of subnormals", portable::hypot(3e-320, 4e-320), std::hypot(3e-320, 4e-320)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    for (const double x : {not_a_number, inf, -inf, 0x1p51, -0x1p60}) {
        EXPECT_TRUE(std::isnan(portable::sin(x))) << x;
        EXPECT_TRUE(std::isnan(portable::cos(x))) << x;
    }
    for (const double x : {not_a_number, -1.0, -inf, -0x1p-1074}) {
        EXPECT_TRUE(std::isnan(portable::log(x))) << x;
        EXPECT_TRUE(std::isnan(portable::log10(x))) << x;
    }
    EXPECT_TRUE(std::isnan(portable::exp(not_a_number)));
    EXPECT_TRUE(std::isnan(portable::exp10(not_a_number)));
    EXPECT_TRUE(std::isnan(portable::atan2(not_a_number, 1)));
    EXPECT_TRUE(std::isnan(portable::hypot(not_a_number, 1)));
}
