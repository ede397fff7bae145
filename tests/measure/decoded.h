// The fixtures' samples as the command holds those of a decoded file (the
// fixtures compute in double, the command stores floats), and the
// reference it measures them against.
#pragma once

#include <map>
#include <vector>

#include "measure/analysis/reference.h"

namespace toneladder::degrade {

inline std::vector<float> decoded(const std::vector<double>& x) { return {x.begin(), x.end()}; }

// The reference for a file at `rate_hz`, made once per rate as the command
// makes it once per run: the tests measure hundreds of fixtures.
inline const measure::Reference& reference_at(double rate_hz)
{
    static std::map<double, measure::Reference> made;
    auto found = made.find(rate_hz);
    if (found == made.end())
        found = made.emplace(rate_hz, measure::make_reference(rate_hz)).first;
    return found->second;
}

}  // namespace toneladder::degrade
