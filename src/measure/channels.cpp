#include "measure/channels.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>

#include "measure/analysis/analyse.h"

namespace toneladder::measure {

std::vector<ChannelReport> analyse_channels(const Audio& audio, int only_channel)
{
    std::vector<std::size_t> wanted;
    for (std::size_t c = 0; c < audio.channels.size(); ++c) {
        if (only_channel == 0 || c + 1 == static_cast<std::size_t>(only_channel))
            wanted.push_back(c);
    }
    std::vector<ChannelReport> reports(wanted.size());
    // Workers take the next channel as they finish one.  The caller's
    // thread is one of them, so that where no thread can be had it still
    // measures them all.
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i = next++; i < wanted.size(); i = next++) {
            reports[i] = analyse_channel(audio.channels[wanted[i]], audio.format);
            reports[i].channel = static_cast<int>(wanted[i]) + 1;
        }
    };
    const std::size_t workers =
        std::min<std::size_t>(wanted.size(), std::max(1U, std::thread::hardware_concurrency()));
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
    return reports;
}

}  // namespace toneladder::measure
