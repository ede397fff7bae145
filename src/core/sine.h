// The sine the tone pass takes its samples from: the C library's own, in its
// vector form where the library has one.  The build picks one file per
// kind of library: sine_libmvec.cpp (glibc on x86-64) or sine_std.cpp.
#pragma once

#include <cstddef>

namespace toneladder {

constexpr double pi = 3.14159265358979323846;

// The most arguments one call to `sines` takes: four vectors of the widest
// sine in use, enough that a call costs little beside the sines it makes.
constexpr std::size_t sine_group = 32;

// Sets y[i] = sin(x[i]) for i < n, n at most sine_group.  Each value is
// within 4 ulp of the true sine, far inside the 4e-10 that would move a
// sample: no product sin(x) * 32767 of the ladder lies within 1.3e-5 of a
// whole number.
void sines(const double* x, double* y, std::size_t n) noexcept;

}  // namespace toneladder
