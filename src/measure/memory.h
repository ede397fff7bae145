// Memory for the decoded samples.  Most of a decode's cost is the first
// touch of its buffers, one page fault per 4 KiB; where the system can back
// them with huge pages, one fault serves 512 of those.
#pragma once

#include <cstddef>

namespace toneladder::measure {

// Huge pages are 2 MiB on x86-64 and on arm64 with 4 KiB pages; a buffer
// gets one more than it needs so that its huge pages cover all but its
// first, unaligned stretch.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Asks the system to back the huge pages inside [p, p + bytes) with huge
// pages once they are touched.  Only a hint: where the system has none, or
// declines, memory works as before.  One implementation per platform.
void prefer_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace toneladder::measure
