// Built where no audio library was found: the command still measures files,
// and every device call says why it cannot do more.
#include "device.h"

namespace toneladder::measure::device {

namespace {
constexpr const char* reason = no_back_end_reason;
}

bool available() { return false; }

std::string unavailable_reason() { return reason; }

std::vector<DeviceInfo> list_devices() { throw Failure("list-devices", reason); }

Take play_record(const Request& /*request*/, const Stimulus& /*stimulus*/,
                 const ProgressFn& /*progress*/, const std::atomic<bool>& /*stop*/)
{
    throw Failure("play-record", reason);
}

}  // namespace toneladder::measure::device
