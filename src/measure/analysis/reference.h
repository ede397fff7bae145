// The reference the measurement compares against: the ladder synthesised
// by the core's own code, as the generator synthesises it, never read from
// a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/ladder.h"

namespace toneladder::measure {

// Full scale of the reference's 16-bit codes: code 32768 would be 1.0.
constexpr double reference_full_scale_codes = 32768.0;

// What the estimators read on the reference ladder itself, at its own rate
// with start 0 and clock 0: every tone's gain and phase is measured against
// these, so that the ladder's own file reads 0 dB and 0 degrees at every
// tone whatever the estimator's own bias.  For a file at the ladder's rate
// the reference is fitted on the very windows the file's tones are (so its
// own file reads exactly 0); for any other rate on each tone's central
// 40 ms, which a noiseless tone needs no more than (it reads the same to
// 1e-5 dB) and which cost a quarter of the sines.
struct ReferenceTone {
    double amplitude = 0;        // peak, full scale 1.0, from fit_sine
    double onset_phase_rad = 0;  // from onset_phase_rad
};

// Runs job(0) .. job(n - 1), each once, in any order and on as many
// threads as the caller has; returns when every one has run.  The
// analysis starts no thread itself: whoever runs the channels hands it
// its workers this way.
using RunJobs = std::function<void(std::size_t n, const std::function<void(std::size_t)>& job)>;

// job(0) .. job(n - 1), one after another on the calling thread.
void run_in_turn(std::size_t n, const std::function<void(std::size_t)>& job);

// The reference for a file at `rate_hz`: every tone's fit, and for a file
// at the ladder's own rate (the only one compared sample by sample) the
// ladder's samples as 16-bit codes (the generator's in the tones, 0 in the
// silences).  Its sines are the expensive part: `run` shares them out.
struct Reference {
    double rate_hz = 0;
    std::array<ReferenceTone, tone_count> tones{};
    std::vector<std::int16_t> codes;  // sample_count of them, or none at another rate
};
Reference make_reference(double rate_hz, const RunJobs& run = run_in_turn);

}  // namespace toneladder::measure
