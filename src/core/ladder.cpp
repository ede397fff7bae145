#include "core/ladder.h"

#include <cmath>

namespace toneladder {

std::int16_t sample(std::int16_t t, std::int32_t count) noexcept
{
    return to_sample(std::sin(sine_argument_rad(t, count)));
}

}  // namespace toneladder
