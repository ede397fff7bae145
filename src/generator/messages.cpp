/*
 * Hands the tool's messages to platform::show. Fixed text goes straight through; a message naming
 * a path is gathered piece by piece in a Line on the stack. A Line sends nothing on destruction,
 * so each message must end with send().
 */
#include "generator/messages.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "core/shown_name.h"
#include "platform/platform.h"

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
        show_name(text, std::strlen(text), [this](const char* piece, std::size_t size) {
            for (std::size_t i = 0; i < size; ++i) {
                put(piece[i]);
            }
        });
    }

    void send()
    {
        // In range because put() keeps used_ at 4095 or less.
        text_[used_] = '\0';
        platform::show(stream_, text_.data());
        used_ = 0;
    }

private:
    void put(char c)
    {
        // One byte stays free for the terminator: with 4095 characters held, the next one first
        // sends those, then lands at index 0.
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
    line.add_escaped(path);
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
    // err was passed by value, so a piece sent early for a long path cannot change the reason
    // shown.
    line.add(std::strerror(err));
    line.add("\n");
    line.send();
}

}  // namespace toneladder
