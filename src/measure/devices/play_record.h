// --play-record: play the ladder on a sound device, record another for the
// whole of it, and hand the recording on to be measured like a file.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "measure/files/audio.h"

namespace toneladder::measure {

// Exit statuses of a run that fails before or instead of measuring.
constexpr int status_device = 5;         // a device, the server, xruns, or --save failed
constexpr int status_interrupted = 130;  // Ctrl-C, as a shell reports SIGINT

struct PlayRecordOptions {
    bool play_record = false;   // measure a recording of the ladder played now
    bool list_devices = false;  // only list the devices
    std::string output_device;  // empty: the system's default
    std::string input_device;   // empty: the system's default
    std::int32_t rate_hz = 0;   // of the recording; 0: the input device's preferred rate
    std::int32_t channels = 1;
    double lead_s = 1.0;       // silence before and after the ladder
    std::string save_path;     // where to keep the recording as WAV; empty: nowhere
    bool allow_xruns = false;  // measure as usual even after xruns
};

// The options above, each but the two modes needing --play-record, and the
// modes excluding `files` (the command's FILE arguments) and each other.
void add_play_record_options(CLI::App& app, PlayRecordOptions& o, CLI::Option* files);

struct PlayRecordOutcome {
    int status = 0;  // 0: measure `audio`; otherwise exit with it (the line is printed)
    Audio audio;
    std::int64_t xruns = 0;
};

PlayRecordOutcome play_record(const PlayRecordOptions& options);

// One line per device, its name as the options take it, into `listing`;
// returns the exit status (the line is printed on failure).
int list_devices(std::string& listing);

}  // namespace toneladder::measure
