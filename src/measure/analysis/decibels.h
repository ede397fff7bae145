// Levels as the reports give them.
#pragma once

#include <cmath>

#include "core/portable_math.h"

namespace toneladder::measure {

constexpr double sqrt2 = 1.41421356237309504880;

// An amplitude ratio in dB: 20 log10(ratio).
inline double db(double ratio) { return 20 * portable::log10(ratio); }

}  // namespace toneladder::measure
