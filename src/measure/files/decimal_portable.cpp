#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "measure/files/decimal.h"

namespace toneladder::measure {

namespace {

// Enough significant digits for any double to read back the same.
constexpr int max_significant_digits = 17;

std::optional<double> read_back(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || errno == ERANGE) {
        return std::nullopt;
    }
    return v;
}

// The shorter of fixed and scientific notation of `digits` significant
// digits, fixed in a tie, as to_chars picks between them; neither with
// trailing zeros, the exponent signed and of two digits at least.
std::string notation(double v, int digits)
{
    std::array<char, 64> fixed{};
    std::array<char, 64> scientific{};
    std::snprintf(scientific.data(), scientific.size(), "%.*e", digits - 1, v);
    std::string sci(scientific.data());
    // Mantissa without trailing zeros, exponent without '+' or padding.
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        if (mantissa.back() == '.') {
            mantissa.pop_back();
        }
    }
    const int exponent = std::atoi(sci.c_str() + e + 1);
    constexpr int two_digits = 10;
    sci = mantissa + "e" + (exponent < 0 ? "-" : "+") +
          (std::abs(exponent) < two_digits ? "0" : "") + std::to_string(std::abs(exponent));
    const int decimals = std::max(0, digits - 1 - exponent);
    std::snprintf(fixed.data(), fixed.size(), "%.*f", decimals, v);
    std::string fix(fixed.data());
    if (fix.find('.') != std::string::npos) {
        fix.erase(fix.find_last_not_of('0') + 1);
        if (fix.back() == '.') {
            fix.pop_back();
        }
    }
    return fix.size() <= sci.size() ? fix : sci;
}

}  // namespace

std::string shortest_decimal(double v)
{
    for (int digits = 1; digits <= max_significant_digits; ++digits) {
        std::string text = notation(v, digits);
        if (read_back(text) == v) {
            return text;
        }
    }
    return notation(v, max_significant_digits);
}

std::string fixed_decimal(double v, int decimals)
{
    std::array<char, 352> text{};
    const int n = std::snprintf(text.data(), text.size(), "%.*f", decimals, v);
    return n < 0 ? std::string()
                 : std::string(text.data(),
                               std::min<std::size_t>(static_cast<std::size_t>(n), text.size() - 1));
}

std::optional<double> decimal_value(std::string_view text)
{
    if (text.empty() || text.front() == '+' ||
        std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
        text.find_first_of("xX") != std::string_view::npos) {
        return std::nullopt;
    }
    return read_back(std::string(text));
}

}  // namespace toneladder::measure
