#include "measure/analysis/dropouts.h"

#include <algorithm>
#include <cmath>

#include "measure/analysis/decibels.h"

namespace toneladder::measure {

namespace {

// A collapse shorter than four blocks (6 ms) is a codec's transient (an MP3
// frame's pre-echo dips a tone for 4.5 ms), not samples gone missing.
constexpr int dropout_min_blocks = 4;

}  // namespace

void find_dropouts(SampleView x, double rate_hz, double first, double last, const SineFit& fit,
                   const Span& window, std::int16_t tone, std::vector<Dropout>& out)
{
    // Near Nyquist the samples of a steady tone beat at twice its distance
    // from Nyquist: a block must span two of those beats to see its level.
    const double from_nyquist_hz = rate_hz / 2 - fit.omega_rad * rate_hz / (2 * pi);
    const double block_s = std::max(dropout_block_s, 1 / from_nyquist_hz);
    const std::int64_t block = std::max<std::int64_t>(1, std::llround(block_s * rate_hz));
    const auto n = static_cast<std::int64_t>(x.size());
    const double centre =
        static_cast<double>(window.first) + (static_cast<double>(window.count) - 1) / 2;
    const double level = dropout_level_fraction * fit.amplitude;
    const double departure = (1 - dropout_level_fraction) * fit.amplitude / sqrt2;
    int run = 0;  // broken blocks in a row
    std::int64_t onset = 0;
    for (auto b = static_cast<std::int64_t>(std::ceil(first)); b + block <= std::llround(last);
         b += block) {
        // Beyond the file's ends nothing was recorded to collapse.
        bool broken = false;
        if (b >= 0 && b + block <= n) {
            const double energy = sum_of_squares(x, b, b + block);
            broken = std::sqrt(2 * energy / static_cast<double>(block)) < level;
            if (broken) {
                double miss = 0;
                for (std::int64_t i = b; i < b + block; ++i) {
                    const double u = static_cast<double>(i) - centre;
                    const double model =
                        fit.amplitude * std::sin(fit.omega_rad * u + fit.phase_rad) + fit.dc;
                    const double d = x[static_cast<std::size_t>(i)] - model;
                    miss += d * d;
                }
                broken = std::sqrt(miss / static_cast<double>(block)) > departure;
            }
        }
        if (broken && run == 0)
            onset = b;
        run = broken ? run + 1 : 0;
        if (run == dropout_min_blocks)
            out.push_back({static_cast<double>(onset) / rate_hz, tone});
    }
}

}  // namespace toneladder::measure
