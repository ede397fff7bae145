// Pass/fail limits on a channel's measurement, for automated checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measure/analysis/measurement.h"

namespace toneladder::measure {

// The tones a per-tone limit covers: those whose nominal frequency lies in
// [low_hz, high_hz].
struct Band {
    double low_hz = 0;
    double high_hz = 0;
};

// What the user asked every measured channel to meet; unset ones are not
// checked.  What is not there never passes: a tone inside the band and below
// the file's Nyquist frequency that could not be measured (missing) has the
// worst figure there is, so it fails every gain, THD and THD+N limit and the
// ripple, and so does a tone driven past full scale (ToneResult::clipped),
// whose figures are the clipper's; tones above Nyquist are outside every
// limit.  A channel holding a sample that is not a number, infinite, or
// beyond full scale in a float file fails every limit.  max_dropouts, when
// unset, is 0 as soon as any other limit is set, so that a check passes no
// glitch unless told to.
struct Limits {
    std::optional<double> max_ripple_db;
    std::optional<double> max_thd_db;      // every tone's THD
    std::optional<double> max_thdn_db;     // every tone's THD+N
    std::optional<double> max_noise_dbfs;  // every silence
    std::optional<double> max_clock_ppm;   // |clock_ppm|
    std::optional<double> min_gain_db;     // every tone
    std::optional<double> max_gain_db;     // every tone
    bool bit_exact = false;
    std::optional<std::int64_t> max_dropouts;  // over the whole channel, whatever the band
    std::optional<Band> band;                  // of the per-tone limits; unset: every tone
};

// One limit checked on one channel.  `name` is the option without its
// dashes ("max-thd").  A flag limit (bit-exact) holds 1 or 0 in `limit` and
// `value`.
struct LimitResult {
    std::string name;
    const char* unit = "";  // "dB", "dBFS", "ppm"; "" for a flag or a count
    bool flag = false;
    bool count = false;  // a whole number (max-dropouts)
    double limit = 0;
    // The measured figure the limit was held against: the worst tone's or
    // silence's where it applies.  Absent where nothing could be measured
    // (THD with no harmonic below Nyquist, digital silence): nothing then
    // exceeds the limit, unless a tone it covers is missing or the decay
    // masks every silence's floor.
    std::optional<double> value;
    bool passed = true;
    std::optional<std::int16_t> tone;        // the worst tone, for per-tone limits
    std::optional<std::int16_t> after_tone;  // the loudest silence, for max-noise
    // For max-noise: no silence's floor was measured, and the decay masked
    // it in one at least, so nothing bears the limit out.
    bool masked = false;
    std::optional<std::int64_t> differing_samples;  // for bit-exact
    bool per_tone = false;                          // judged on the tones of `band`
    std::optional<Band> band;                       // as given, for per-tone limits
    std::vector<std::int16_t> missing_tones;        // covered, below Nyquist, not measured
    std::vector<std::int16_t> clipped_tones;        // covered, driven past full scale
    std::optional<Dropout> first_dropout;           // for max-dropouts
    std::int64_t nonfinite_samples = 0;             // the channel's, failing the limit
};

// Every set limit held against a found channel of a file sampled at
// `sample_rate_hz`, in the order of `Limits`.
std::vector<LimitResult> check_limits(const ChannelReport& channel, const Limits& limits,
                                      double sample_rate_hz);

// What is wrong with `text` as a limit's value, for the command line: ""
// when it is a finite number.  An empty, infinite or not-a-number limit
// would pass or fail everything while seeming to check.
std::string limit_value_problem(const std::string& text);

// The same for a limit on a figure that is never negative (a ripple, a
// clock's size): a negative limit could never pass, so it is refused.
std::string magnitude_limit_problem(const std::string& text);

// What is wrong with `text` as --max-dropouts: "" for a whole number, 0 or
// more.
std::string dropout_count_problem(const std::string& text);

// What is wrong with `text` as a band, "LO-HI" in Hz, for the command line:
// "" when 0 <= LO <= HI, both finite, and the band holds a tone.
std::string band_problem(const std::string& text);
// The band `text` names; band_problem(text) must be "".
Band band_of(const std::string& text);

// The limit's name, and for a per-tone limit under a band the band:
// "max-thd over 1250-9000 Hz".
std::string limit_name(const LimitResult& result);

// A failed limit as the end of a stderr line:
// "max-thd -60 dB: measured -45.20 dB at tone 3 (1750 Hz)".
std::string describe_failure(const LimitResult& result);

}  // namespace toneladder::measure
