// Outside the model: the stimulus resampled for an output device.
#include "measure/analysis/resample.h"

#include <algorithm>
#include <cmath>

#include "core/portable_math.h"
#include "core/sine.h"

namespace toneladder::measure {

namespace {

// The window's shape: about 90 dB of stopband, at the cost of a wider
// transition below the cutoff.
constexpr double kaiser_beta = 9.0;
// With that window over 2 * resample_half_taps taps the transition is about
// 4.5 % of the Nyquist frequency wide: centred this far below it, the
// stopband begins at Nyquist, so no image folds back.
constexpr double cutoff_fraction = 0.977;
constexpr double int16_min = -32768.0;
constexpr double int16_max = 32767.0;
constexpr double kernel_steps = 512;  // table entries per input sample

// The modified Bessel function of the first kind, order 0, by its series,
// which converges fast for the window's arguments.
double bessel_i0(double x)
{
    constexpr double tiny = 1e-12;
    double sum = 1;
    double term = 1;
    for (int k = 1; term > tiny * sum; ++k) {
        double half_x_over_k = x / (2.0 * k);
        term *= half_x_over_k * half_x_over_k;
        sum += term;
    }
    return sum;
}

}  // namespace

std::vector<std::int16_t> resample(const std::vector<std::int16_t>& in, std::int32_t in_rate_hz,
                                   std::int32_t out_rate_hz)
{
    if (in_rate_hz == out_rate_hz) {
        return in;
    }
    const double step = static_cast<double>(in_rate_hz) / out_rate_hz;  // input samples per output
    // The cutoff as a fraction of the input's Nyquist frequency.
    const double scale = cutoff_fraction * std::min(1.0, 1.0 / step);
    const double half_width = resample_half_taps / std::min(1.0, 1.0 / step);  // in input samples

    // The kernel, tabulated finely and interpolated: computing the window
    // at every tap would cost a Bessel series each.
    const auto table_size = static_cast<std::size_t>(std::ceil(half_width * kernel_steps)) + 2;
    std::vector<double> kernel(table_size);
    const double window_norm = bessel_i0(kaiser_beta);
    for (std::size_t k = 0; k < table_size; ++k) {
        const double x = static_cast<double>(k) / kernel_steps;
        const double r = std::min(1.0, x / half_width);
        const double window = bessel_i0(kaiser_beta * std::sqrt(1 - r * r)) / window_norm;
        const double arg = pi * scale * x;
        kernel[k] = scale * (k == 0 ? 1.0 : portable::sin(arg) / arg) * window;
    }
    auto weight = [&](double x) {
        const double at = std::abs(x) * kernel_steps;
        const auto k = static_cast<std::size_t>(at);
        const double frac = at - static_cast<double>(k);
        return kernel[k] + frac * (kernel[k + 1] - kernel[k]);
    };

    const auto out_count = static_cast<std::size_t>(
        std::llround(static_cast<double>(in.size()) * out_rate_hz / in_rate_hz));
    const auto last = static_cast<std::int64_t>(in.size()) - 1;
    std::vector<std::int16_t> out(out_count);
    for (std::size_t i = 0; i < out_count; ++i) {
        const double t = static_cast<double>(i) * step;  // in input samples
        const auto first =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(t - half_width)));
        const auto end =
            std::min<std::int64_t>(last, static_cast<std::int64_t>(std::floor(t + half_width)));
        double sum = 0;
        for (std::int64_t n = first; n <= end; ++n) {
            sum += in[static_cast<std::size_t>(n)] * weight(t - static_cast<double>(n));
        }
        out[i] = static_cast<std::int16_t>(std::clamp(std::round(sum), int16_min, int16_max));
    }
    return out;
}

}  // namespace toneladder::measure
