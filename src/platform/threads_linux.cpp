#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

#include "platform/threads.h"

namespace toneladder::platform {

void reserve_little_address_space() noexcept
{
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        std::size_t stack_bytes = 0;
        if (pthread_attr_getstacksize(&attr, &stack_bytes) == 0 &&
            pthread_attr_setstacksize(&attr, std::min(stack_bytes, thread_stack_bytes)) == 0) {
            static_cast<void>(pthread_setattr_default_np(&attr));
        }
        static_cast<void>(pthread_attr_destroy(&attr));
    }
    // Without a limit an arena's reservation costs nothing, and an arena
    // for each thread spares them waiting on each other's allocations.
    rlimit address_space{};
    if (getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY) {
        static_cast<void>(mallopt(M_ARENA_MAX, 1));
    }
}

std::thread start_thread(std::function<void()> body)
{
    cpu_set_t cores;
    const int here = sched_getcpu();
    // More cores than a cpu_set_t holds, or a core unknown: as it comes.
    if (here < 0 || here >= CPU_SETSIZE || sched_getaffinity(0, sizeof cores, &cores) != 0)
        return std::thread(std::move(body));
    cpu_set_t elsewhere = cores;
    CPU_CLR(here, &elsewhere);
    if (CPU_COUNT(&elsewhere) == 0)
        return std::thread(std::move(body));
    const auto sent = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), sent, cores] {
        // Freed only once it has been sent, which would otherwise undo it.
        while (!sent->load(std::memory_order_acquire))
            std::this_thread::yield();
        static_cast<void>(sched_setaffinity(0, sizeof cores, &cores));
        body();
    });
    // A refusal leaves it where the system put it, which serves, only later.
    static_cast<void>(pthread_setaffinity_np(thread.native_handle(), sizeof elsewhere, &elsewhere));
    sent->store(true, std::memory_order_release);
    return thread;
}

}  // namespace toneladder::platform
