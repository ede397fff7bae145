// The measurement of one channel against the reference ladder.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/analysis/reference.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

// Finds the ladder in `samples` (full scale 1.0, at format.sample_rate_hz)
// and measures it against `reference`, made for that rate.  Never throws on any input: a channel
// without a ladder comes back with found == false and the reason ("no tone found", "tones do not
// follow the schedule", "shorter than the ladder", "the capture holds K complete ladders" where
// `take` asks for one that is not there).  `channel` is set by the caller.  What each figure is:
//
// ladders_found: how many complete ladders (every tone's measuring window
//   in the file) the channel holds.  `take` (from 1) picks which is
//   measured; 0 measures the first, or where none is complete the take
//   started late or stopped early that holds most tones (choose_take).
//
// start_samples, start_s: where the ladder's first sample (tone 1, phase 0)
//   lies in the file, fractional.  Located by energy and edges to a fraction
//   of a millisecond (see locate_ladder), then the single shift within
//   +-2 ms that best explains every measured tone's onset phase against the
//   reference's (align_phases), moved by the whole periods of the measured
//   tones' common frequency (4 ms for the whole ladder, 2 ms where an echo's
//   comb notches out every other tone) that make the onsets after the
//   silences rise most sharply (onset_steps).  Where the
//   edges stray more than 2 ms from the onsets' first arrivals (an echo, a
//   room), those place the ladder first; where the phases agree less than
//   0.6 (a room), the start is the arrivals' alone.  Exactly whole when the
//   file is bit-exact.
// inverted: the sign of that phase alignment.
// clock_ppm: the weighted mean of the tones' fitted frequency against
//   nominal, less 1, in ppm; each tone weighs f^2 x SNR, the inverse
//   variance of its relative frequency, and tones more than 20 ppm from the
//   first mean are left out.  Where the path rings longer than the
//   windows' 20 ms guard (an echo later than that), each frequency is fitted
//   again on the part of its window after the ringing, at most its second
//   half (settled_clock_ppm).  The ladder's own file reads about -0.001 ppm
//   (its phase factor 6.2831853 is a hair below 2 pi).
// tones: each fitted on its measuring window (the central 160 ms of its
//   0.2 s, placed by start and clock) by fit_sine, started at its nominal
//   frequency times the clock the lower tones agree on.
//   frequency_hz   the fitted frequency, in the file's time base.
//   level_dbfs     20 log10 of the fitted peak amplitude (AES17: a sine
//                  whose peak is full scale reads 0 dBFS).
//   gain_db        level against the same fit of the reference ladder
//                  (Reference::tones), so the ladder's own file reads 0.
//   phase_deg      the onset phase against the reference's once the common
//                  delay and polarity are removed, in (-180, 180]: a
//                  filter's phase response shows here.
//   thd_db         THD_F: 20 log10 of the RMS sum of harmonics 2..9 below
//                  0.95 x Nyquist over the fundamental, the harmonics fitted
//                  on the window's central 80 ms; absent when none is below.
//   harmonics      how many harmonics thd_db counts.
//   thdn_db        the RMS of what fundamental and DC leave over the window
//                  (noise and harmonics, up to Nyquist) against the
//                  fundamental's RMS.
//   missing        above Nyquist or within one window's resolution of it
//                  (6.25 Hz), unfitted (window outside the file, no
//                  convergence, more than 3000 ppm off), or less than 10 dB
//                  above the noise its fit leaves once its harmonics are
//                  removed: every figure then absent.
// silences: decay_ms, noise_dbfs and dc_dbfs as silence_figures defines
//   them (decay.h): the decay of the tone before the silence where the
//   path rings, the noise (without the DC) after it has reached the floor,
//   and the DC on its own; the figures are absent for digital silence.
// bit_exact, differing_samples: only at 22050 Hz with a start within 0.01
//   of a whole sample: how many of the reference's 220500 samples the file
//   does not hold there exactly as 16-bit codes (x * 32768); otherwise
//   absent and not bit-exact.
// clipped_samples: samples at or beyond format.clip_positive or
//   format.clip_negative, over the whole channel.
// dropouts: inside each tone, the first sample of each gap find_glitches
//   defines (dropouts.h: 1.5 ms or more of 0.5 ms blocks below 0.05 of the
//   tone's fitted amplitude, begun or ended abruptly); and where samples
//   are repeated or missing, the point where the file stops following the
//   ladder's timeline before the step and follows the one after it, with
//   retimed_samples, the later start less the earlier; a stretch lost
//   beyond the edges' reach (bridge_lost_stretch in locate) the same, the
//   tones lost with it not captured.  A tone with a gap,
//   or broken by the step, is measured on its longest clean part and
//   flagged.  time_s in the file's time.
// summary: gain_min_db, gain_max_db and ripple_db ((max - min) / 2) over
//   the tones not missing; worst_thd_db and worst_thdn_db the highest;
//   noise_dbfs the loudest silence; snr_db the median tone level less
//   noise_dbfs; each absent where nothing defines it (digital silence).
ChannelReport analyse_channel(SampleView samples, const SampleFormat& format,
                              const Reference& reference, std::int64_t take = 0);

// The reference, asked for only once the tones are fitted: whoever runs the
// channels can fit it meanwhile, and it is asked for at most once a channel.
// `run` may share out a channel's independent pieces of work among threads
// (the figures are the same to the bit however they are run).
using ReferenceSource = std::function<const Reference&()>;
ChannelReport analyse_channel(SampleView samples, const SampleFormat& format,
                              const ReferenceSource& reference, std::int64_t take = 0,
                              const RunJobs& run = run_in_turn);

}  // namespace toneladder::measure
