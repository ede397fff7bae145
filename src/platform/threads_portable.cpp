#include "platform/threads.h"

namespace toneladder::platform {

// Elsewhere the system places new threads as it will.
std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace toneladder::platform
