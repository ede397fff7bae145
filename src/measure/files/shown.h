// Names in the lines and reports the measuring command writes for a person,
// escaped as the generator escapes them.  JSON and CSV keep names as given.
#pragma once

#include <string>
#include <string_view>

#include "core/shown_name.h"

namespace toneladder::measure {

inline std::string shown_name(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const ShownByte s = shown_byte(static_cast<unsigned char>(c));
        line.append(s.text.data(), s.size);
    }
    return line;
}

}  // namespace toneladder::measure
