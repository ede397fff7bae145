#include "measure/files/library_words.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace toneladder::measure {

namespace {

// cppcheck does not see members read in a loop over a constexpr table.
struct Words {
    const char* library;  // cppcheck-suppress unusedStructMember
    const char* own;      // cppcheck-suppress unusedStructMember
};

// libsndfile's messages that name a state of the library rather than a
// fault of the file.  "SF_INFO struct incomplete" is told from the header's
// log where it can be (see header_fault).
constexpr std::array<Words, 4> library_states = {{
    {"Internal error : SF_INFO struct incomplete",
     "its header gives no sample rate, channel count and length that a file can have"},
    {"Unspecified internal error", "the decoder gave up without saying why"},
    {"No Error", "the decoder gave up without saying why"},
    {"", "the decoder gave up without saying why"},
}};

// The messages of a decoder that lost its way in the stream, as
// libsndfile's FLAC reader words them: a damaged frame, or a stream that
// ends within one.
constexpr std::array<Words, 2> decoder_faults = {{
    {"flac decoder lost sync", "its decoder lost its place"},
    {"unknown error in flac decoder", "a frame does not decode"},
}};

const char* own_words(const std::string& library_text)
{
    for (const Words& w : library_states) {
        if (library_text == w.library) {
            return w.own;
        }
    }
    return nullptr;
}

// The number after `label` at the start of a line of the log, if any.
bool logged_number(const std::string& log, const std::string& label, long long& value)
{
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) == 0) {
            char* end = nullptr;
            value = std::strtoll(line.c_str() + label.size(), &end, 10);
            return end != line.c_str() + label.size();
        }
    }
    return false;
}

std::size_t logged_lines(const std::string& log, const std::string& label)
{
    std::istringstream lines(log);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
        n += line.rfind(label, 0) == 0 ? 1 : 0;
    }
    return n;
}

// What the header gave, from the log of the SF_INFO libsndfile refused to
// hand over (its lines " Sample rate :   0", " Channels    :   1", ...),
// and WAV's chunks as it met them ("data : 220500"); "" where the log tells
// nothing wrong.
std::string header_fault(const std::string& log)
{
    if (const std::size_t data_chunks = logged_lines(log, "data : "); data_chunks > 1) {
        return data_chunks_fault(data_chunks);
    }
    long long value = 0;
    if (logged_number(log, " Sample rate :", value) && value < 1) {
        // A 32-bit field read into an int: 4e9 comes back below zero.
        constexpr long long field_span = 1LL << 32;
        return "its header gives a sample rate of " +
               std::to_string(value < 0 ? value + field_span : value) +
               " Hz, which no file can have";
    }
    if (logged_number(log, " Channels    :", value) && value < 1) {
        return "its header gives " + std::to_string(value) + " channels";
    }
    if (logged_number(log, " Frames      :", value) && value < 0) {
        return "its header's sizes do not fit together";
    }
    return "";
}

}  // namespace

std::string data_chunks_fault(std::size_t chunks)
{
    return "it holds " + std::to_string(chunks) + " data chunks, and a WAV file holds one";
}

std::string refusal_in_own_words(const std::string& library_text, const std::string& header_log)
{
    const char* own = own_words(library_text);
    if (own == nullptr) {
        return library_text;
    }
    const std::string fault = header_fault(header_log);
    return fault.empty() ? own : fault;
}

std::string damage_in_own_words(const std::string& library_text, const std::string& container,
                                double at_s)
{
    std::array<char, 32> at{};
    std::snprintf(at.data(), at.size(), "%.3f", at_s);
    std::string why = library_text;
    for (const Words& w : decoder_faults) {
        if (library_text == w.library) {
            why = w.own;
        }
    }
    if (own_words(library_text) != nullptr) {
        why.clear();
    }
    return "the " + container + " stream is damaged " + at.data() + " s in" +
           (why.empty() ? "" : ": " + why);
}

bool lost_its_place(const std::string& library_text)
{
    return std::any_of(decoder_faults.begin(), decoder_faults.end(),
                       [&](const Words& w) { return library_text == w.library; });
}

}  // namespace toneladder::measure
