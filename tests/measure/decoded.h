// The fixtures' samples as the command holds those of a decoded file (the
// fixtures compute in double, the command stores floats), and the
// reference it measures them against.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/analysis/reference.h"
#include "measure/degrade.h"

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

// The fixture measured as the command measures a float file at its rate;
// `take` as --take gives it.
inline measure::ChannelReport as_float_file(const Degraded& d, std::int64_t take = 0)
{
    return measure::analyse_channel(decoded(d.samples), {d.sample_rate_hz, 1.0, -1.0, true},
                                    reference_at(d.sample_rate_hz), take);
}

}  // namespace toneladder::degrade
