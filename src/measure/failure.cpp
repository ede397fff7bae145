#include "measure/failure.h"

#include <cstdio>

#include "core/shown_name_string.h"

namespace toneladder::measure {

namespace {

void add_part(std::string& line, const std::string& part)
{
    if (!part.empty()) {
        line += shown_name(part);
        line += ": ";
    }
}

}  // namespace

std::string failure_line(const Failure& failure)
{
    std::string line = program;
    line += ": ";
    add_part(line, failure.step);
    add_part(line, failure.subject);
    line += shown_name(failure.reason);
    line += '\n';
    return line;
}

void say(const Failure& failure)
{
    const std::string line = failure_line(failure);
    // A line that cannot be written has nowhere else to go; the status
    // still tells the failure.
    static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

}  // namespace toneladder::measure
