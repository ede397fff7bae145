// How the measuring command fails: the status it exits with for each kind
// of failure, and the one line on standard error that tells each failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace toneladder::measure {

// The name every line and the version begin with.
constexpr const char* program = "toneladder-measure";

// The command's exit statuses, by severity: a run over many files exits
// with the largest.
enum class Status : std::uint8_t {
    measured = 0,        // and within the limits
    usage = 1,           // the command line asks for nothing it can do
    limit_exceeded = 2,  // by a channel
    no_ladder = 3,       // in a channel
    unreadable = 4,      // a file, or the memory to measure it
    device = 5,          // a sound device, the sound server, --save, or xruns in --play-record
    output_lost = 6,     // the report on standard output, or its picture
    interrupted = 130,   // Ctrl-C, as a shell reports SIGINT
};

constexpr Status worse(Status a, Status b) { return a < b ? b : a; }

constexpr int exit_status(Status s) { return static_cast<int>(s); }

// One failure, told as `toneladder-measure: STEP: SUBJECT: REASON`.  The
// step is what the command was doing (play-record, list-devices, save,
// plot, write).  It is left out where the subject is what the user gave the
// command itself: a FILE being measured (`toneladder-measure: FILE: no
// ladder found ...`, as scripts have read it all along) or, for a usage
// error, the command line, whose parser names the option in the reason.
// The subject (the file, the device, standard output) is left out only
// where there is none: an interrupted run, a part this build lacks.
struct Failure {
    Status status = Status::measured;
    std::string step;
    std::string subject;
    std::string reason;
};

// A step the command takes and the status its failures exit with, chosen
// once beside the code that takes it.
struct Step {
    Status status;
    const char* name;
};

inline Failure failure_in(const Step& step, std::string subject, std::string reason)
{
    return {step.status, step.name, std::move(subject), std::move(reason)};
}

// The failure's line, ending in a newline, with control characters in every
// part escaped so that it stays one line and reaches a terminal as text.
std::string failure_line(const Failure& failure);

// The line on standard error, in one write where it is under 4 KiB,
// built without allocating: it may tell that memory ran out.
void say(const Failure& failure) noexcept;
void say(std::string_view step, std::string_view subject, std::string_view reason) noexcept;

}  // namespace toneladder::measure
