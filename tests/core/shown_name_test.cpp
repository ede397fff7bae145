#include "core/shown_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace toneladder;

namespace {

std::string shown(const std::string& name)
{
    std::string line;
    for (const char c : name) {
        const ShownByte s = shown_byte(static_cast<unsigned char>(c));
        line.append(s.text.data(), s.size);
    }
    return line;
}

}  // namespace

// What would break a line or reach a terminal as a command is escaped; what
// a person reads as text, UTF-8 included, passes as typed.
TEST(ShownName, EscapesControlCharactersAndNothingElse)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"ladder.wav", "ladder.wav"},
        {"a\nb", "a\\nb"},
        {"a\tb\rc", "a\\tb\\rc"},
        {"\033[31mred", "\\033[31mred"},
        {std::string("nul\0x", 5), "nul\\000x"},
        {"\001\037", "\\001\\037"},
        {"del\x7f", "del\\177"},
        {" ~\\\"'", " ~\\\"'"},
        {"\xc3\xa9t\xc3\xa9.wav", "\xc3\xa9t\xc3\xa9.wav"},  // été.wav
        {"\xff\x80", "\xff\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown(c.name), c.shown);
    }
}
