// Pass/fail limits on a channel's measurement, for automated checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement.h"

namespace toneladder::measure {

// What the user asked every measured channel to meet; unset ones are not
// checked.
struct Limits {
    std::optional<double> max_ripple_db;
    std::optional<double> max_thd_db;      // every tone's THD
    std::optional<double> max_thdn_db;     // every tone's THD+N
    std::optional<double> max_noise_dbfs;  // every silence
    std::optional<double> max_clock_ppm;   // |clock_ppm|
    std::optional<double> min_gain_db;     // every tone
    std::optional<double> max_gain_db;     // every tone
    bool bit_exact = false;
};

// One limit checked on one channel.  `name` is the option without its
// dashes ("max-thd").  A flag limit (bit-exact) holds 1 or 0 in `limit` and
// `value`.
struct LimitResult {
    std::string name;
    const char* unit = "";  // "dB", "dBFS", "ppm"; "" for a flag
    bool flag = false;
    double limit = 0;
    // The measured figure the limit was held against: the worst tone's or
    // silence's where it applies.  Absent where nothing could be measured
    // (THD with no harmonic below Nyquist, digital silence): nothing then
    // exceeds the limit.
    std::optional<double> value;
    bool passed = true;
    std::optional<std::int16_t> tone;               // the worst tone, for per-tone limits
    std::optional<std::int16_t> after_tone;         // the loudest silence, for max-noise
    std::optional<std::int64_t> differing_samples;  // for bit-exact
};

// Every set limit held against a found channel, in the order of `Limits`.
std::vector<LimitResult> check_limits(const ChannelReport& channel, const Limits& limits);

// A failed limit as the end of a stderr line:
// "max-thd -60 dB: measured -45.20 dB at tone 3 (1750 Hz)".
std::string describe_failure(const LimitResult& result);

}  // namespace toneladder::measure
