// The rotation the projections onto a sinusoid turn: cos and sin of
// omega u at consecutive samples, without a library call per sample.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "core/portable_math.h"

namespace toneladder::measure {

// Sample k goes to lane k % phasor_lanes: each lane turns its own rotation,
// since one chain of dependent multiplications would leave the processor
// waiting on every step.
constexpr std::size_t phasor_lanes = 4;
using Lanes = std::array<double, phasor_lanes>;

// cos_u[l], sin_u[l] = cos, sin of omega_rad * (u0 + first + l) after anchor(u0,
// first); each turn() moves every lane on by phasor_lanes samples.  The
// rotation drifts by about 1e-16 a step: callers anchor it again on sin
// and cos as often as their accuracy asks.
class LanePhasor {
public:
    explicit LanePhasor(double omega_rad)
        : omega_rad_(omega_rad), cos_step_(portable::cos(omega_rad * phasor_lanes)),
          sin_step_(portable::sin(omega_rad * phasor_lanes))
    {
    }

    void anchor(double u0, std::size_t first)
    {
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            const double u = u0 + static_cast<double>(first + l);
            cos_u[l] = portable::cos(omega_rad_ * u);
            sin_u[l] = portable::sin(omega_rad_ * u);
        }
    }

    void turn()
    {
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            const double cos_next = cos_u[l] * cos_step_ - sin_u[l] * sin_step_;
            sin_u[l] = sin_u[l] * cos_step_ + cos_u[l] * sin_step_;
            cos_u[l] = cos_next;
        }
    }

    Lanes cos_u{};
    Lanes sin_u{};

private:
    double omega_rad_;
    double cos_step_;
    double sin_step_;
};

// The projection of `n` samples from `v` onto e^{+i omega u} (u from 0 at
// v[0]), and their energy (the sum of their squares): the lanes summed in
// pairs, in the same order everywhere, so that every caller gets the same
// bits for the same samples.
struct Projection {
    double re = 0;
    double im = 0;
    double energy = 0;
};

inline Projection project(const float* v, std::size_t n, double omega_rad)
{
    LanePhasor phasor(omega_rad);
    phasor.anchor(0, 0);
    Lanes re{};
    Lanes im{};
    Lanes energy{};
    const std::size_t whole = n - n % phasor_lanes;
    for (std::size_t i = 0; i < whole; i += phasor_lanes) {
        for (std::size_t l = 0; l < phasor_lanes; ++l) {
            const double s = v[i + l];
            re[l] += s * phasor.cos_u[l];
            im[l] += s * phasor.sin_u[l];
            energy[l] += s * s;
        }
        phasor.turn();
    }
    for (std::size_t i = whole; i < n; ++i) {
        const double s = v[i];
        const std::size_t l = i - whole;
        re[l] += s * phasor.cos_u[l];
        im[l] += s * phasor.sin_u[l];
        energy[l] += s * s;
    }
    return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3]),
            (energy[0] + energy[1]) + (energy[2] + energy[3])};
}

}  // namespace toneladder::measure
