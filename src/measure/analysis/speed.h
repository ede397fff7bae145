// The capture's speed as it varies (wow, flutter, drift): read from each
// tone's phase in short pieces, joined over the ladder into one track, and
// the capture played back at its mean speed by following that track.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/analysis/reference.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

// The speed through the tones: one point a piece (about 1 ms), each the
// speed there in ppm against the ladder's own rate, and each tone's
// position error (file samples, up to a constant a tone) at its pieces.
struct SpeedPoint {
    double file_samples = 0;  // the piece's centre
    double ppm = 0;
};
struct ToneTrack {
    std::size_t index = 0;             // the tone's, 0..39
    double omega_rad = 0;              // its frequency under the timeline
    std::vector<double> file_samples;  // each piece's centre
    // How late the tone runs there against the timeline, file samples:
    // the tone's phase against its onset's, so known only up to whole
    // periods of the tone (and the path's phase).
    std::vector<double> offset_samples;
    std::vector<double> ppm;  // the speed there
    // The pieces inside the tone's measuring window: the figures' own.
    std::size_t first_in_window = 0;
    std::size_t end_in_window = 0;
    // The scatter of ppm from piece to piece that noise alone makes, ppm:
    // from the offsets' second differences inside the window, which a
    // modulation up to 20 Hz leaves near zero at 1 ms.
    double noise_ppm = 0;
};
struct SpeedTrack {
    double rate_hz = 0;
    double clock_ppm = 0;          // of the timeline the pieces were read against
    std::vector<ToneTrack> tones;  // in the ladder's order, the tones the pieces read
    // The tones above a resampler's passband (0.95 x Nyquist) that the
    // pieces read, in the ladder's order: no figure counts them, but the
    // time base follows them, so that the tones measured there lie on it.
    std::vector<ToneTrack> outer;
};

// The tones' pieces where `timeline` puts them (its start good to a few
// milliseconds, its clock to a few thousand ppm), shared out by `run`.
SpeedTrack track_speed(SampleView samples, const Timeline& timeline, const RunJobs& run);

// The report's figures of a track, its mean held at `mean_ppm` (the clock
// the analysis measured, where known; else set it later).
Speed speed_figures(const SpeedTrack& track, double mean_ppm);

// Whether the track strays from its mean by more than speed_varies_ppm:
// the capture is then measured against the tracked time base.
bool speed_varies(const Speed& speed);

// The capture resampled onto its mean time base: output sample m is the
// capture at file position m + offset(m), offset the track's position error
// against its mean speed, bridged over the silences by the speed either
// side, and zero on average over the tones.  `at_file` maps output samples
// back to file samples.
struct Unwarped {
    std::vector<float> samples;
    // The tones (indices 0..39) from the first to the last the time base
    // follows: beyond them it is extrapolated, and no tone there is
    // measured; nor any above passband_hz, which the resampling loses.
    std::size_t first_tone = 0;
    std::size_t last_tone = 0;
    double passband_hz = 0;
    bool follows(std::size_t k) const;
    std::vector<double> grid_offset;  // offset at every grid_step output samples
    double grid_step = 0;
    double at_file(double output_samples) const;
};
Unwarped unwarp(SampleView samples, const SpeedTrack& track);

}  // namespace toneladder::measure
