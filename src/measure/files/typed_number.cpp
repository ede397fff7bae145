/*
 * Reads numbers typed as text and words the complaint when one is unreadable or out of range. The
 * two range checks parse through the typed readers, so one set of rules decides what counts as a
 * number. An empty string as the answer means the text is fine.
 */
#include "measure/files/typed_number.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "measure/files/decimal.h"

namespace toneladder::measure {

std::optional<double> typed_decimal(std::string_view text)
{
    const std::optional<double> v = decimal_value(text);
    if (!v || !std::isfinite(*v)) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::int64_t> typed_whole(std::string_view text)
{
    std::int64_t n = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, n);
    // from_chars stops at the first character it cannot use, so "12x" is caught by `at` falling
    // short of the end, and a value too large by `ec`.
    if (text.empty() || ec != std::errc() || at != end) {
        return std::nullopt;
    }
    return n;
}

std::string whole_number_problem(std::string_view text, std::int64_t low, std::int64_t high)
{
    const std::optional<std::int64_t> n = typed_whole(text);
    if (n && low <= *n && *n <= high) {
        return {};
    }
    std::string problem =
        "'" + std::string(text) + "' is not a whole number from " + std::to_string(low);
    // The type's own maximum stands for no upper bound and is not printed.
    if (high != std::numeric_limits<std::int64_t>::max()) {
        problem += " to " + std::to_string(high);
    }
    return problem;
}

std::string number_range_problem(std::string_view text, double low, double high)
{
    const std::optional<double> v = typed_decimal(text);
    if (v && low <= *v && *v <= high) {
        return {};
    }
    return "'" + std::string(text) + "' is not a number from " + shortest_decimal(low) + " to " +
           shortest_decimal(high);
}

}  // namespace toneladder::measure
