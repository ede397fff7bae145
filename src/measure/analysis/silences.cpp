/*
 * Turns the energy of a silence's measuring window into a level in dBFS, or into nothing where no
 * level exists.
 */
#include "measure/analysis/silences.h"

#include <cmath>

#include "measure/analysis/decibels.h"

namespace toneladder::measure {

std::optional<double> noise_dbfs(SampleView x, const Span& w)
{
    if (w.first < 0 || w.first + w.count > static_cast<std::int64_t>(x.size()) || w.count <= 0)
        return std::nullopt;
    const double sum = sum_of_squares(x, w.first, w.first + w.count);
    // Negated so that a NaN sum gives no level either.
    if (!(sum > 0))
        return std::nullopt;
    return db(sqrt2 * std::sqrt(sum / static_cast<double>(w.count)));
}

}  // namespace toneladder::measure
