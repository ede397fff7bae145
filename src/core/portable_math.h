// The elementary functions the measurement's figures come from, written
// here in plain IEEE double arithmetic rather than taken from the C
// library: each C library rounds its own way in the last bits, and the
// reports must be the same bits wherever the analysis runs (x86-64,
// aarch64, a browser's WebAssembly).  Only correctly rounded operations are
// used (+, -, *, /, sqrt and exact conversions), never a fused multiply-add,
// never long double, and no table but these constants.  sqrt, fabs, floor,
// round, fmod and remainder are exact everywhere and stay the C library's.
//
// The accuracy stated with each is the largest error over the arguments
// tests/core/portable_math_test.cpp tries, in units in the last place of
// the true value.
#pragma once

#include <cmath>
#include <cstdint>

namespace toneladder::portable {

namespace detail {

// pi/2 as four doubles, the first three of 24 significant bits so that
// their products with a quadrant count below 2^29 are exact.
constexpr double half_pi_1 = 0x1.921fb6p+0;
constexpr double half_pi_2 = -0x1.777a5cp-25;
constexpr double half_pi_3 = -0x1.ee59dap-50;
constexpr double half_pi_4 = 0x1.98a2e03707345p-77;
constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
// Adding and taking away 1.5 * 2^52 rounds a double below 2^51 to a whole
// number, to nearest even, as IEEE arithmetic rounds.
constexpr double round_shifter = 0x1.8p52;
// The quadrant counts the fast reduction takes: its products stay exact.
constexpr double fast_quadrants = 0x1p29;
// Below this sin x rounds to x and cos x to 1.
constexpr double tiny_rad = 0x1p-27;

// An argument reduced to r + r_lo, |r| <= pi/4 (a hair more where the
// quadrant's rounding ties), x = r + r_lo + quadrant * pi/2.
struct Reduced {
    double r;
    double r_lo;
    std::int64_t quadrant;
};

// a + b as hi + lo exactly, whatever their sizes (Knuth's two-sum).
inline void two_sum(double a, double b, double& hi, double& lo)
{
    hi = a + b;
    const double b_part = hi - a;
    lo = (a - (hi - b_part)) + (b - b_part);
}

// x's reduction for |x| >= 2^29 * pi/2, up to 2^50 radians.
Reduced reduce_large(double x, double k);

inline Reduced reduce(double x)
{
    const double k = (x * two_over_pi + round_shifter) - round_shifter;
    if (!(k < fast_quadrants && k > -fast_quadrants)) {
        return reduce_large(x, k);
    }
    // x - k * half_pi_1 is exact: the two are within a factor of two.
    const double t = x - k * half_pi_1;
    double h = 0;
    double e1 = 0;
    double e2 = 0;
    two_sum(t, -k * half_pi_2, h, e1);
    two_sum(h, -k * half_pi_3, h, e2);
    const double l = (e1 + e2) - k * half_pi_4;
    const double r = h + l;
    return {r, (h - r) + l, static_cast<std::int64_t>(k)};
}

// sin(r + r_lo) for |r| <= pi/4 + a hair, by its Taylor series to r^17 (the
// first term left out is below 2^-62 of the value).
inline double sin_kernel(double r, double r_lo)
{
    const double z = r * r;
    const double s =
        -1.0 / 6 +
        z * (1.0 / 120 + z * (-1.0 / 5040 +
                              z * (1.0 / 362880 + z * (-1.0 / 39916800 +
                                                       z * (1.0 / 6227020800 +
                                                            z * (-1.0 / 1307674368000 +
                                                                 z * (1.0 / 355687428096000)))))));
    return r + (r * z * s + r_lo * (1 - 0.5 * z));
}

// cos(r + r_lo) for |r| <= pi/4 + a hair, by its Taylor series to r^16;
// 1 - r^2/2 is kept to its last bit, as it carries the value.
inline double cos_kernel(double r, double r_lo)
{
    const double z = r * r;
    const double c =
        1.0 / 24 +
        z * (-1.0 / 720 +
             z * (1.0 / 40320 +
                  z * (-1.0 / 3628800 + z * (1.0 / 479001600 + z * (-1.0 / 87178291200 +
                                                                    z * (1.0 / 20922789888000))))));
    const double half_z = 0.5 * z;
    const double w = 1 - half_z;
    return w + (((1 - w) - half_z) + (z * z * c - r * r_lo));
}

}  // namespace detail

// The sine of x radians, within 1 ulp for |x| < 2^50 (NaN beyond, and for
// infinities and NaN).  Quadrants are counted exactly up to 2^29 * pi/2
// (8.4e8 rad, past the 5.4e8 of a 24 kHz tone an hour from its start);
// beyond that a slower reduction takes over.
inline double sin(double x)
{
    if (std::fabs(x) < detail::tiny_rad) {
        return x;
    }
    const detail::Reduced a = detail::reduce(x);
    switch (a.quadrant & 3) {
    case 0:
        return detail::sin_kernel(a.r, a.r_lo);
    case 1:
        return detail::cos_kernel(a.r, a.r_lo);
    case 2:
        return -detail::sin_kernel(a.r, a.r_lo);
    default:
        return -detail::cos_kernel(a.r, a.r_lo);
    }
}

// The cosine of x radians, within 1 ulp on the same arguments as sin.
inline double cos(double x)
{
    if (std::fabs(x) < detail::tiny_rad) {
        return 1;
    }
    const detail::Reduced a = detail::reduce(x);
    switch (a.quadrant & 3) {
    case 0:
        return detail::cos_kernel(a.r, a.r_lo);
    case 1:
        return -detail::sin_kernel(a.r, a.r_lo);
    case 2:
        return -detail::cos_kernel(a.r, a.r_lo);
    default:
        return detail::sin_kernel(a.r, a.r_lo);
    }
}

// The natural logarithm of x, within 1 ulp; -inf at 0, NaN below.
double log(double x);

// The decimal logarithm of x, within 1 ulp; -inf at 0, NaN below.
double log10(double x);

// e^x, within 1 ulp; overflows to inf past 709.78, 0 below -745.13.
double exp(double x);

// 10^x, within 1 ulp; what a level in dB becomes as a ratio.
double exp10(double x);

// x^n for a whole n >= 0 by repeated multiplication: exact for the small
// integers and half-integers the fits raise to their powers.
double power(double x, int n);

// The angle of the point (x, y) in radians, in [-pi, pi], within 1 ulp;
// C's conventions at zeros and infinities.
double atan2(double y, double x);

// sqrt(x^2 + y^2) without overflow or underflow on the way, within 1 ulp.
double hypot(double x, double y);

}  // namespace toneladder::portable
