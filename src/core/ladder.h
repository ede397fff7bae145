// The tone ladder: 40 rising sine tones of 0.2 s, with 0.2 s of silence
// after every fourth, so that each group of four and its silence is 1 s.
// The generator writes it; the measuring command synthesises it as its
// reference.  Both walk `schedule` rather than restating the loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/sine.h"

namespace toneladder {

constexpr std::int32_t sample_rate_hz = 22050;
constexpr std::int32_t block_samples = sample_rate_hz / 5;  // 0.2 s, tones and silences alike
constexpr std::int16_t tone_count = 40;
constexpr std::int16_t tones_per_group = 4;
constexpr std::int16_t silence_count = tone_count / tones_per_group;
constexpr std::int32_t slot_count = tone_count + silence_count;
constexpr std::int32_t sample_count = slot_count * block_samples;  // 220500: ten seconds
static_assert(sample_rate_hz % 5 == 0 && tone_count % tones_per_group == 0);
static_assert(sample_count == 10 * sample_rate_hz);

constexpr std::int16_t frequency(std::int16_t t)
{
    return static_cast<std::int16_t>(1000 + 250 * t);
}
static_assert(2 * frequency(tone_count) < sample_rate_hz, "every tone is below Nyquist");

// Where tone t (1..40) starts, in the ladder's samples: after t-1 tones and
// the silences of the groups before its own.
constexpr std::int32_t tone_start(std::int16_t t)
{
    return block_samples * ((t - 1) + (t - 1) / tones_per_group);
}

// One block of the ladder, block_samples long: a tone, or the silence that
// follows tone `after_tone`.
struct Slot {
    std::int16_t tone;        // 1..40, or 0 for a silence
    std::int16_t after_tone;  // for a silence, the tone it follows; else 0
    std::int32_t first_sample;
    std::int16_t frequency_hz;  // 0 for a silence
    constexpr bool is_silence() const { return tone == 0; }
};

constexpr std::array<Slot, slot_count> make_schedule()
{
    std::array<Slot, slot_count> slots{};
    std::int32_t i = 0;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        slots[i++] = Slot{t, 0, tone_start(t), frequency(t)};
        if (t % tones_per_group == 0) {
            slots[i++] = Slot{0, t, tone_start(t) + block_samples, 0};
        }
    }
    return slots;
}

// The ladder front to back: 50 slots, each starting where the last ended.
constexpr std::array<Slot, slot_count> schedule = make_schedule();
static_assert(schedule[slot_count - 1].first_sample + block_samples == sample_count);
static_assert(schedule[slot_count - 1].after_tone == tone_count, "the ladder ends in silence");

// Tones are counted from 1 (`tone`, `t`: 1..40) as the ladder names them and
// indexed from 0 (`k`, `index`: 0..39) where they sit in an array.  The slot
// of the tone at index k: after k tones and the silences of the groups
// before its own.
constexpr const Slot& tone_slot(std::size_t k) { return schedule[k + k / tones_per_group]; }
static_assert(tone_slot(tone_count - 1).tone == tone_count);

// The phase factor is 2*pi to eight digits, not to full precision, and full
// scale is 32767: both are part of the signal's identity, and the exact 2*pi
// would change 13805 samples.
constexpr double phase_factor = 6.2831853;
constexpr double amplitude_codes = 32767.0;

// The sine's argument for sample `count` of tone `t`, in radians.  Double
// precision throughout, in this order: a float quotient would change over a
// hundred thousand samples.
constexpr double sine_argument_rad(std::int16_t t, std::int32_t count) noexcept
{
    return ((frequency(t) / static_cast<double>(sample_rate_hz)) * count) * phase_factor;
}

// The sample a sine value in [-1, 1] becomes.  The conversion truncates
// toward zero; rounding would change the stream.
constexpr std::int16_t to_sample(double sine) noexcept
{
    return static_cast<std::int16_t>(sine * amplitude_codes);
}

// Sample `count` of tone `t`, for t in 1..40 and count in 0..block_samples-1.
std::int16_t sample(std::int16_t t, std::int32_t count) noexcept;

// Samples first .. first+n-1 of tone t into `out`, n at most sine_group: the
// same samples, their sines computed together by the vector sine.  Inlined
// with n fixed, its loops become vector code.
inline void tone_samples(std::int16_t t, std::int32_t first, std::size_t n,
                         std::int16_t* out) noexcept
{
    // Only the first n lanes are used; zeroed, since the compiler cannot see
    // that the sine reads no more of them.
    std::array<double, sine_group> x{};
    std::array<double, sine_group> y;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = sine_argument_rad(t, first + static_cast<std::int32_t>(i));
    }
    sines(x.data(), y.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = to_sample(y[i]);
    }
}

// Ladder samples first .. last-1 (0 <= first <= last <= sample_count) into
// `out`: in the tones the generator's samples, computed as it computes
// them, a group of sines at a time; 0 in the silences.
void ladder_samples(std::int32_t first, std::int32_t last, std::int16_t* out) noexcept;

}  // namespace toneladder
