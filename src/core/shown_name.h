// How a name (a path, a device) stands in a line meant for a person: each
// control character as a C escape (\n, \t, \r, or \ooo in octal), every other
// byte as itself, so that the line stays one line and reaches a terminal as
// text.  Bytes from 0x80 up pass, so UTF-8 names read as typed.  Header only
// and free of the C++ runtime, for the generator's sake.
#pragma once

#include <array>
#include <cstddef>

namespace toneladder {

// One byte as shown: its first `size` characters.
struct ShownByte {
    std::array<char, 4> text;
    std::size_t size;
};

constexpr ShownByte shown_byte(unsigned char c) noexcept
{
    constexpr unsigned char first_printable = 0x20;
    constexpr unsigned char del = 0x7F;
    constexpr unsigned octal_bits = 3;
    constexpr unsigned octal_mask = 7;
    if (c >= first_printable && c != del) {
        return {{static_cast<char>(c)}, 1};
    }
    switch (c) {
    case '\n':
        return {{'\\', 'n'}, 2};
    case '\t':
        return {{'\\', 't'}, 2};
    case '\r':
        return {{'\\', 'r'}, 2};
    default:
        break;
    }
    const auto digit = [](unsigned bits) { return static_cast<char>('0' + (bits & octal_mask)); };
    return {{'\\', digit(c >> (2 * octal_bits)), digit(c >> octal_bits), digit(c)}, 4};
}

}  // namespace toneladder
