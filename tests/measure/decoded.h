// The fixtures' samples as the command holds those of a decoded file: the
// fixtures compute in double, the command stores floats.
#pragma once

#include <vector>

#include "audio.h"

namespace toneladder::degrade {

inline measure::Samples decoded(const std::vector<double>& x) { return {x.begin(), x.end()}; }

}  // namespace toneladder::degrade
