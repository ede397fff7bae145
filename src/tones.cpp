#include "tones.h"

#include <cmath>

namespace toneladder {

// The phase factor is 2*pi to eight digits, not to full precision, and full
// scale is 32767: both are part of the signal's identity, and the exact 2*pi
// would change 13805 samples.
constexpr double phase_factor = 6.2831853;
constexpr double amplitude = 32767.0;

std::int16_t sample(std::int16_t t, std::int32_t count) noexcept
{
    // Double precision throughout, in this order: a float quotient would
    // change over a hundred thousand samples.
    double x = ((frequency(t) / static_cast<double>(samples_per_sec)) * count) * phase_factor;
    // The conversion truncates toward zero; rounding would change the stream.
    return static_cast<std::int16_t>(std::sin(x) * amplitude);
}

void tone_pass(Output& fo) noexcept
{
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        for (std::int32_t count = 0; count < block_samples; ++count) {
            fo.put_sample(sample(t, count));
        }
        if (t % tones_per_group == 0) {
            for (std::int32_t count = 0; count < block_samples; ++count) {
                fo.put_sample(0);
            }
        }
    }
}

}  // namespace toneladder
