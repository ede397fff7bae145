#include "measure/channels.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "measure/analysis/analyse.h"

namespace toneladder::measure {

namespace {

// The reference's sines are shared out among a few threads: more buy
// little for 40 fits and cost each its stack's address space.
constexpr unsigned max_reference_workers = 4;

// Workers, at most one per core and `max_workers`, take the next job as
// they finish one.  The caller's thread is one of them, so that where no
// thread can be had it still runs them all.
void run_on_workers(std::size_t n, const std::function<void(std::size_t)>& job,
                    unsigned max_workers)
{
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < n; i = next++)
            job(i);
    };
    const std::size_t workers =
        std::min<std::size_t>(n, std::clamp(std::thread::hardware_concurrency(), 1U, max_workers));
    std::vector<std::future<void>> running;
    for (std::size_t w = 1; w < workers; ++w) {
        try {
            running.push_back(std::async(std::launch::async, work));
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::future<void>& r : running)
        r.get();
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

std::vector<ChannelReport> analyse_channels(const Audio& audio, int only_channel, std::int64_t take)
{
    std::vector<std::size_t> wanted;
    for (std::size_t c = 0; c < audio.channels.size(); ++c) {
        if (only_channel == 0 || c + 1 == static_cast<std::size_t>(only_channel))
            wanted.push_back(c);
    }
    const Reference reference =
        make_reference(audio.format.sample_rate_hz,
                       [](std::size_t n, const std::function<void(std::size_t)>& job) {
                           run_on_workers(n, job, max_reference_workers);
                       });
    std::vector<ChannelReport> reports(wanted.size());
    run_on_workers(
        wanted.size(),
        [&](std::size_t i) {
            reports[i] = analyse_channel(audio.channels[wanted[i]], audio.format, reference, take);
            reports[i].channel = static_cast<int>(wanted[i]) + 1;
            if (!audio.clipped_samples.empty())
                in_whole_file(reports[i], audio, wanted[i]);
        },
        std::numeric_limits<unsigned>::max());
    return reports;
}

}  // namespace toneladder::measure
