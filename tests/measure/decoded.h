// The fixtures' samples as the command holds those of a decoded file: the
// fixtures compute in double, the command stores floats.
#pragma once

#include <vector>

namespace toneladder::degrade {

inline std::vector<float> decoded(const std::vector<double>& x) { return {x.begin(), x.end()}; }

}  // namespace toneladder::degrade
