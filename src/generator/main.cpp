// toneladder: writes the ten-second tone ladder to the WAV file named by the
// first argument.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/wav_header.h"
#include "generator/messages.h"
#include "generator/output.h"
#include "generator/tone_pass.h"
#include "platform/platform.h"

namespace {

using namespace toneladder;

constexpr int status_no_file = 1;
constexpr int status_failed = 255;

constexpr const char* usage = "Usage: toneladder FILE\n"
                              "Writes the ten-second tone ladder to FILE, a 16-bit mono WAV file "
                              "at 22050 Hz.\n"
                              "A file named --help or --version is written as ./--help or "
                              "./--version.\n";
constexpr const char* version_line = "toneladder " TONELADDER_VERSION "\n";

// Program-wide, as the stream of the run; its buffer is too large for a
// small stack.
Output fo;

int fail(const char* path)
{
    say_failure(fo.failed_step(), path, fo.error());
    return status_failed;
}

}  // namespace

int main(int argc, char** argv)
{
    platform::keep_standard_streams_open();
    platform::report_write_signals_as_errors();
    if (argc < 2) {
        say(stdout, "Please specify output filename...\n");
        return status_no_file;
    }
    const char* path = platform::path_argument(argv);
    // Exactly these two words ask about the tool; any other name is a file.
    if (std::strcmp(path, "--help") == 0) {
        say(stdout, usage);
        return 0;
    }
    if (std::strcmp(path, "--version") == 0) {
        say(stdout, version_line);
        return 0;
    }
    // Where the file is standard output itself, the stream must carry the
    // file's bytes and nothing else.
    std::FILE* messages = platform::is_standard_output(path) ? stderr : stdout;

    if (messages == stdout && platform::is_terminal(stdout)) {
        platform::clear_screen();
    }
    say_opening(messages, path);

    const _waveheader wh = wave_header();
    if (platform::names_closed_standard_output(path)) {
        say_failure("open", path, EBADF);
        return status_failed;
    }
    if (!fo.open(path)) {
        return fail(path);
    }
    const auto header = serialise(wh);
    fo.put(header.data(), header.size());
    tone_pass(fo);

    // "All done!" promises that every byte has reached the file.
    if (fo.flush() == 0) {
        say(messages, "All done!\n");
    }
    if (fo.close() != 0) {
        return fail(path);
    }
    return 0;
}
