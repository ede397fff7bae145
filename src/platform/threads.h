// Threads that start when they are made.  A scheduler may queue a new thread
// on the core of the one that made it, behind it, until that one blocks or
// the cores' loads are next balanced: seen on virtual machines with idle
// cores, 1 to 3.5 ms later, which is about all of the work a measuring run
// shares out.  Told at once to go elsewhere, it starts in 0.1 ms.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

namespace toneladder::platform {

// Where the address space is limited (RLIMIT_AS, `ulimit -v`), what a
// thread reserves is what runs out first, long before the memory it uses:
// each thread's stack reserves 8 MiB, and each thread's own malloc arena 64
// MiB, of which the workers touch a few hundred KiB.  Threads made after
// this get stacks of `thread_stack_bytes` (or the system's default, where
// that is less), and where the address space is limited they share one
// arena.  Called once, before the first thread; one implementation per
// platform.
void reserve_little_address_space() noexcept;

// A worker's deepest stack, decoding any format or drawing a picture, fits
// in 128 KiB (every test passes with `ulimit -s 128`): 1 MiB leaves it eight
// times that.
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;

// A thread running `body`, sent at once to another core than the caller's
// where the system lets a thread be placed, and free to run on any of the
// process's cores once it has started.  Throws as std::thread's constructor
// does.  One implementation per platform.
std::thread start_thread(std::function<void()> body);

// f() on a thread start_thread makes, as std::async(std::launch::async, f)
// runs it: where no thread can be had the constructor throws
// std::system_error (std::bad_alloc where even its state cannot be
// allocated: callers that go on without it catch std::exception), and the
// destructor waits for the thread, so that
// nothing f uses goes before it is done.
template <typename T>
class Async {
public:
    Async() = default;
    template <typename F>
    explicit Async(F f)
    {
        auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
        result_ = task->get_future();
        thread_ = start_thread([task] { (*task)(); });
    }
    Async(Async&& other) noexcept = default;
    Async& operator=(Async&& other) noexcept
    {
        join();
        result_ = std::move(other.result_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    ~Async() { join(); }

    bool valid() const noexcept { return result_.valid(); }
    void wait() const { result_.wait(); }
    T get()
    {
        join();
        return result_.get();
    }

private:
    void join() noexcept
    {
        if (thread_.joinable())
            thread_.join();
    }

    std::future<T> result_;
    std::thread thread_;
};

}  // namespace toneladder::platform
