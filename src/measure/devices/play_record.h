// --play-record: play the ladder on a sound device, record another for the
// whole of it, and hand the recording on to be measured like a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "measure/failure.h"
#include "measure/files/audio.h"

namespace toneladder::measure {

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

// A recording to measure, and the xruns it had: a failure of the run
// unless --allow-xruns, which still tells them.
struct PlayRecordOutcome {
    Audio audio;
    std::int64_t xruns = 0;
    std::optional<Failure> xruns_failure;
};

// Throws a Failure where there is nothing to measure: a device or the
// server failed, --save could not keep the recording, or Ctrl-C.
PlayRecordOutcome play_record(const PlayRecordOptions& options);

// One line per device, its name as the options take it.  Throws the
// Failure of a back end that cannot list them.
std::string list_devices();

}  // namespace toneladder::measure
