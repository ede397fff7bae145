// The device module's entry: the command opens it only for --play-record
// and --list-devices.
#include "measure/devices/device.h"

namespace {

constexpr toneladder::measure::device::BackEnd back_end{toneladder::measure::device::list_devices,
                                                        toneladder::measure::device::play_record};

}  // namespace

extern "C" [[gnu::visibility("default")]] const toneladder::measure::device::BackEnd*
toneladder_device_back_end()
{
    return &back_end;
}
