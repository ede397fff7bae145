// The reference the measurement compares against: the ladder synthesised
// by the core's own code, as the generator synthesises it, never read from
// a file.
#pragma once

#include <array>
#include <cstdint>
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

// Fitted once per process and kind, on threads of their own:
// start_reference() begins (only the first call does anything),
// reference_tones() waits for the fits and begins them if nothing did.
// Both are thread-safe.
void start_reference(double rate_hz);
const std::array<ReferenceTone, tone_count>& reference_tones(double rate_hz);

// The reference's samples, ladder samples 0..sample_count-1 as 16-bit codes
// (the generator's samples in the tones, 0 in the silences), synthesised
// once per process on a few threads (only for files at the ladder's own
// rate, the only ones compared sample by sample): start_reference_codes()
// begins, reference_codes() waits.
void start_reference_codes();
const std::vector<std::int16_t>& reference_codes();

}  // namespace toneladder::measure
