// The sound devices through the device module, opened at the first call;
// without the module every call says what a build without RtAudio says, and
// with a module that will not load, the system loader's reason (the library
// it lacks).
#include "measure/devices/device.h"
#include "platform/module.h"

namespace toneladder::measure::device {

namespace {

const platform::module::Loaded<BackEnd>& loaded()
{
    static const platform::module::Loaded<BackEnd> module =
        platform::module::load_back_end<BackEnd>(TONELADDER_DEVICE_MODULE, TONELADDER_MODULE_DIR,
                                                 entry_name);
    return module;
}

const BackEnd* back_end() { return loaded().back_end; }

}  // namespace

bool available() { return back_end() != nullptr; }

std::string unavailable_reason()
{
    if (available()) {
        return {};
    }
    const std::string& failure = loaded().load_failure;
    return failure.empty() ? no_back_end_reason
                           : platform::module::load_failure_reason("device", failure);
}

std::vector<DeviceInfo> list_devices()
{
    const BackEnd* found = back_end();
    if (found == nullptr) {
        throw failure_in(listing, {}, unavailable_reason());
    }
    return found->list_devices();
}

Recording play_record(const Request& request, const Stimulus& stimulus, const ProgressFn& progress,
                      const std::atomic<bool>& stop)
{
    const BackEnd* found = back_end();
    if (found == nullptr) {
        throw failure_in(recording, {}, unavailable_reason());
    }
    return found->play_record(request, stimulus, progress, stop);
}

}  // namespace toneladder::measure::device
