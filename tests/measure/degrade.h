// Degraded ladders with a known truth: what a system under test would have
// done to the reference, built from the reference itself, each together with
// what a perfect measurement of it reports.  Every builder is a pure
// function; builders compose (delay a scaled ladder, add noise to a filtered
// one) and each carries the truth forward, or drops what it cannot carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/ladder.h"

namespace toneladder::degrade {

using Samples = std::vector<double>;  // full scale 1.0

// The 16-bit reference's own scale: code 32768 would be 1.0.
constexpr double full_scale_codes = 32768.0;

// A gap of missing or zeroed samples, where the measurement must place it.
struct Gap {
    double time_s = 0;                 // in the file's time, at the gap's onset
    std::int16_t tone = 0;             // the tone it falls in
    std::int64_t changed_samples = 0;  // samples the gap altered (zeroed ones that were not 0)
};

// Per-tone distortion truth, where a builder made harmonics.
struct Distortion {
    std::optional<double> thd_db;  // absent when no harmonic fits below the limit
    int harmonics = 0;             // harmonics 2..9 below 0.95 x Nyquist
};

struct Degraded {
    Samples samples;
    double sample_rate_hz = toneladder::sample_rate_hz;
    // Where tone 1's phase 0 lies, in the file's samples, fractional.
    double start_samples = 0;
    // +300: every tone reads 300 ppm above its nominal frequency.
    double clock_ppm = 0;
    bool inverted = false;
    // Each tone's gain against the reference ladder's own level.
    std::array<double, tone_count> gain_db{};
    std::array<std::optional<Distortion>, tone_count> distortion{};
    // The white noise added over the whole ladder, by the sine convention,
    // and each tone's THD+N from that noise and its harmonics.
    std::optional<double> noise_dbfs;
    std::array<std::optional<double>, tone_count> thdn_db{};
    std::vector<Gap> gaps;
    std::int64_t clipped_samples = 0;  // set by `clipped`
};

// Where ladder sample `ladder_samples` (at 22050 Hz) lies in the file.
double file_position_samples(const Degraded& d, double ladder_samples);
// Tone t's frequency in the file, its clock error included.
double file_frequency_hz(const Degraded& d, std::int16_t t);

// The generator's own samples, each 16-bit code over 32768.
Degraded reference();

// A gain change, and the polarity flipped when `invert`.
Degraded scaled(Degraded d, double gain_db, bool invert);

// `lead` before the ladder: digital silence, noise, speech, anything.
Degraded preceded_by(Degraded d, const Samples& lead);

// Seeded white noise, Gaussian, whose RMS reads `level_dbfs` by the sine
// convention (level = 20 log10(sqrt(2) RMS)).
Samples white_noise(std::int64_t count, double level_dbfs, std::uint64_t seed);
// Seeded noise uniform in [-peak, peak).
Samples uniform_noise(std::int64_t count, double peak, std::uint64_t seed);
Samples digital_silence(std::int64_t count);
// A sine sweeping linearly from f0 to f1 over `count` samples, peak `level_dbfs`.
Samples linear_sweep(std::int64_t count, double rate_hz, double f0_hz, double f1_hz,
                     double level_dbfs);
// Voiced syllables: a gliding 100..180 Hz harmonic series through two
// moving formants, four syllables a second with pauses, peaking near -12 dBFS.
Samples speech_like(std::int64_t count, double rate_hz, std::uint64_t seed);
// One steady sine of peak `level_dbfs`, phase 0 at sample 0.
Samples steady_sine(std::int64_t count, double rate_hz, double frequency_hz, double level_dbfs);

// The tests' own reader, independent of the analysis: the least-squares
// fit of p sin + q cos + dc at a known frequency over `count` samples from
// `first`, phase 0 at `origin_samples`.
struct SineFit {
    double level_dbfs = 0;  // peak, so that a full-scale sine reads 0
    double phase_deg = 0;   // of a sine, in (-180, 180]
    double residual_rms = 0;
};
SineFit fit_sine(const Samples& x, double rate_hz, double frequency_hz, double origin_samples,
                 std::int64_t first, std::int64_t count);

// The zeroth-order modified Bessel function I0 (Kaiser's window), by its
// power series.
double bessel_i0(double x);

// A band-limited interpolator: a Kaiser-windowed sinc whose stop band starts
// at the lower of the two Nyquist frequencies (in the input's time) and whose
// pass band ends transition_hz below it.
struct Resampling {
    double rate_hz = toneladder::sample_rate_hz;  // the output's nominal rate
    double clock_ppm = 0;                         // how fast the input plays against it
    double offset_samples = 0;                    // where input sample 0 lands, in output samples
};

// The interpolator's magnitude response at `frequency_hz` of the input, for
// input at `input_rate_hz` and this resampling.  This is the response of the
// very kernel `resampled` applies, averaged over every fractional position
// of an output sample between input samples: what a sine fit of a tone reads.
double resampler_gain_db(double frequency_hz, double input_rate_hz, const Resampling& r);

// Each tone's truth gains the interpolator's response at its frequency; the
// start, the clock and the gaps move to the output's time.  The truths of
// noise and harmonics do not carry through a change of spectrum: add noise
// or distortion after it.
Degraded resampled(const Degraded& d, const Resampling& r);
// The same interpolator on bare samples, for sines made to calibrate against.
Samples resample(const Samples& in, double input_rate_hz, const Resampling& r);

// A second-order section, a0 normalised to 1.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};
// The audio EQ cookbook's peaking equaliser and high-pass.
Biquad peaking_eq(double rate_hz, double f0_hz, double gain_db, double q);
Biquad high_pass(double rate_hz, double f0_hz, double q);
// |H(e^jw)| in dB at `frequency_hz`, from the coefficients.
double magnitude_db(const Biquad& f, double rate_hz, double frequency_hz);

// Each tone's truth gains |H| at its frequency; as with `resampled`, noise
// and harmonics lose their truths.
Degraded filtered(Degraded d, const Biquad& f);
Samples filter(const Samples& in, const Biquad& f);

// y = x + a x^2 + b x^3.  For x = A cos: a DC of aA^2/2, the fundamental
// A + 3bA^3/4, the 2nd harmonic aA^2/2 and the 3rd bA^3/4.  THD counts the
// harmonics below 0.95 x Nyquist; THD+N all of them, aliased or not.
Degraded distorted(Degraded d, double a, double b);

// Seeded white noise over the whole file; each tone's THD+N truth adds the
// noise's power to what the tone already carried.
Degraded with_noise(Degraded d, double level_dbfs, std::uint64_t seed);

// `length_s` of zeros from `offset_s` into tone t.
Degraded with_dropout(Degraded d, std::int16_t t, double offset_s, double length_s);
// `length_s` of samples from `offset_s` into tone t each the sample before
// them, held as a buffer that repeats its last value holds it.
Degraded with_held(Degraded d, std::int16_t t, double offset_s, double length_s);
// `length_s` of samples removed from `offset_s` into tone t.
Degraded with_deletion(Degraded d, std::int16_t t, double offset_s, double length_s);

// A codec's band top, as one at a low bit rate leaves it: tones `first` to
// `last` (one group) each moved earlier by `lead_s` and a seeded part of its
// own period (their edges early, as a pre-echo leaves them, each phase its
// own), the last one's slot ending in a tail 20 dB down, every tone above
// `last` gone.  No sample is missing: the start stands, and the gone tones'
// gains are -inf.
Degraded with_garbled_top(Degraded d, std::int16_t first, std::int16_t last, double lead_s,
                          std::uint64_t seed);

// A codec at a low bit rate, as Opus at 6 kbit/s leaves its onsets: each
// tone moved by a seeded part of its own period up to `scatter` either way
// (its phase its own, its level kept), and each tone that follows a silence
// sounding `smear_s` early at `smear_level` of its amplitude, as a frame's
// pre-echo smears it into the silence.  No sample is missing: the start
// stands.
Degraded with_smeared_onsets(Degraded d, double scatter, double smear_s, double smear_level,
                             std::uint64_t seed);

// Every sample at or beyond a limit set to it.
Degraded clipped(Degraded d, double clip_positive, double clip_negative);

// A speed that varies, as tape, a turntable or an adaptive clock plays the
// ladder: at file time t (seconds from the ladder's start) the ladder runs
// at 1 + d(t) times its speed, d(t) = mean + drift (t - drift_centre_s) +
// sum depth sin(2 pi rate t + phase).
struct Modulation {
    double depth = 0;  // a fraction: 0.001 is 0.1 %
    double rate_hz = 0;
    double phase_rad = 0;
};
struct Speed {
    double mean_ppm = 0;
    double drift_ppm_per_s = 0;
    double drift_centre_s = 5;
    std::vector<Modulation> modulations;
    // d(t), a fraction.
    double deviation(double t_s) const;
    // The ladder's time at file time t: the integral of 1 + d from 0, in closed form.
    double ladder_time_s(double t_s) const;
};

// The ladder played at `speed`: each file sample is the generator's own
// tone formula evaluated at the ladder time the speed puts it at (no
// resampling), truncated to 16-bit codes as the generator truncates,
// `lead_s` of digital silence before it.  The truth: the start and clock of
// the mean time base (mean_time_base), gains 0 dB.
Degraded warped(const Speed& speed, double rate_hz, double lead_s);

// The mean time base of a warp: the least-squares line of file time against
// ladder time over the central 160 ms (the measuring windows) of the tones
// below 0.95 x Nyquist (those a resampler's passband may hold), its
// slope the mean speed (the clock) and its intercept at the ladder's start
// the start.
struct TimeBase {
    double start_samples = 0;
    double clock_ppm = 0;
};
TimeBase mean_time_base(const Speed& speed, double rate_hz, double lead_s);

}  // namespace toneladder::degrade
