// Numbers on the command line, every option's read by one rule: as a person
// types them in decimal.  A leading '-' is the only sign; no spaces, no
// hexadecimal, octal or binary prefix, no digit separators, nothing after
// the number.  A value the option's type cannot hold is refused, never
// rounded or wrapped.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace toneladder::measure {

// `text` as a finite double, in fixed or scientific notation (3, -0.5,
// 1e-3), or nothing.
std::optional<double> typed_decimal(std::string_view text);

// `text` as a whole number of decimal digits, or nothing where it is none
// or does not fit.
std::optional<std::int64_t> typed_whole(std::string_view text);

// What is wrong with `text` as a whole number in [low, high]: "" when it is
// one; else "'TEXT' is not a whole number from LOW to HIGH" (without "to
// HIGH" when there is no bound but the type's).
std::string whole_number_problem(std::string_view text, std::int64_t low,
                                 std::int64_t high = std::numeric_limits<std::int64_t>::max());

// What is wrong with `text` as a number in [low, high]: "" when it is one;
// else "'TEXT' is not a number from LOW to HIGH".
std::string number_range_problem(std::string_view text, double low, double high);

}  // namespace toneladder::measure
