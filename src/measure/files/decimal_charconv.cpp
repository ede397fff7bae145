#include <array>
#include <charconv>
#include <system_error>

#include "measure/files/decimal.h"

namespace toneladder::measure {

std::string shortest_decimal(double v)
{
    std::array<char, 32> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() ? std::string(text.data(), end) : std::string();
}

std::string fixed_decimal(double v, int decimals)
{
    // 309 digits before the point at most, its sign and the point, and as
    // many places after it as the reports show and more.
    std::array<char, 352> text{};
    auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), v,
                                   std::chars_format::fixed, decimals);
    return ec == std::errc() ? std::string(text.data(), end) : std::string();
}

std::optional<double> decimal_value(std::string_view text)
{
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [at, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc() || at != end) {
        return std::nullopt;
    }
    return v;
}

}  // namespace toneladder::measure
