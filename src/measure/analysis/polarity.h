// The polarity and start of a path that is not a pure delay.  A
// minimum-phase path (an analogue filter, a speaker) has no delay and leads
// in phase by an amount its gains fix; the best straight line through its
// phases takes that lead for a delay and, where it passes 180 degrees (a
// fourth-order high-pass at its corner), for an inversion.  Its phases less
// the lead its gains imply are those of its start and polarity alone.
#pragma once

#include <optional>
#include <vector>

#include "measure/analysis/locate.h"

namespace toneladder::measure {

// One measured tone: its frequency in the file and its gain.
struct GainAt {
    double omega_rad = 0;  // radians per sample, in (0, pi)
    double gain_db = 0;
};

// The phase of the minimum-phase path with these gains at each of them, in
// radians (positive: a lead): minus the Hilbert transform of ln |H| over the
// circle, |H| in dB a straight line against log frequency between the tones,
// falling below the lowest at the lowest two's slope (at most 200 dB) and
// held at the highest tone's above it, or, given `top_slope_db`, falling on
// at that slope (dB per unit of ln tan(w / 2): the bilinear transform's
// warped frequency, against whose log an analogue prototype's fall is
// straight and reaches zero at Nyquist; at most 200 dB).  Tones in rising
// frequency.
std::vector<double> minimum_phase_rad(const std::vector<GainAt>& tones,
                                      std::optional<double> top_slope_db = std::nullopt);

// Whether two tones or more fall below those within 3 dB of the median
// gain, no more steeply than a tenth-order low-pass (200 dB a decade of
// tan(w / 2)): a minimum-phase low-pass's fall, whose lag
// minimum_phase_alignment reads.  A resampler's or a codec's band edge
// falls more steeply.
bool falls_as_minimum_phase(const std::vector<GainAt>& gains);

// align_phases on each tone's phase less the minimum-phase lead its gains
// imply (gains[k] is evidence[k]'s), over the tones up to the last whose gain
// lies within 3 dB of the median: a low-pass at the band's top (a
// resampler's, a codec's) is seldom minimum-phase, and its fall would read
// as a lag.  Where the gains fall as a minimum-phase low-pass's
// (falls_as_minimum_phase), also over the fall, its lag carried on above
// the last tone at the fall's median slope (minimum_phase_rad's
// top_slope_db): whichever the phases agree with better.  With `inverted`
// given, the polarity is taken as known (align_phases').
PhaseAlignment minimum_phase_alignment(const std::vector<PhaseEvidence>& evidence,
                                       const std::vector<GainAt>& gains, double half_width_samples,
                                       std::optional<bool> inverted = std::nullopt);

}  // namespace toneladder::measure
