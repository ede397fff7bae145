#include "generator/tone_pass.h"

#include <array>

#include "core/ladder.h"
#include "core/wav_header.h"

namespace toneladder {

namespace {

constexpr std::size_t sample_bytes = 2;

// One group's samples as they go into the file.  Handing the stream a group
// at a time keeps its buffer's bookkeeping out of the per-sample work.
using GroupBytes = std::array<unsigned char, sample_bytes * sine_group>;

// Samples count .. count+n-1 of tone t, n at most sine_group.  Inlined with
// n fixed at sine_group, its loops become vector code.
inline void put_group(Output& fo, std::int16_t t, std::int32_t count, std::size_t n) noexcept
{
    // Samples first, then their bytes: in two loops each becomes vector code.
    std::array<std::int16_t, sine_group> s;
    tone_samples(t, count, n, s.data());
    GroupBytes bytes;
    for (std::size_t i = 0; i < n; ++i) {
        store_le(&bytes[sample_bytes * i], static_cast<std::uint16_t>(s[i]), sample_bytes);
    }
    fo.put(bytes.data(), sample_bytes * n);
}

void put_tone(Output& fo, std::int16_t t) noexcept
{
    constexpr auto group = static_cast<std::int32_t>(sine_group);
    std::int32_t count = 0;
    for (; count + group <= block_samples; count += group) {
        put_group(fo, t, count, sine_group);
    }
    put_group(fo, t, count, static_cast<std::size_t>(block_samples - count));
}

void put_silence(Output& fo) noexcept
{
    static constexpr std::array<unsigned char, sample_bytes * block_samples> silence{};
    fo.put(silence.data(), silence.size());
}

}  // namespace

void tone_pass(Output& fo) noexcept
{
    for (const Slot& slot : schedule) {
        if (slot.is_silence()) {
            put_silence(fo);
        } else {
            put_tone(fo, slot.tone);
        }
    }
}

}  // namespace toneladder
