// The channels of a decoded file, measured side by side.
#pragma once

#include <cstdint>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/files/audio.h"

namespace toneladder::measure {

// Every channel of `audio`, or only channel `only_channel` (from 1) when it
// is not 0, in order and numbered from 1, measured on as many threads as
// the processor has cores, against one reference fitted on them too.  `take`
// (from 1) picks which complete ladder of each channel is measured; 0 the
// first (see analyse_channel).
std::vector<ChannelReport> analyse_channels(const Audio& audio, int only_channel = 0,
                                            std::int64_t take = 0);

}  // namespace toneladder::measure
