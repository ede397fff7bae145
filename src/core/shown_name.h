// How a name (a path, a device) stands in a line meant for a person: each
// control character as a C escape (\n, \t, \r, or \ooo in octal), every other
// byte as itself, so that the line stays one line and reaches a terminal as
// text.  The controls are C0 and DEL, and C1 (U+0080 to U+009F) in either
// form a terminal obeys: encoded in UTF-8 (\302\233 for CSI), or as a raw
// byte 0x80 to 0x9F that no well-formed UTF-8 character holds (\233).  Any
// other UTF-8 character passes, so names read as typed, and so does a byte
// of 0xA0 up that is not UTF-8 (a Latin-1 name's letters).  Header only and
// free of the C++ runtime, for the generator's sake.
#pragma once

#include <array>
#include <cstddef>

namespace toneladder {

// One byte as shown: its first `size` characters.
struct ShownByte {
    std::array<char, 4> text;
    std::size_t size;
};

// The byte as a C escape: \n, \t, \r, or a backslash and three octal digits.
constexpr ShownByte escaped_byte(unsigned char c) noexcept
{
    constexpr unsigned octal_bits = 3;
    constexpr unsigned octal_mask = 7;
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

// One byte of ASCII (below 0x80) as shown: a C0 control or DEL escaped.
constexpr ShownByte shown_byte(unsigned char c) noexcept
{
    constexpr unsigned char first_printable = 0x20;
    constexpr unsigned char del = 0x7F;
    if (c >= first_printable && c != del) {
        return {{static_cast<char>(c)}, 1};
    }
    return escaped_byte(c);
}

// How many bytes from `s` (of `n` left, the first 0x80 or more) make one
// well-formed UTF-8 character, as Unicode's table of them has it (no
// overlong forms, no surrogates, nothing past U+10FFFF); 0 where they make
// none.
constexpr std::size_t utf8_character_bytes(const unsigned char* s, std::size_t n) noexcept
{
    constexpr unsigned char continuation_low = 0x80;
    constexpr unsigned char continuation_high = 0xBF;
    // The lead byte, how many bytes follow it, and the range of the first
    // of those (the later ones are any continuation byte).
    struct Lead {
        unsigned char low;
        unsigned char high;
        std::size_t bytes;
        unsigned char second_low;
        unsigned char second_high;
    };
    constexpr std::array<Lead, 7> leads{{
        {0xC2, 0xDF, 2, 0x80, 0xBF},
        {0xE0, 0xE0, 3, 0xA0, 0xBF},
        {0xE1, 0xEC, 3, 0x80, 0xBF},
        {0xED, 0xED, 3, 0x80, 0x9F},
        {0xEE, 0xEF, 3, 0x80, 0xBF},
        {0xF0, 0xF0, 4, 0x90, 0xBF},
        {0xF1, 0xF4, 4, 0x80, 0xBF},
    }};
    for (const Lead& lead : leads) {
        if (s[0] < lead.low || s[0] > lead.high) {
            continue;
        }
        // F4 leads only up to U+10FFFF.
        const unsigned char second_high = s[0] == 0xF4 ? 0x8F : lead.second_high;
        if (n < lead.bytes || s[1] < lead.second_low || s[1] > second_high) {
            return 0;
        }
        for (std::size_t i = 2; i < lead.bytes; ++i) {
            if (s[i] < continuation_low || s[i] > continuation_high) {
                return 0;
            }
        }
        return lead.bytes;
    }
    return 0;
}

// Hands `put` each piece of `text` (`n` bytes) as shown, as a pointer and a
// size: an escape, or bytes that pass as they are.  What `put` throws
// passes on.
template <typename Put>
void show_name(const char* text, std::size_t n, Put&& put)
{
    constexpr unsigned char first_non_ascii = 0x80;
    constexpr unsigned char last_c1 = 0x9F;
    constexpr unsigned char c1_lead = 0xC2;  // of U+0080 to U+00BF in UTF-8
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = bytes[i];
        if (c < first_non_ascii) {
            const ShownByte s = shown_byte(c);
            put(s.text.data(), s.size);
            ++i;
            continue;
        }
        const std::size_t character = utf8_character_bytes(bytes + i, n - i);
        const bool c1 = character == 0 ? c <= last_c1 : c == c1_lead && bytes[i + 1] <= last_c1;
        const std::size_t size = character == 0 ? 1 : character;
        if (!c1) {
            put(text + i, size);
        } else {
            for (std::size_t k = 0; k < size; ++k) {
                const ShownByte s = escaped_byte(bytes[i + k]);
                put(s.text.data(), s.size);
            }
        }
        i += size;
    }
}

}  // namespace toneladder
