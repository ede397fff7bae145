/*
 * Computes ladder samples singly, or as a stretch walked slot by slot, with sines made in groups.
 */
#include "core/ladder.h"

#include <algorithm>
#include <cmath>

namespace toneladder {

std::int16_t sample(std::int16_t t, std::int32_t count) noexcept
{
    return to_sample(std::sin(sine_argument_rad(t, count)));
}

void ladder_samples(std::int32_t first, std::int32_t last, std::int16_t* out) noexcept
{
    constexpr auto group = static_cast<std::int32_t>(sine_group);
    for (std::int32_t at = first; at < last;) {
        const Slot& slot = schedule[static_cast<std::size_t>(at / block_samples)];
        const std::int32_t end = std::min(last, slot.first_sample + block_samples);
        for (; at < end; at += group) {
            const std::int32_t n = std::min(group, end - at);
            std::int16_t* to = out + (at - first);
            if (slot.is_silence())
                std::fill(to, to + n, std::int16_t{0});
            else
                tone_samples(slot.tone, at - slot.first_sample, static_cast<std::size_t>(n), to);
        }
        // The inner loop can overshoot: a full slot is 137 groups of 32 plus 26 samples, so at
        // reaches 4416 and must return to 4410, or the next slot would lose its first 6.
        at = end;
    }
}

}  // namespace toneladder
