// Huge pages for the decoded samples: where the system can back a buffer
// with them, one page fault serves 512 of the ordinary 4 KiB ones.
#pragma once

#include <cstddef>

namespace toneladder::platform {

// Huge pages are 2 MiB on x86-64 and on arm64 with 4 KiB pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Asks the system to back [p, p + bytes), whole huge pages from a huge
// page's start, with huge pages once they are touched.  Only a hint: where
// the system has none, or declines, memory works as before.  One
// implementation per platform.
void prefer_huge_pages(void* p, std::size_t bytes) noexcept;

}  // namespace toneladder::platform
