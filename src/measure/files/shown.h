// Names in the lines and reports the measuring command writes for a person,
// escaped as the generator escapes them.  JSON and CSV keep names as given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/shown_name.h"

namespace toneladder::measure {

inline std::string shown_name(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    show_name(text.data(), text.size(),
              [&line](const char* piece, std::size_t size) { line.append(piece, size); });
    return line;
}

}  // namespace toneladder::measure
