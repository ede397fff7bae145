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
// and measures it against `reference`, made for that rate.  Never throws
// on any input: a channel without a ladder comes back with found == false
// and the reason.  `take` (from 1) picks which complete ladder is measured;
// 0 the first, or where none is complete the partial take that holds most
// tones.  `channel` is set by the caller.
//
// What each figure of the ChannelReport means, over which window, and when
// it is absent is told once, for users, in the manual's WHAT IS MEASURED
// (docs/toneladder-measure.1); a threshold changed here is changed there.
// Where each is estimated, in the order the channel is measured:
//   clipped_samples, nonfinite_samples   count_faults (sample_faults.h)
//   ladders_found, the take              locate_ladders, choose_take (locate.h)
//   start_s, start_samples, inverted     the edges (locate.h), the direct
//                                        sound's arrivals (onset.h), then
//                                        the phases (align_phases, locate.h;
//                                        polarity.h for a minimum-phase path)
//   tones' fits                          fit_rising (analyse.cpp), on fit_sine
//                                        and with_harmonics (tone_fits.h, fit.h)
//   clock_ppm                            clock_of, settled_clock_ppm (clock.h)
//   dropouts                             place_step (step.h), find_glitches
//                                        (dropouts.h), the splices (analyse.cpp),
//                                        a stretch lost beyond the edges'
//                                        reach (bridge_lost_stretch, locate.cpp)
//   silences                             silence_figures (decay.h)
//   each tone's figures and state        tone_figures (tone_figures.h)
//   bit_exact, differing_samples         check_bit_exact (bit_exact.h)
//   summary                              summarise (summary.h)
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
