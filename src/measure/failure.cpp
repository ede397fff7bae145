#include "measure/failure.h"

#include <array>
#include <cstdio>
#include <string_view>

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

namespace {

// A line built where it is written, in a buffer of its own: the line that
// tells memory ran out must not need any.  A line longer than the buffer
// goes out in more than one write.
class LineOut {
public:
    // `text` escaped, then `end`; nothing where there is no text.
    void part(std::string_view text, std::string_view end = ": ")
    {
        if (text.empty()) {
            return;
        }
        show_name(text.data(), text.size(),
                  [this](const char* piece, std::size_t n) { put(piece, n); });
        put(end.data(), end.size());
    }
    // The reason ends the line, whatever it is.
    void last(std::string_view reason)
    {
        part(reason, "");
        put("\n", 1);
        flush();
    }

private:
    void put(const char* bytes, std::size_t n)
    {
        if (used_ + n > buffer_.size()) {
            flush();
        }
        for (std::size_t i = 0; i < n; ++i) {
            buffer_[used_++] = bytes[i];
        }
    }
    // A line that cannot be written has nowhere else to go; the status
    // still tells the failure.
    void flush()
    {
        static_cast<void>(std::fwrite(buffer_.data(), 1, used_, stderr));
        used_ = 0;
    }

    static constexpr std::size_t line_bytes = 4096;
    std::array<char, line_bytes> buffer_{};
    std::size_t used_ = 0;
};

}  // namespace

void say(std::string_view step, std::string_view subject, std::string_view reason) noexcept
{
    LineOut line;
    line.part(program);
    line.part(step);
    line.part(subject);
    line.last(reason);
}

void say(const Failure& failure) noexcept { say(failure.step, failure.subject, failure.reason); }

}  // namespace toneladder::measure
