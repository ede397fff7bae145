#include "platform/huge_pages.h"

namespace toneladder::platform {

// Elsewhere the buffers take the pages the system gives.
void prefer_huge_pages(void* /*p*/, std::size_t /*bytes*/) noexcept {}

}  // namespace toneladder::platform
