#include "measure/channels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "measure/analysis/analyse.h"
#include "platform/threads.h"

namespace toneladder::measure {

namespace {

// The reference's sines are shared out among a few threads: more buy
// little for 40 fits and cost each its stack's address space.
constexpr unsigned max_reference_workers = 4;

// Workers, at most one per core and `max_workers`, take the next job as
// they finish one.  The caller's thread is one of them, so that where no
// thread can be had it still runs them all; and it waits only for the
// jobs, not for a thread the system has yet to run: one that starts once
// every job is taken finds none and ends on its own.
void run_on_workers(std::size_t n, const std::function<void(std::size_t)>& job,
                    unsigned max_workers)
{
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex lock;
        std::condition_variable finished;
        std::size_t done = 0;
        std::exception_ptr thrown;
    };
    const auto shared = std::make_shared<Shared>();
    // A worker reads `job` only after taking an index below n, which it
    // can only do while the caller waits for that job.
    const auto work = [shared, n, &job] {
        for (std::size_t i = shared->next++; i < n; i = shared->next++) {
            std::exception_ptr thrown;
            try {
                job(i);
            } catch (...) {
                thrown = std::current_exception();
            }
            const std::lock_guard<std::mutex> hold(shared->lock);
            if (thrown && !shared->thrown)
                shared->thrown = thrown;
            if (++shared->done == n)
                shared->finished.notify_all();
        }
    };
    const std::size_t workers =
        std::min<std::size_t>(n, std::clamp(std::thread::hardware_concurrency(), 1U, max_workers));
    // A thread the system cannot give (std::system_error) or whose state
    // cannot be allocated (std::bad_alloc) is one worker fewer: nothing
    // may leave here while a worker can still be running a job.
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            platform::start_thread(work).detach();
        } catch (...) {
            break;
        }
    }
    work();
    std::unique_lock<std::mutex> hold(shared->lock);
    shared->finished.wait(hold, [&] { return shared->done == n; });
    if (shared->thrown)
        std::rethrow_exception(shared->thrown);
}

// Whether a fit has ended in an exception.
bool failed(const std::shared_future<Reference>& fit)
{
    if (fit.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return false;
    try {
        fit.get();
        return false;
    } catch (...) {
        return true;
    }
}

// The reference at a rate, fitted once a process on a thread of its own:
// a batch of files at one rate fits it once, and a file's channels are
// located while it is fitted.  Where no thread can be had, or only one may
// be used, the first channel to ask fits it.  Throws std::bad_alloc where
// not even that can be arranged.
std::shared_future<Reference> reference_at(double rate_hz, unsigned max_threads)
{
    static std::mutex lock;
    static std::map<double, std::shared_future<Reference>> fitted;
    const std::lock_guard<std::mutex> hold(lock);
    const auto found = fitted.find(rate_hz);
    if (found != fitted.end()) {
        if (!failed(found->second))
            return found->second;
        // A fit that ran out of memory is tried again for the next file.
        fitted.erase(found);
    }
    const auto fit = [rate_hz, max_threads] {
        return make_reference(
            rate_hz, [max_threads](std::size_t n, const std::function<void(std::size_t)>& job) {
                run_on_workers(n, job, std::min(max_reference_workers, max_threads));
            });
    };
    // On one thread (the page has no others: there a thread never starts,
    // and waiting for it never ends) the first channel to ask fits it.
    std::shared_future<Reference> reference;
    if (max_threads > 1) {
        try {
            // Left to end on its own, as the workers above: it reads only
            // its own state and the ladder's constants, nothing that a
            // return from main destroys.
            const auto promised = std::make_shared<std::promise<Reference>>();
            reference = promised->get_future().share();
            platform::start_thread([promised, fit] {
                try {
                    promised->set_value(fit());
                } catch (...) {
                    promised->set_exception(std::current_exception());
                }
            }).detach();
        } catch (const std::exception&) {
            // No thread, or no memory to start one: fitted where it is asked.
            reference = {};
        }
    }
    if (!reference.valid())
        reference = std::async(std::launch::deferred, fit).share();
    try {
        fitted.emplace(rate_hz, reference);
    } catch (const std::bad_alloc&) {
        // Not kept: the next file fits its own.
    }
    return reference;
}

// A report on the stretch of a long file that holds its ladder, in the
// file's own time, with what it counts over the whole file.
void in_whole_file(ChannelReport& report, const Audio& audio, std::size_t c)
{
    report.clipped_samples = audio.clipped_samples[c];
    report.nonfinite_samples = audio.nonfinite_samples[c];
    if (!report.found)
        return;
    const double rate = audio.format.sample_rate_hz;
    const auto offset = static_cast<double>(audio.first_frame);
    report.start_samples += offset;
    report.start_s = report.start_samples / rate;
    for (Dropout& d : report.dropouts)
        d.time_s = (d.time_s * rate + offset) / rate;
}

}  // namespace

void run_in_order(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job,
                  const std::function<bool(std::size_t)>& emit)
{
    std::mutex lock;
    std::condition_variable finished;
    std::vector<bool> done;
    std::vector<std::exception_ptr> thrown;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto run = [&](std::size_t i) {
        try {
            job(i);
        } catch (...) {
            thrown[i] = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> hold(lock);
            done[i] = true;
        }
        finished.notify_all();
    };
    const auto work = [&] {
        for (std::size_t i = next++; i < n && !stop; i = next++)
            run(i);
    };
    // Whichever way the caller leaves, no worker outlives what it uses.
    struct Workers {
        std::atomic<bool>& stop;
        std::vector<std::thread> running;
        ~Workers()
        {
            stop = true;
            for (std::thread& t : running)
                t.join();
        }
    } workers{stop, {}};
    const std::size_t wanted = std::min<std::size_t>(threads, n);
    try {
        // Room for every worker before the first starts: a thread that
        // could not be kept would end the process as it went.
        done.resize(n);
        thrown.resize(n);
        workers.running.reserve(wanted);
        for (std::size_t w = 0; w < wanted; ++w)
            workers.running.push_back(platform::start_thread(work));
    } catch (...) {
        // No thread (std::system_error), or no memory for one or for the
        // workers' records: those started run the jobs, or the caller
        // alone.
    }
    if (workers.running.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            job(i);
            if (!emit(i))
                return;
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        {
            std::unique_lock<std::mutex> hold(lock);
            finished.wait(hold, [&] { return done[i]; });
        }
        if (thrown[i]) {
            std::rethrow_exception(thrown[i]);
        }
        if (!emit(i)) {
            return;
        }
    }
}

std::vector<ChannelReport> analyse_channels(const Audio& audio, int only_channel, std::int64_t take,
                                            unsigned max_threads)
{
    if (max_threads == 0) {
        max_threads = std::numeric_limits<unsigned>::max();
    }
    std::vector<std::size_t> wanted;
    for (std::size_t c = 0; c < audio.channels.size(); ++c) {
        if (only_channel == 0 || c + 1 == static_cast<std::size_t>(only_channel))
            wanted.push_back(c);
    }
    std::shared_future<Reference> reference;
    try {
        reference = reference_at(audio.format.sample_rate_hz, max_threads);
    } catch (const std::bad_alloc&) {
        throw ReferenceUnfitted();
    }
    const ReferenceSource fitted = [&reference]() -> const Reference& {
        try {
            return reference.get();
        } catch (const std::bad_alloc&) {
            throw ReferenceUnfitted();
        }
    };
    std::vector<ChannelReport> reports(wanted.size());
    // A channel's own work is shared out only where every channel can have
    // a thread beside its own.
    const bool beside = max_threads / std::max<std::size_t>(wanted.size(), 1) >= 2;
    const RunJobs shared_out = [beside](std::size_t n,
                                        const std::function<void(std::size_t)>& job) {
        run_on_workers(n, job, beside ? static_cast<unsigned>(n) : 1U);
    };
    run_on_workers(
        wanted.size(),
        [&](std::size_t i) {
            reports[i] =
                analyse_channel(audio.channels[wanted[i]], audio.format, fitted, take, shared_out);
            reports[i].channel = static_cast<int>(wanted[i]) + 1;
            if (!audio.clipped_samples.empty())
                in_whole_file(reports[i], audio, wanted[i]);
        },
        max_threads);
    return reports;
}

}  // namespace toneladder::measure
