// A device module for the tests alone, standing in for the RtAudio one
// beside a copy of the command in a test's folder, where no installed
// command ever looks.  It "records" the stimulus exactly as played, at the
// stimulus's rate, then does what TONELADDER_FAKE_DEVICE says:
//   (unset)    nothing more: a clean take
//   xruns      reports 3 overruns or underruns in it
//   stall      the input stops delivering samples, as the RtAudio back end
//              reports a stall
//   fail       the output fails half way through the run
//   wait-stop  records until the command's stop is raised (Ctrl-C)
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "measure/devices/device.h"

namespace {

using namespace toneladder::measure;
using namespace toneladder::measure::device;

constexpr double full_scale = 32768.0;
constexpr std::int64_t injected_xruns = 3;
constexpr std::chrono::milliseconds poll_interval{10};
// A test that forgets to stop the fake still ends.
constexpr std::chrono::seconds longest_wait{20};

std::string mode()
{
    const char* value = std::getenv("TONELADDER_FAKE_DEVICE");
    return value != nullptr ? value : "";
}

std::string named(const std::string& name, const char* fallback)
{
    return name.empty() ? fallback : name;
}

std::vector<DeviceInfo> fake_list_devices()
{
    if (mode() == "fail") {
        throw failure_in(listing, "fake", "the server went away");
    }
    return {{"fake:loop", 2, 2, 22050, true, true}};
}

Recording fake_play_record(const Request& request, const Stimulus& stimulus,
                           const ProgressFn& progress, const std::atomic<bool>& stop)
{
    const std::string how = mode();
    const double total_s = static_cast<double>(stimulus.samples.size()) / stimulus.rate_hz;
    if (progress) {
        progress({0.0, total_s, -20.0});
    }
    if (how == "stall") {
        throw failure_in(recording, named(request.input_device, "default input"),
                         "stopped delivering samples");
    }
    if (how == "fail") {
        throw failure_in(recording, named(request.output_device, "default output"),
                         "audio write error, Connection terminated");
    }
    Recording take;
    take.rate_hz = stimulus.rate_hz;
    take.played_rate_hz = stimulus.rate_hz;
    if (how == "wait-stop") {
        const auto until = std::chrono::steady_clock::now() + longest_wait;
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(poll_interval);
        }
        take.interrupted = stop.load();
    }
    std::vector<double> channel;
    channel.reserve(stimulus.samples.size());
    for (const std::int16_t s : stimulus.samples) {
        channel.push_back(s / full_scale);
    }
    take.input.assign(static_cast<std::size_t>(request.channels), channel);
    take.xruns = how == "xruns" ? injected_xruns : 0;
    return take;
}

constexpr BackEnd back_end{fake_list_devices, fake_play_record};

}  // namespace

extern "C" [[gnu::visibility("default")]] const BackEnd* toneladder_device_back_end()
{
    return &back_end;
}
