#include "core/portable_math.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>

namespace toneladder::portable {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// ln 2 to 40 bits, so that its product with any exponent of a double is
// exact, and the rest of it.
constexpr double ln2_hi = 0x1.62e42fefa4p-1;
constexpr double ln2_lo = -0x1.8432a1b0e2634p-43;
constexpr double inv_ln2 = 0x1.71547652b82fep+0;
constexpr double ln10_hi = 0x1.26bb1bbb55516p+1;
constexpr double ln10_lo = -0x1.f48ad494ea3e9p-53;
constexpr double inv_ln10_hi = 0x1.bcb7b1526e50ep-2;
constexpr double inv_ln10_lo = 0x1.95355baaafad3p-57;
constexpr double pi_hi = 0x1.921fb54442d18p+1;
constexpr double pi_lo = 0x1.1a62633145c07p-53;
constexpr double half_pi_hi = 0x1.921fb54442d18p+0;
constexpr double half_pi_lo = 0x1.1a62633145c07p-54;
constexpr double quarter_pi_hi = 0x1.921fb54442d18p-1;
constexpr double quarter_pi_lo = 0x1.1a62633145c07p-55;
constexpr double atan_half_hi = 0x1.dac670561bb4fp-2;
constexpr double atan_half_lo = 0x1.a2b7f222f65e2p-56;
constexpr double sqrt2 = 0x1.6a09e667f3bcdp+0;

constexpr int mantissa_bits = 52;
constexpr int exponent_bias = 1023;
constexpr std::uint64_t exponent_mask = 0x7ff;
constexpr std::uint64_t mantissa_mask = (std::uint64_t{1} << mantissa_bits) - 1;
constexpr double subnormal_scale = 0x1p54;
constexpr int subnormal_scale_bits = 54;
constexpr double smallest_normal = 0x1p-1022;

// Beyond these e^x is past the largest double or below half the least.
constexpr double exp_overflow = 709.782712893384;
constexpr double exp_underflow = -745.1332191019412;
// Splits a double into halves of 26 bits whose products are exact.
constexpr double dekker_splitter = 0x1p27 + 1;
// The slow reduction's quadrant count in two parts: the low 28 bits, and
// the rest, which has at most 22 significant bits below 2^50.
constexpr double large_split = 0x1p28;
constexpr double largest_reduced = 0x1p50;
// hypot squares its arguments without scaling inside these bounds.
constexpr double hypot_big = 0x1p450;
constexpr double hypot_small = 0x1p-450;
// Below this fraction of the larger, the smaller leaves hypot unchanged.
constexpr double hypot_negligible = 0x1p-60;

double bits_to_double(std::uint64_t bits)
{
    double d = 0;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::uint64_t double_to_bits(double d)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

// 2^n for a normal power, -1022 <= n <= 1023.
double power_of_two(int n)
{
    return bits_to_double(static_cast<std::uint64_t>(n + exponent_bias) << mantissa_bits);
}

// a * b as hi + lo exactly (Dekker), for |a|, |b| below 2^995.
void two_product(double a, double b, double& hi, double& lo)
{
    const double ca = dekker_splitter * a;
    const double a_hi = ca - (ca - a);
    const double a_lo = a - a_hi;
    const double cb = dekker_splitter * b;
    const double b_hi = cb - (cb - b);
    const double b_lo = b - b_hi;
    hi = a * b;
    lo = ((a_hi * b_hi - hi) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
}

// ln x = hi + lo for a positive finite x: x = 2^e (1 + f), sqrt(2)/2 <= 1 +
// f < sqrt(2), and ln(1 + f) = 2 atanh(s), s = f / (2 + f), |s| < 0.172,
// by the series of atanh to s^21 (the first term left out below 2^-62 of
// the value).
void log_parts(double x, double& hi, double& lo)
{
    int e = 0;
    if (x < smallest_normal) {
        x *= subnormal_scale;
        e -= subnormal_scale_bits;
    }
    const std::uint64_t bits = double_to_bits(x);
    e += static_cast<int>((bits >> mantissa_bits) & exponent_mask) - exponent_bias;
    double m = bits_to_double((bits & mantissa_mask) |
                              (static_cast<std::uint64_t>(exponent_bias) << mantissa_bits));
    if (m > sqrt2) {
        m *= 0.5;
        ++e;
    }
    const double f = m - 1;  // exact
    const double half_f2 = 0.5 * f * f;
    const double s = f / (2 + f);
    const double z = s * s;
    const double r =
        z * (2.0 / 3 +
             z * (2.0 / 5 +
                  z * (2.0 / 7 +
                       z * (2.0 / 9 +
                            z * (2.0 / 11 +
                                 z * (2.0 / 13 +
                                      z * (2.0 / 15 +
                                           z * (2.0 / 17 + z * (2.0 / 19 + z * (2.0 / 21))))))))));
    const double k = e;
    // 2s = f - s f, so ln(1 + f) = f - (f^2/2 - s (f^2/2 + r)).
    const double small = -(half_f2 - (s * (half_f2 + r) + k * ln2_lo));
    detail::two_sum(k * ln2_hi, f, hi, lo);
    lo += small;
}

// e^(hi + lo), |lo| tiny beside hi: x = k ln 2 + y, |y| <= ln(2)/2, and
// e^y by its Taylor series to y^13 (the first term left out below 2^-57 of
// the value).
double exp_parts(double hi, double lo)
{
    if (std::isnan(hi)) {
        return hi;
    }
    if (hi > exp_overflow) {
        return infinity;
    }
    if (hi < exp_underflow) {
        return 0;
    }
    const double k = (hi * inv_ln2 + detail::round_shifter) - detail::round_shifter;
    const double r = hi - k * ln2_hi;  // exact: the two are within a factor of two
    const double r_lo = lo - k * ln2_lo;
    const double y = r + r_lo;
    const double y_lo = (r - y) + r_lo;
    const double p =
        1.0 / 2 +
        y * (1.0 / 6 +
             y * (1.0 / 24 +
                  y * (1.0 / 120 +
                       y * (1.0 / 720 +
                            y * (1.0 / 5040 +
                                 y * (1.0 / 40320 +
                                      y * (1.0 / 362880 +
                                           y * (1.0 / 3628800 +
                                                y * (1.0 / 39916800 +
                                                     y * (1.0 / 479001600 +
                                                          y * (1.0 / 6227020800)))))))))));
    const double e_y = 1 + (y + (y_lo + y * y * p));
    const int n = static_cast<int>(k);
    constexpr int lowest_normal_power = -1022;
    constexpr int highest_power = 1023;
    constexpr int underflow_step = 1000;
    if (n > highest_power) {
        return e_y * power_of_two(highest_power) * 2;
    }
    if (n < lowest_normal_power) {
        // One rounding, into the subnormals, at the second product.
        return e_y * power_of_two(n + underflow_step) * power_of_two(-underflow_step);
    }
    return e_y * power_of_two(n);
}

// atan(u) for |u| <= 7/16 by its Taylor series to u^45 (the first term
// left out below 2^-56 of the value).
double atan_series(double u)
{
    constexpr int terms = 22;
    const double z = u * u;
    double q = 0;
    for (int j = terms; j >= 1; --j) {
        const double c = 1.0 / (2 * j + 1);
        q = (j % 2 == 0 ? c : -c) + z * q;
    }
    return u + u * z * q;
}

// atan(t) = base + rest for 0 <= t <= 1: about 0, 1/2 or 1, whichever
// leaves at most 7/16 for the series.
void atan_unit(double t, double& base, double& rest)
{
    constexpr double first_break = 7.0 / 16;
    constexpr double second_break = 11.0 / 16;
    if (t < first_break) {
        base = 0;
        rest = atan_series(t);
    } else if (t < second_break) {
        base = atan_half_hi;
        rest = atan_series((2 * t - 1) / (2 + t)) + atan_half_lo;
    } else {
        base = quarter_pi_hi;
        rest = atan_series((t - 1) / (t + 1)) + quarter_pi_lo;
    }
}

}  // namespace

namespace detail {

Reduced reduce_large(double x, double k)
{
    if (!(std::fabs(x) < largest_reduced)) {
        return {not_a_number, 0, 0};
    }
    const double k_lo = std::fmod(k, large_split);
    const double k_hi = k - k_lo;
    double h = x;
    double l = 0;
    for (const double part : {half_pi_1, half_pi_2, half_pi_3}) {
        for (const double count : {k_hi, k_lo}) {
            double e = 0;
            two_sum(h, -count * part, h, e);
            l += e;
        }
    }
    l -= k * half_pi_4;
    const double r = h + l;
    return {r, (h - r) + l, static_cast<std::int64_t>(k)};
}

}  // namespace detail

namespace {

// A logarithm where x is no finite number above zero: NaN below zero (and
// for NaN), -inf at zero, +inf at +inf; none elsewhere.
std::optional<double> log_at_edge(double x)
{
    if (std::isnan(x) || x < 0) {
        return not_a_number;
    }
    if (x == 0) {
        return -infinity;
    }
    if (std::isinf(x)) {
        return x;
    }
    return std::nullopt;
}

}  // namespace

double log(double x)
{
    if (const std::optional<double> e = log_at_edge(x)) {
        return *e;
    }
    double hi = 0;
    double lo = 0;
    log_parts(x, hi, lo);
    return hi + lo;
}

double log10(double x)
{
    if (const std::optional<double> e = log_at_edge(x)) {
        return *e;
    }
    double hi = 0;
    double lo = 0;
    log_parts(x, hi, lo);
    const double h = hi + lo;
    const double l = (hi - h) + lo;
    double p = 0;
    double p_lo = 0;
    two_product(h, inv_ln10_hi, p, p_lo);
    return p + (p_lo + (h * inv_ln10_lo + l * inv_ln10_hi));
}

double exp(double x) { return exp_parts(x, 0); }

double exp10(double x)
{
    // Past these 10^x is inf or 0 anyway; inside them x ln 10 splits exactly.
    constexpr double beyond = 400;
    if (std::isnan(x) || std::fabs(x) > beyond) {
        return exp_parts(x, 0);
    }
    double p = 0;
    double p_lo = 0;
    two_product(x, ln10_hi, p, p_lo);
    const double lo = p_lo + x * ln10_lo;
    const double hi = p + lo;
    return exp_parts(hi, (p - hi) + lo);
}

double power(double x, int n)
{
    double product = 1;
    for (int i = 0; i < n; ++i) {
        product *= x;
    }
    return product;
}

double atan2(double y, double x)
{
    if (std::isnan(x) || std::isnan(y)) {
        return x + y;
    }
    const double sign = std::signbit(y) ? -1 : 1;
    if (y == 0) {
        return std::signbit(x) ? sign * pi_hi : y;
    }
    if (x == 0) {
        return sign * half_pi_hi;
    }
    if (std::isinf(x)) {
        if (std::isinf(y)) {
            return sign * (x > 0 ? quarter_pi_hi : 3 * quarter_pi_hi);
        }
        return x > 0 ? sign * 0.0 : sign * pi_hi;
    }
    if (std::isinf(y)) {
        return sign * half_pi_hi;
    }
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const bool steep = ay > ax;
    double hi = 0;
    double lo = 0;
    atan_unit(steep ? ax / ay : ay / ax, hi, lo);
    if (steep) {
        double e = 0;
        detail::two_sum(half_pi_hi, -hi, hi, e);
        lo = e + (half_pi_lo - lo);
    }
    if (x < 0) {
        double e = 0;
        detail::two_sum(pi_hi, -hi, hi, e);
        lo = e + (pi_lo - lo);
    }
    return sign * (hi + lo);
}

double hypot(double x, double y)
{
    if (std::isinf(x) || std::isinf(y)) {
        return infinity;
    }
    if (std::isnan(x) || std::isnan(y)) {
        return x + y;
    }
    double big = std::fmax(std::fabs(x), std::fabs(y));
    double small = std::fmin(std::fabs(x), std::fabs(y));
    if (small <= big * hypot_negligible) {
        return big;
    }
    int scale = 0;
    if (big > hypot_big || small < hypot_small) {
        std::frexp(big, &scale);
        big = std::ldexp(big, -scale);
        small = std::ldexp(small, -scale);
    }
    double big2 = 0;
    double big2_lo = 0;
    double small2 = 0;
    double small2_lo = 0;
    two_product(big, big, big2, big2_lo);
    two_product(small, small, small2, small2_lo);
    double sum = 0;
    double sum_lo = 0;
    detail::two_sum(big2, small2, sum, sum_lo);
    sum_lo += big2_lo + small2_lo;
    const double s = sum + sum_lo;
    const double s_lo = (sum - s) + sum_lo;
    double root = std::sqrt(s);
    // One Newton step on the exact square of the rounded root.
    double root2 = 0;
    double root2_lo = 0;
    two_product(root, root, root2, root2_lo);
    root += (((s - root2) - root2_lo) + s_lo) / (2 * root);
    return scale == 0 ? root : std::ldexp(root, scale);
}

}  // namespace toneladder::portable
