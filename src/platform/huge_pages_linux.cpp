#include <sys/mman.h>

#include "platform/huge_pages.h"

namespace toneladder::platform {

void prefer_huge_pages(void* p, std::size_t bytes) noexcept
{
    // A refusal leaves ordinary pages, which serve as well, only slower.
    static_cast<void>(madvise(p, bytes, MADV_HUGEPAGE));
}

}  // namespace toneladder::platform
