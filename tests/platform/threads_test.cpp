// Threads that start at once: what they run, on which cores, and that
// what waits for them waits.
#include "platform/threads.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using namespace toneladder::platform;

// Sent away from the caller's core to start, a thread must not stay barred
// from it: once running it may use every core the process may.
TEST(StartThread, RunsItsBodyFreeToUseEveryCore)
{
    cpu_set_t process;
    ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
    cpu_set_t seen;
    CPU_ZERO(&seen);
    bool ran = false;
    std::thread t = start_thread([&] {
        ran = true;
        static_cast<void>(sched_getaffinity(0, sizeof seen, &seen));
    });
    t.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(CPU_EQUAL(&seen, &process))
        << CPU_COUNT(&seen) << " of " << CPU_COUNT(&process) << " cores";
}

// As std::async's future: the result or what was thrown, and a destructor
// that waits, so that nothing the body reads goes first.
TEST(StartThread, AsyncGivesTheResultAndWaitsAsItGoes)
{
    Async<int> answer([] { return 42; });
    EXPECT_EQ(answer.get(), 42);
    Async<int> thrown([] { return std::stoi("no number"); });
    EXPECT_THROW(thrown.get(), std::invalid_argument);

    std::atomic<bool> done{false};
    {
        Async<void> slow([&done] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            done = true;
        });
        EXPECT_TRUE(slow.valid());
    }
    EXPECT_TRUE(done);
    Async<void> replaced([&done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        done = false;
    });
    replaced = Async<void>([] {});
    EXPECT_FALSE(done);
}
