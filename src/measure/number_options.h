// Numeric options, each read from its text by the one rule of
// typed_number.h rather than by the parser's own conversions, which take
// hexadecimal and a leading 0 as octal, and round what does not fit.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "measure/files/typed_number.h"

namespace toneladder::measure {

// What is wrong with an option's text; "" when nothing is.
using ValueProblem = std::function<std::string(const std::string&)>;

// The whole number an option holds, as such or as an optional one.
template <typename Whole>
struct WholeOf {
    using type = Whole;
};
template <typename Whole>
struct WholeOf<std::optional<Whole>> {
    using type = Whole;
};

// --NAME N: a whole number in [low, high], which the type of `value` (an
// integer, or an optional one) must hold.  The help shows a range with both
// ends as the parser's own ranges show, or else `shown`.
template <typename Target>
CLI::Option* add_whole_option(CLI::App& app, const std::string& name, Target& value,
                              std::int64_t low, std::int64_t high, const std::string& description,
                              const std::string& shown = "")
{
    using Whole = typename WholeOf<Target>::type;
    static_assert(std::is_integral_v<Whole>);
    const auto problem = [low, high](const std::string& text) {
        return whole_number_problem(text, low, high);
    };
    const std::string range =
        high == std::numeric_limits<std::int64_t>::max()
            ? shown
            : "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]";
    return app
        .add_option_function<std::string>(
            name,
            [&value](const std::string& text) { value = static_cast<Whole>(*typed_whole(text)); },
            description)
        ->check(CLI::Validator(problem, range));
}

// --NAME X: a decimal number into `value` (a double, or an optional one),
// once `problem` finds nothing wrong with it; `shown` is what the help says
// of the values taken, if anything.
template <typename Decimal>
CLI::Option* add_decimal_option(CLI::App& app, const std::string& name, Decimal& value,
                                const ValueProblem& problem, const std::string& description,
                                const std::string& shown = "")
{
    return app
        .add_option_function<std::string>(
            name, [&value](const std::string& text) { value = *typed_decimal(text); }, description)
        ->check(CLI::Validator(problem, shown));
}

}  // namespace toneladder::measure
