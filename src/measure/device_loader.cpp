// The sound devices through the device module, opened at the first call;
// without the module every call says what a build without RtAudio says.
#include "device.h"
#include "module.h"

namespace toneladder::measure::device {

namespace {

const BackEnd* back_end()
{
    static const BackEnd* const loaded =
        module::load_back_end<BackEnd>(TONELADDER_DEVICE_MODULE, TONELADDER_MODULE_DIR, entry_name);
    return loaded;
}

}  // namespace

bool available() { return back_end() != nullptr; }

std::string unavailable_reason() { return available() ? "" : no_back_end_reason; }

std::vector<DeviceInfo> list_devices()
{
    const BackEnd* loaded = back_end();
    if (loaded == nullptr) {
        throw Failure("list-devices", no_back_end_reason);
    }
    return loaded->list_devices();
}

Take play_record(const Request& request, const Stimulus& stimulus, const ProgressFn& progress,
                 const std::atomic<bool>& stop)
{
    const BackEnd* loaded = back_end();
    if (loaded == nullptr) {
        throw Failure("play-record", no_back_end_reason);
    }
    return loaded->play_record(request, stimulus, progress, stop);
}

}  // namespace toneladder::measure::device
