#include "core/shown_name.h"

#include <gtest/gtest.h>

#include <string>

#include "core/shown_name_string.h"

using namespace toneladder;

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
        // C1 controls, which a terminal obeys as it does C0 ones: CSI as
        // UTF-8 and as a raw byte, NEL, and the first and last of them.
        {"\xc2\x9b"
         "31mred",
         "\\302\\233"
         "31mred"},
        {"\x9b"
         "31mred",
         "\\233"
         "31mred"},
        {"a\xc2\x85"
         "b",
         "a\\302\\205b"},
        {"\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
        {"\xff\x80", "\xff\\200"},
        {"\xe9\x9f\xb3", "\xe9\x9f\xb3"},          // a CJK character: 0x9f continues it
        {"\xe2\x9b\x84", "\xe2\x9b\x84"},          // U+26C4: 0x9b continues it
        {"\xf0\x9f\x8e\xb5", "\xf0\x9f\x8e\xb5"},  // U+1F3B5
        {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // past C1: NBSP, inverted ?
        // Not UTF-8: a cut character, an overlong form, a surrogate and a
        // Latin-1 letter pass, save for the bytes of 0x80 to 0x9F.
        {"\xe2\x9b", "\xe2\\233"},
        {"\xc1\x9b", "\xc1\\233"},
        {"\xed\xa0\x80", "\xed\xa0\\200"},
        {"caf\xe9", "caf\xe9"},
        {"\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown_name(c.name), c.shown);
    }
}
