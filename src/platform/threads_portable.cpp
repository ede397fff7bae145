#include "platform/threads.h"

namespace toneladder::platform {

// Elsewhere threads take what the system gives them.
void reserve_little_address_space() noexcept {}

// Elsewhere the system places new threads as it will.
std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace toneladder::platform
