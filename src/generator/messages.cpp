#include "messages.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform.h"

namespace toneladder {

namespace {

// A line gathered before it is shown, so that it reaches a stream shared
// with other processes in one write.  A longer line goes out in pieces.
class Line {
public:
    explicit Line(std::FILE* stream) : stream_(stream) {}
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void add(const char* text)
    {
        for (; *text != '\0'; ++text) {
            put(*text);
        }
    }

    void add_escaped(const char* text)
    {
        constexpr unsigned char first_printable = 0x20;
        constexpr unsigned char del = 0x7F;
        for (; *text != '\0'; ++text) {
            auto c = static_cast<unsigned char>(*text);
            if (c >= first_printable && c != del) {
                put(*text);
            } else if (c == '\n') {
                add("\\n");
            } else if (c == '\t') {
                add("\\t");
            } else if (c == '\r') {
                add("\\r");
            } else {
                put('\\');
                put(octal_digit(c >> 6));
                put(octal_digit(c >> 3));
                put(octal_digit(c));
            }
        }
    }

    void send()
    {
        text_[used_] = '\0';
        platform::show(stream_, text_.data());
        used_ = 0;
    }

private:
    static char octal_digit(unsigned bits) { return static_cast<char>('0' + (bits & 7U)); }

    void put(char c)
    {
        if (used_ + 1 == text_.size()) {
            send();
        }
        text_[used_++] = c;
    }

    static constexpr std::size_t line_bytes = 4096;
    std::FILE* stream_;
    std::size_t used_ = 0;
    std::array<char, line_bytes> text_{};
};

}  // namespace

void say(std::FILE* stream, const char* text) noexcept { platform::show(stream, text); }

void say_opening(std::FILE* stream, const char* path) noexcept
{
    Line line(stream);
    line.add("Opening ");
    line.add(path);
    line.add(" for generation\n");
    line.send();
}

void say_failure(const char* step, const char* path, int err) noexcept
{
    Line line(stderr);
    line.add("toneladder: ");
    line.add(step);
    line.add(": ");
    line.add_escaped(path);
    line.add(": ");
    line.add(std::strerror(err));
    line.add("\n");
    line.send();
}

}  // namespace toneladder
