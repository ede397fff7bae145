// The tone ladder: 40 rising sine tones of 0.2 s, with 0.2 s of silence
// after every fourth, so that each group of four and its silence is 1 s.
#pragma once

#include <cstdint>

#include "wav.h"

namespace toneladder {

constexpr std::int32_t block_samples = samples_per_sec / 5;  // 0.2 s
constexpr std::int16_t tone_count = 40;
constexpr std::int16_t tones_per_group = 4;
constexpr std::int32_t sample_count = (tone_count + tone_count / tones_per_group) * block_samples;
static_assert(samples_per_sec % 5 == 0 && tone_count % tones_per_group == 0);
static_assert(sample_count * block_align == data_bytes,
              "the header declares exactly the samples the ladder makes");

constexpr std::int16_t frequency(std::int16_t t)
{
    return static_cast<std::int16_t>(1000 + 250 * t);
}
static_assert(2 * frequency(tone_count) < samples_per_sec, "every tone is below Nyquist");

// Sample `count` of tone `t`, for t in 1..40 and count in 0..block_samples-1.
std::int16_t sample(std::int16_t t, std::int32_t count) noexcept;

// Appends the whole ladder, tones and silences, to `fo`.
void tone_pass(Output& fo) noexcept;

}  // namespace toneladder
