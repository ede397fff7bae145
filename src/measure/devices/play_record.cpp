/*
 * Plays the ladder on one sound device while recording another and turns the recording into an
 * Audio to be measured. The command line fills a PlayRecordOptions, and play_record takes it
 * through fixed stages: checks that need no sound, the run itself, saving, then the verdict on
 * interruption and xruns. Ctrl-C reaches the run through one process-wide flag, which the signal
 * handler sets and the device code is handed. Failures that leave nothing to measure are thrown;
 * xruns travel back beside the audio.
 */
#include "measure/devices/play_record.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "core/ladder.h"
#include "measure/devices/device.h"
#include "measure/files/decimal.h"
#include "measure/files/float_wav.h"
#include "measure/files/whole_file.h"
#include "measure/number_options.h"

namespace toneladder::measure {

namespace {

// --save, before the run and after it.
constexpr Step saving{Status::device, "save"};

// Set by Ctrl-C; a lock-free atomic is what a handler may touch.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int /*signal*/) { interrupted.store(true); }

// Installs the Ctrl-C handler for the run and puts the old one back after.
class InterruptGuard {
public:
    // The flag outlives each run, so it is cleared here: a Ctrl-C that ended an earlier run must
    // not end this one.
    InterruptGuard() : previous_(std::signal(SIGINT, on_interrupt)) { interrupted.store(false); }
    ~InterruptGuard() { std::signal(SIGINT, previous_); }
    // A copy would put the old handler back when it died, while the run still needed this one.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    void (*previous_)(int);
};

// The lead's silence, the ladder as the generator writes it, the lead again.
device::Stimulus make_stimulus(double lead_s)
{
    device::Stimulus stimulus;
    stimulus.rate_hz = sample_rate_hz;
    const auto lead_samples = static_cast<std::size_t>(std::llround(lead_s * sample_rate_hz));
    // Zeros fill the whole buffer first and the ladder then overwrites its middle, so the last
    // lead_samples stay silent without a step of their own. A lead of 0 leaves just the ladder.
    stimulus.samples.assign(2 * lead_samples + sample_count, 0);
    ladder_samples(0, sample_count, stimulus.samples.data() + lead_samples);
    return stimulus;
}

// One line on the terminal, rewritten in place: how far the run is and
// whether anything comes in.
void show_progress(const device::Progress& p)
{
    // The carriage return goes back to the line's start, and the padded widths keep a shorter
    // number from leaving digits of a longer one behind. No newline is written, so play_record has
    // to end the line.
    std::fprintf(stderr, "\rplay-record: %5.1f / %.1f s, input %6.1f dBFS ", p.elapsed_s, p.total_s,
                 p.input_level_dbfs);
    std::fflush(stderr);
}

// Keeps the recording as 32-bit float WAV, the samples exactly as they came.
WriteReason write_take(int fd, const device::Recording& take)
{
    const std::string bytes = float_wav(take.input, take.rate_hz);
    // No bytes means float_wav refused; that becomes a reason here, before anything is written to
    // fd.
    if (bytes.empty()) {
        return std::string("the recording is longer than a WAV file holds");
    }
    return write_bytes(fd, bytes);
}

// The input device as the lines name it.
std::string input_name(const PlayRecordOptions& options)
{
    return options.input_device.empty() ? "default input" : options.input_device;
}

Audio to_audio(device::Recording take)
{
    Audio audio;
    audio.container = "RECORDING";
    audio.subtype = "FLOAT";
    audio.format.sample_rate_hz = take.rate_hz;
    // The first channel's length stands for all of them, and a recording without channels has 0
    // frames.
    audio.frames = take.input.empty() ? 0 : static_cast<std::int64_t>(take.input.front().size());
    for (const std::vector<double>& channel : take.input) {
        // The device gave floats: each is stored exactly.
        audio.channels.emplace_back(channel.begin(), channel.end());
    }
    return audio;
}

}  // namespace

void add_play_record_options(CLI::App& app, PlayRecordOptions& o, CLI::Option* files)
{
    constexpr int min_rate_hz = 8000;
    constexpr int max_rate_hz = 384000;
    constexpr int max_channels = 1024;  // as many as the command measures in a file
    constexpr double max_lead_s = 5.0;  // more only lengthens the run
    auto* play = app.add_flag("--play-record", o.play_record,
                              "play the ladder, record a device, measure that");
    auto* list = app.add_flag("--list-devices", o.list_devices, "list the sound devices");
    // CLI11's excludes returns the option it was called on and marks both sides, so these three
    // calls cover every pair of files, play and list.
    files->excludes(play)->excludes(list);
    play->excludes(list);
    app.add_option("--output-device", o.output_device, "play on NAME (--list-devices)")
        ->type_name("NAME")
        ->needs(play);
    app.add_option("--input-device", o.input_device, "record NAME (--list-devices)")
        ->type_name("NAME")
        ->needs(play);
    add_whole_option(app, "--rate", o.rate_hz, min_rate_hz, max_rate_hz,
                     "record at HZ (default: the input's own rate)")
        ->type_name("HZ")
        ->needs(play);
    add_whole_option(app, "--channels", o.channels, 1, max_channels,
                     "record N channels (default 1)")
        ->type_name("N")
        ->needs(play);
    // The check and the help text both take their upper limit from max_lead_s, so changing the
    // constant changes both.
    add_decimal_option(
        app, "--lead", o.lead_s,
        [](const std::string& text) { return number_range_problem(text, 0, max_lead_s); },
        "S seconds of silence before and after (default 1)",
        "FLOAT in [0 - " + shortest_decimal(max_lead_s) + "]")
        ->type_name("S")
        ->needs(play);
    app.add_option("--save", o.save_path, "keep the recording as a WAV file")
        ->type_name("FILE")
        ->needs(play);
    app.add_flag("--allow-xruns", o.allow_xruns, "measure even after overruns or underruns")
        ->needs(play);
}

PlayRecordOutcome play_record(const PlayRecordOptions& options)
{
    if (!device::available()) {
        throw failure_in(device::recording, {}, device::unavailable_reason());
    }
    if (!options.save_path.empty()) {
        // Asked before any sound is played, so that a path that cannot be written costs no run.
        if (auto refused = cannot_write(options.save_path, saving)) {
            throw *refused;
        }
    }
    // Redirected output gets neither the progress line nor the newline that ends it.
    const bool on_terminal = isatty(STDERR_FILENO) != 0;
    // The progress line ends before any other line.
    const auto end_progress = [on_terminal] {
        if (on_terminal) {
            std::fputs("\n", stderr);
        }
    };
    device::Request request{options.output_device, options.input_device, options.rate_hz,
                            options.channels};
    device::Recording take;
    try {
        // The guard lives only as long as this block: the old handler is back before the recording
        // is saved, and before a Failure is handled below.
        InterruptGuard guard;
        device::ProgressFn progress;
        if (on_terminal) {
            progress = show_progress;
        }
        take = device::play_record(request, make_stimulus(options.lead_s), progress, interrupted);
    } catch (const Failure&) {
        end_progress();
        throw;
    }
    end_progress();
    // Saving comes before the interruption is looked at, so a run cut short by Ctrl-C still leaves
    // what it recorded. If the save fails as well, that failure is the one thrown.
    if (!options.save_path.empty()) {
        if (auto lost = write_whole_file(
                options.save_path, [&take](int fd) { return write_take(fd, take); }, saving)) {
            throw *lost;
        }
    }
    if (take.interrupted) {
        throw Failure{Status::interrupted, device::recording.name, {}, "interrupted"};
    }
    PlayRecordOutcome outcome;
    outcome.xruns = take.xruns;
    // Xruns do not throw, since the audio can still be measured. With 3 of them the outcome
    // carries a Failure of status device, or of status measured under --allow-xruns, and the
    // caller decides what to do with it.
    if (take.xruns > 0) {
        outcome.xruns_failure =
            Failure{options.allow_xruns ? Status::measured : Status::device, device::recording.name,
                    input_name(options),
                    std::to_string(take.xruns) +
                        " overruns or underruns: the recording is not to be trusted"};
    }
    // Moved from last, once the xrun count has been read.
    outcome.audio = to_audio(std::move(take));
    return outcome;
}

std::string list_devices()
{
    std::string listing;
    for (const device::DeviceInfo& d : device::list_devices()) {
        std::string roles;
        if (d.default_output) {
            roles += ", default output";
        }
        if (d.default_input) {
            roles += ", default input";
        }
        // A tab ends the name, which may itself hold spaces. A device might read "Mic", tab, "2
        // in, 0 out, 48000 Hz, default input"; one with no default role ends at "Hz".
        listing += d.name + "\t" + std::to_string(d.input_channels) + " in, " +
                   std::to_string(d.output_channels) + " out, " +
                   std::to_string(d.preferred_rate_hz) + " Hz" + roles + "\n";
    }
    return listing;
}

}  // namespace toneladder::measure
