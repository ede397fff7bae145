// Doubles to and from decimal text, as std::to_chars and std::from_chars
// write and read them.  Where the C++ library lacks their floating-point
// forms (Emscripten's), a portable pair over the C library stands in: one
// file per kind of library, chosen by the build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace toneladder::measure {

// The shortest text that reads back as the same finite double `v`.
std::string shortest_decimal(double v);

// `v` to `decimals` places, as printf's "%.*f" writes it.
std::string fixed_decimal(double v, int decimals);

// The whole of `text` read as a double in fixed or scientific notation
// (no sign but a leading '-', no spaces, no hexadecimal), or nothing.
std::optional<double> decimal_value(std::string_view text);

}  // namespace toneladder::measure
