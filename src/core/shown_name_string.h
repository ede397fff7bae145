// A name as shown_name.h shows it, gathered into a string, for the measuring
// command's lines and reports (JSON and CSV keep names as given).  Apart
// from shown_name.h because it needs the C++ runtime, which the generator
// keeps free of.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/shown_name.h"

namespace toneladder {

inline std::string shown_name(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    show_name(text.data(), text.size(),
              [&line](const char* piece, std::size_t size) { line.append(piece, size); });
    return line;
}

}  // namespace toneladder
