// toneladder's measuring as a library, for other programs' tests: what
// `toneladder-measure FILE` reports of a capture of the ladder, and the
// ladder itself.  Link the CMake target toneladder::measure
// (find_package(toneladder CONFIG)) or pkg-config's toneladder.
//
// Nothing here throws but std::bad_alloc: every other failure is a Result,
// as the command's exit status and its lines on standard error tell it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace toneladder {

// The tones a per-tone limit covers: those whose nominal frequency lies in
// [low_hz, high_hz] (--band LO-HI).
struct Band {
    double low_hz = 0;
    double high_hz = 0;
};

// The command's options that apply to one capture, as plain values; a
// default-constructed Options is the command's defaults.  Each limit is
// checked as the command checks its option, and means what it does: unset
// ones are not checked, and max_dropouts, unset, is 0 as soon as any other
// limit is set.
struct Options {
    std::optional<double> max_ripple_db;       // --max-ripple
    std::optional<double> max_thd_db;          // --max-thd, every tone's
    std::optional<double> max_thdn_db;         // --max-thdn, every tone's
    std::optional<double> max_noise_dbfs;      // --max-noise, every silence's
    std::optional<double> max_clock_ppm;       // --max-clock, on |clock|
    std::optional<double> min_gain_db;         // --min-gain, every tone's
    std::optional<double> max_gain_db;         // --max-gain, every tone's
    bool bit_exact = false;                    // --bit-exact
    std::optional<std::int64_t> max_dropouts;  // --max-dropouts
    std::optional<Band> band;                  // --band, of the per-tone limits
    int channel = 0;                           // --channel, from 1; 0 every channel
    std::int64_t take = 0;                     // --take, from 1; 0 the first complete ladder
    // --max-length: the most of a file decoded, in seconds.  Samples handed
    // over in memory are not decoded, and are measured whole.
    double max_length_s = 3600;
    unsigned threads = 0;  // the most the measuring takes; 0 as many as there are cores
};

// What the command would say of one capture.
struct Result {
    int status = 0;    // its exit status: 0 measured and within the limits, 1 an
                       // option, 2 a limit exceeded, 3 no ladder, 4 unreadable
    std::string json;  // its --json line, newline and all; "" without a report
    std::string text;  // its readable report; "" without a report
    // Its lines on standard error, in order, without their newlines:
    // "toneladder-measure: FILE: channel 1: max-thd -60 dB: measured ...".
    std::vector<std::string> problems;
};

// The file at `path`, measured as `toneladder-measure [OPTIONS] PATH`
// measures it: any format the command reads, "-" standard input.
Result measure_file(const std::string& path, const Options& options = {});

// `frames` frames of `channels` interleaved samples at `rate_hz`, full
// scale 1.0, measured as the command measures a 32-bit float file of them:
// the same figures and report, but for the name, "samples", and the format
// line's container, "SAMPLES".  A rate or a channel count the samples
// cannot have is a usage failure (status 1), as a bad option is.
Result measure_samples(const float* interleaved, std::size_t frames, int channels, double rate_hz,
                       const Options& options = {});

// The generator's 220500 samples, 16-bit mono at 22050 Hz: its file's data
// chunk.
std::vector<std::int16_t> ladder_samples();

// The whole of the file `toneladder FILE` writes: 441044 bytes.
std::vector<std::uint8_t> ladder_wav();

}  // namespace toneladder
