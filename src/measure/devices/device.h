// Sound devices, as the measuring command uses them: list them, and play a
// stimulus on one while recording another.  One back end per audio library,
// each in its own file, built into the device module; without the module
// (device_loader.cpp) every call fails with the reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "measure/failure.h"

namespace toneladder::measure::device {

struct DeviceInfo {
    std::string name;  // as --output-device and --input-device take it
    std::int32_t input_channels = 0;
    std::int32_t output_channels = 0;
    std::int32_t preferred_rate_hz = 0;
    bool default_input = false;
    bool default_output = false;
};

// What to play: mono 16-bit samples at their own rate.  The back end asks
// the device, or the sound server behind it, to run the output at that rate,
// and resamples only when it cannot.
struct Stimulus {
    std::int32_t rate_hz = 0;
    std::vector<std::int16_t> samples;
};

struct Request {
    std::string output_device;  // empty: the system's default
    std::string input_device;   // empty: the system's default
    std::int32_t rate_hz = 0;   // of the recording; 0: the input device's preferred rate
    std::int32_t channels = 1;  // recorded
};

// Called from the waiting thread, a few times a second.
struct Progress {
    double elapsed_s = 0;
    double total_s = 0;
    double input_level_dbfs = 0;  // RMS of the latest input, sine convention; -inf for zeros
};
using ProgressFn = std::function<void(const Progress&)>;

struct Recording {
    std::int32_t rate_hz = 0;                // of the recording
    std::int32_t played_rate_hz = 0;         // at which the output ran
    std::vector<std::vector<double>> input;  // input[channel][frame], full scale 1.0
    std::int64_t xruns = 0;                  // overruns and underruns the library reported
    bool interrupted = false;                // `stop` was raised before the end
};

// A device that is missing, cannot be opened, or fails, or a sound server
// that does not answer, while recording or listing: the failure's subject
// names the device as the user would ("default output" when none was
// named).
constexpr Step recording{Status::device, "play-record"};
constexpr Step listing{Status::device, "list-devices"};

// Whether this build has a back end at all, and when not, the one line
// that says which package brings one.
bool available();
std::string unavailable_reason();

// Every device the back end can reach.  Throws a Failure of `listing` when
// none can be asked (no sound server, no library).
std::vector<DeviceInfo> list_devices();

// Records the input for as long as the stimulus plays (its duration at its
// own rate), playing it from the moment recording has begun.  Returns early,
// with `interrupted`, once `stop` is raised, having released both devices.
// Throws a Failure of `recording` when a device cannot be found, opened, or
// fails.
Recording play_record(const Request& request, const Stimulus& stimulus, const ProgressFn& progress,
                      const std::atomic<bool>& stop);

// What every call says where no device module can be had.
constexpr const char* no_back_end_reason =
    "built without audio devices (install librtaudio-dev and rebuild)";

// The device module's calls, as its entry function hands them over.
struct BackEnd {
    std::vector<DeviceInfo> (*list_devices)();
    Recording (*play_record)(const Request& request, const Stimulus& stimulus,
                             const ProgressFn& progress, const std::atomic<bool>& stop);
};
constexpr const char* entry_name = "toneladder_device_back_end";

}  // namespace toneladder::measure::device
