// What one silence holds: in a room, the decay of the tone before it, then
// the floor; on a digital path, the floor alone.  Pure functions on the
// samples of one silence.
#pragma once

#include <cstdint>
#include <optional>

#include "measure/analysis/samples.h"

namespace toneladder::measure {

// File samples [first, last) of one slot of the ladder.
struct SampleRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

struct SilenceFigures {
    std::optional<double> decay_ms;
    std::optional<double> noise_dbfs;
    std::optional<double> dc_dbfs;
};

// Below this a noise or DC figure is no converter's: one step of a 32-bit
// integer sample, 2^-31 of full scale, is -186.6 dB, and nothing quieter
// reaches a file but arithmetic (a float filter's tail, a fade to zero).
// It reads digital silence.
constexpr double digital_silence_dbfs = -186.6;

// The DC offset over `measuring` (the silence's central 160 ms): the mean
// sample, as 20 log10 |mean| (a DC at full scale reads 0 dBFS); absent for
// digital silence.
std::optional<double> dc_dbfs(SampleView x, const SampleRange& measuring);

// One silence's figures.  `silence` is the whole silence, from the end of
// the tone before it to the start of the next; `measuring` its central
// 160 ms; `tone_omega_rad` the tone before it, in radians per sample.
//
// decay_ms: the time that tone's sound takes to fall 60 dB after it ends.
//   Over the silence, the samples in the tone's band (a 3 ms Hann-windowed
//   band-pass at its frequency) are squared, the band's share of the floor
//   taken off, and integrated backwards from the silence's end (Schroeder);
//   the decay beyond the end, extrapolated, is added.  A straight line
//   fitted to that curve from -5 to -25 dB below its start, extrapolated
//   to -60 dB, gives the time.  Absent for a path that does not ring: 10 ms
//   after the tone's end its band is already 20 dB below the tone, or
//   within 6 dB of the floor (a filter, a resampler, a codec end within a
//   few ms); absent too where the curve does not fall 25 dB above the
//   floor.
// noise_dbfs: 20 log10(sqrt(2) RMS), without the DC (a full-scale sine's RMS
//   reads 0 dBFS).  Where the silence does not ring, over `measuring`;
//   where it rings, over the part of the silence after the fitted decay
//   has fallen to the floor (at least its last 30 ms), with the tone's band
//   left out (the decay's remnant) and the white noise that band took put
//   back.  Absent for digital silence.
// dc_dbfs: as dc_dbfs above.
// Every figure is absent where the silence leaves the file.
SilenceFigures silence_figures(SampleView x, const SampleRange& silence,
                               const SampleRange& measuring, double tone_omega_rad, double rate_hz);

}  // namespace toneladder::measure
