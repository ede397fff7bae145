// What one silence holds: in a room, the decay of the tone before it, then
// the floor; on a digital path, the floor alone.  Pure functions on the
// samples of one silence.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// File samples [first, last) of one slot of the ladder.
struct SampleRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

struct SilenceFigures {
    DecayState decay_state = DecayState::not_captured;
    std::optional<double> decay_ms;
    NoiseState noise_state = NoiseState::not_captured;
    std::optional<double> noise_dbfs;
    std::optional<double> dc_dbfs;
    // Where it rings, for judge_floors: what is left without the tone's
    // band over the silence's 20 ms from 60 ms before its end, over its
    // last 20 ms; and whether the band's own power over its last 20 ms
    // stands more than 3 dB above the floor's share of it.
    double settle_ratio = 1;
    bool band_above_floor = false;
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
//   to -60 dB, gives the time.  None for a path that does not ring: 10 ms
//   after the tone's end its band is already 20 dB below the tone, or
//   within 6 dB of the floor (a filter, a resampler, a codec end within a
//   few ms), and 40 ms after it 55 dB below the tone or within 10 dB of the
//   floor (a room heard close rings 20 dB and more below the tone, but for
//   longer than any codec's frame); and none where the band at those
//   probes holds no more than what is left without it: a ring is the
//   tone's own sound, clicks or crackle spread over the spectrum, and are
//   noise.  Unreadable where it rings but the band's power over the
//   silence's last 20 ms is not 25 dB below its power 10 to 30 ms after the
//   tone's end: the fit's span would then be the extrapolation's, not the
//   samples' (a decay longer than about 0.45 s, or a floor that near).
// noise_dbfs: 20 log10(sqrt(2) RMS), without the DC (a full-scale sine's RMS
//   reads 0 dBFS).  Where the silence does not ring, over `measuring`;
//   where it rings, over the part of the silence after the fitted decay
//   has fallen to the floor (at least its last 30 ms), with the tone's band
//   left out (the decay's remnant) and the white noise that band took put
//   back.  Digital silence below digital_silence_dbfs.  Whether a ringing
//   silence's floor was reached judge_floors says, over all the silences.
// dc_dbfs: as dc_dbfs above.
// Every figure is absent where the silence leaves the file.
SilenceFigures silence_figures(SampleView x, const SampleRange& silence,
                               const SampleRange& measuring, double tone_omega_rad, double rate_hz);

// Masks the noise of each ringing silence whose floor the decay has not
// reached: where what is left without the tone's band still falls at the
// room's rate (the median decay of the silences) so that more than 15% of
// it is decay (the figure 0.6 dB high or more: the earlier tones' decay
// and the room's reverberation of the tones' switching);
// where the decay is unreadable and the band stands above the floor; and
// in every ringing silence where most decays are unreadable (a room that
// rings longer than a silence shows).
void judge_floors(std::vector<SilenceFigures>& silences);

}  // namespace toneladder::measure
