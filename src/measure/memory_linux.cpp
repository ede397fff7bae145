#include <sys/mman.h>

#include <cstdint>

#include "memory.h"

namespace toneladder::measure {

void prefer_huge_pages(void* p, std::size_t bytes) noexcept
{
    const auto misalignment = reinterpret_cast<std::uintptr_t>(p) % huge_page_bytes;
    const std::size_t skip = misalignment == 0 ? 0 : huge_page_bytes - misalignment;
    if (bytes <= skip) {
        return;
    }
    const std::size_t whole = (bytes - skip) / huge_page_bytes * huge_page_bytes;
    if (whole > 0) {
        // A refusal leaves ordinary pages, which serve as well, only slower.
        static_cast<void>(madvise(static_cast<char*>(p) + skip, whole, MADV_HUGEPAGE));
    }
}

}  // namespace toneladder::measure
