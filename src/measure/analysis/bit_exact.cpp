// Report figures: whether the capture holds the ladder sample for sample.
#include "measure/analysis/bit_exact.h"

#include <cmath>

#include "measure/analysis/reference.h"

namespace toneladder::measure {

namespace {

// A start this close to a whole sample is checked sample for sample.
constexpr double whole_sample_tolerance = 0.01;

// How many of the reference's samples, laid from file sample `first` on,
// the file does not hold exactly as 16-bit codes (missing ones count).
std::int64_t differing_samples(SampleView x, std::int64_t first,
                               const std::vector<std::int16_t>& codes)
{
    std::int64_t differing = 0;
    for (std::int32_t i = 0; i < sample_count; ++i) {
        const std::int64_t at = first + i;
        const bool same = at >= 0 && at < static_cast<std::int64_t>(x.size()) &&
                          x[static_cast<std::size_t>(at)] * reference_full_scale_codes ==
                              codes[static_cast<std::size_t>(i)];
        differing += same ? 0 : 1;
    }
    return differing;
}

}  // namespace

void check_bit_exact(SampleView as_read, double rate_hz, const std::vector<std::int16_t>& codes,
                     Timeline& timeline, ChannelReport& r)
{
    const double whole = std::round(timeline.start_samples);
    if (rate_hz == sample_rate_hz &&
        std::fabs(timeline.start_samples - whole) <= whole_sample_tolerance) {
        r.differing_samples = differing_samples(as_read, static_cast<std::int64_t>(whole), codes);
        r.bit_exact = r.differing_samples == 0;
        if (r.bit_exact)
            timeline.start_samples = whole;  // the ladder is there verbatim
    }
}

}  // namespace toneladder::measure
