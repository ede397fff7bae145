// The CRC-32 a page shows of the ladder it offers, as zlib and PNG define it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace toneladder::web {

// CRC-32 (reflected polynomial 0xEDB88320, initial and final all ones) of
// `n` bytes.
std::uint32_t crc32(const unsigned char* bytes, std::size_t n) noexcept;

}  // namespace toneladder::web
