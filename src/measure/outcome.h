// Measuring one decoded file: its report, the limits' verdicts and the
// failures to tell, the same for the command and for a browser's page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measure/failure.h"
#include "measure/files/audio.h"
#include "measure/files/report.h"
#include "measure/files/verdict.h"

namespace toneladder::measure {

// What to measure of each file and what to hold it to.
struct Request {
    int channel = 0;        // from 1; 0 measures every channel
    std::int64_t take = 0;  // from 1; 0 measures the first complete ladder
    Limits limits;
    unsigned threads = 0;  // the most the file's channels take; 0 as many as there are cores
};

// What measuring one file gives: its report, if it has one, then its
// failures, in the order they are told.
struct Outcome {
    std::optional<FileReport> report;
    FileLimits limits;
    std::vector<Failure> failures;
};

Outcome failed(Failure failure);

// The worst status among the outcome's failures: Status::measured without.
Status status_of(const Outcome& outcome);

// Memory that runs out while measuring is the measured file's failure; the
// next one starts afresh.
Failure out_of_memory(const std::string& name);

// Its line, said without allocating: where not even the failure could be
// kept.
void say_out_of_memory(const std::string& name) noexcept;

// Fitting the reference a file is measured against, which holds every file
// at its rate: memory that runs out there is told as this step's, for the
// file that needed it.
constexpr Step fitting_reference{Status::unreadable, "reference"};

// Draws a report before it goes out; a failure to draw it is told first.
using Drawing = std::function<std::optional<Failure>(const FileReport&)>;

// Measures the channels `request` asks for of `audio`, named `name`.  Its
// failures are each channel without a ladder and each limit it exceeds.
// `xruns` are a recording's, for its report.
Outcome measure_audio(const std::string& name, const Audio& audio, const Request& request,
                      const Drawing& draw = {}, std::optional<std::int64_t> xruns = std::nullopt);

// Decodes a file with `decode` and measures it; a Failure decode throws, a
// channel the file lacks or the memory running out (for the file, or for
// the reference: fitting_reference) is the file's failure.
// Its samples are freed as it returns.
Outcome measure_decoded(const std::string& name, const std::function<Audio()>& decode,
                        const Request& request, const Drawing& draw = {});

// The file at `path` ("-" standard input) decoded, at most `max_length_s`
// seconds of it, by at most `request.threads` decoders side by side, and
// measured: one file of the command's, and the library's measure_file.
Outcome measure_path(const std::string& path, double max_length_s, const Request& request,
                     const Drawing& draw = {});

// `frames` frames of `channels` interleaved float samples, full scale 1.0,
// as Audio labelled `container` and "FLOAT": samples handed over in memory
// (the page's, the library's), clipping at 1.0 as a float file does.
Audio interleaved_audio(const float* interleaved, std::size_t frames, int channels, double rate_hz,
                        const std::string& container);

}  // namespace toneladder::measure
