// The channels of a decoded file, measured side by side.
#pragma once

#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/files/audio.h"

namespace toneladder::measure {

// Every channel of `audio`, or only channel `only_channel` (from 1) when it
// is not 0, in order and numbered from 1, measured on as many threads as
// the processor has cores, against one reference fitted on them too.
std::vector<ChannelReport> analyse_channels(const Audio& audio, int only_channel = 0);

}  // namespace toneladder::measure
