/*
 * Computes a CRC-32 a byte at a time, from a table of 256 remainders built at compile time.
 */
#include "web/crc32.h"

#include <array>

namespace toneladder::web {

namespace {

constexpr std::uint32_t reflected_polynomial = 0xEDB88320U;
constexpr std::uint32_t all_ones = 0xFFFFFFFFU;
constexpr int bits_per_byte = 8;
constexpr std::size_t byte_values = 256;
constexpr std::uint32_t low_byte = 0xFFU;

// The remainder of each byte value, so that a byte costs one lookup.
constexpr std::array<std::uint32_t, byte_values> make_table()
{
    std::array<std::uint32_t, byte_values> remainders{};
    for (std::uint32_t i = 0; i < byte_values; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < bits_per_byte; ++k) {
            // The lowest bit is the one shifted out; when set, the polynomial is folded in. From
            // 128, seven shifts give 1 and the eighth gives the polynomial itself.
            c = (c & 1U) != 0 ? reflected_polynomial ^ (c >> 1U) : c >> 1U;
        }
        remainders[i] = c;
    }
    return remainders;
}

constexpr std::array<std::uint32_t, byte_values> table = make_table();

}  // namespace

std::uint32_t crc32(const unsigned char* bytes, std::size_t n) noexcept
{
    std::uint32_t c = all_ones;
    for (std::size_t i = 0; i < n; ++i) {
        c = table[(c ^ bytes[i]) & low_byte] ^ (c >> bits_per_byte);
    }
    // With no bytes the two inversions cancel and the result is 0.
    return c ^ all_ones;
}

}  // namespace toneladder::web
