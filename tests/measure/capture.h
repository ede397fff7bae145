// Captures of the real world with a known truth, built on the degraded
// ladders: echoes and rooms (whose impulse response's first arrival is the
// start), takes started late or stopped early, two takes in one file,
// repeated stretches, and hard clipping whose true harmonics come from the
// clipped sine's own Fourier series rather than from its samples.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "measure/degrade.h"

namespace toneladder::degrade {

// A reflection: `gain` times the direct sound, `delay_samples` after it.
struct Echo {
    double gain = 0;
    std::int64_t delay_samples = 0;
};

// A room: the direct sound, then from `first_reflection_s` a diffuse tail
// of seeded Gaussian noise whose energy falls by 60 dB in `rt60_s`, scaled
// so that the direct sound's energy over the tail's is `drr_db` (-16 dB: the
// tail holds about 40 times the direct sound's energy, as at a distant
// microphone).
struct Room {
    double rt60_s = 0.3;
    double drr_db = -16;
    double first_reflection_s = 0.003;
    std::uint64_t seed = 1;
};

// The room's impulse response at `rate_hz`, sample 0 the direct sound (1.0),
// long enough for the tail to fall 90 dB.
Samples room_response(const Room& room, double rate_hz);

// y = h * x, h[0] the direct sound: the start stays where it was.  The
// tones' gains, harmonics and noise do not survive a room as truths: they
// are dropped (gains become NaN), as are the gaps, which move with it.
Degraded convolved(Degraded d, const Samples& impulse_response);

// The direct sound and its echoes, y[n] = x[n] + sum g x[n - delay].
Degraded echoed(Degraded d, const std::vector<Echo>& echoes);

// The file's samples [from_s, to_s): a take started late or stopped early.
// The start moves by -from_s (it may then lie before the file); gaps
// outside the stretch go.
Degraded cut(Degraded d, double from_s, double to_s);

// The whole file twice, `between_s` of digital silence apart: the truth is
// the first take's.
Degraded two_takes(const Degraded& d, double between_s);

// `length_s` of samples from `offset_s` into tone t played twice, as a
// buffer that repeats itself does: every sample after it comes later.
Degraded with_repeat(Degraded d, std::int16_t t, double offset_s, double length_s);

// Every sample clipped to +-level (full scale 1.0).  Each tone's THD truth
// (harmonics 2..9 below 0.95 x Nyquist, over the fundamental) comes from
// the Fourier series of the clipped continuous sine, so that it holds the
// true harmonics alone, not their aliases.  The gain truth is the clipped
// sine's fundamental.
Degraded hard_clipped(Degraded d, double level);

// The rational resampler audio tools reach for first: the input zero-stuffed
// by `up`, low-passed by a Kaiser-windowed sinc (beta 5.0, 10 max(up, down)
// taps either side of its centre, its cutoff at the lower of the two Nyquist
// frequencies, so that the top of its transition band aliases), and kept one
// sample in `down`, for a file declared at `rate_hz` (up / down away from
// rate_hz over the input's rate is a clock error).  Output sample i lies at
// input sample i down / up: the start and the clock move with it; the tones'
// truths do not survive their aliases and are dropped.
Degraded resampled_poly(Degraded d, double rate_hz, std::int64_t up, std::int64_t down);

// A fourth-order Butterworth high-pass at `f0_hz`: two biquads, Q 0.5412
// and 1.3066.
std::vector<Biquad> butterworth_high_pass(double rate_hz, double f0_hz);
// A Butterworth low-pass of even `order` at `f0_hz`, designed from its
// poles: the analogue prototype's, on a circle of radius 2 fs tan(pi f0 /
// fs) (the corner prewarped), taken to z by the bilinear transform, each
// conjugate pair a biquad with its two zeros at Nyquist, its gain 1 at DC.
// Minimum-phase, and causal from its first sample: its onset is sample 0.
std::vector<Biquad> butterworth_low_pass(double rate_hz, double f0_hz, int order);
// arg H(e^jw) at `frequency_hz`, in degrees in (-180, 180], for a cascade.
double phase_deg(const std::vector<Biquad>& sections, double rate_hz, double frequency_hz);

}  // namespace toneladder::degrade
