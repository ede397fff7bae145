// What the measuring command reports of one channel: where the ladder lies,
// how fast it runs, and per tone and per silence what the system under test
// did to it.  The JSON and text reports print these fields under these
// names; absent values (std::nullopt) print as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ladder.h"

namespace toneladder::measure {

// Whether a tone was measured, and if not, why.
enum class ToneState {
    measured,
    above_nyquist,  // at or within one window's resolution of the file's Nyquist frequency
    // not 10 dB above the noise around it (in a capture that rings, above
    // the silences' noise), or not near its frequency
    below_noise,
    // its window lies outside the file: a take started late or stopped
    // early, or a stretch lost with the tone in it
    not_captured,
    // a speed that varies, which the tones beyond it (above 0.95 x Nyquist,
    // where the track could not read them) would measure as modulation
    beyond_track,
};

struct ToneResult {
    std::int16_t tone = 0;        // 1..40
    std::int16_t nominal_hz = 0;  // 1000 + 250 * tone
    ToneState state = ToneState::not_captured;
    // Every state but measured: every figure below is then absent.
    bool missing = true;
    bool dropout = false;  // a measured tone with a dropout inside it
    // A measured tone driven past full scale (driven_past_full_scale): its
    // gain and distortion are the clipper's.
    bool clipped = false;
    std::optional<double> frequency_hz;  // in the file's time base
    std::optional<double> level_dbfs;    // AES17: a full-scale sine's peak is 0 dBFS
    std::optional<double> gain_db;       // against the reference ladder's own level at this tone
    std::optional<double> phase_deg;  // against the reference, after the common delay; (-180, 180]
    std::optional<double> thd_db;     // THD_F over harmonics 2..9 below 0.95 * Nyquist
    std::optional<int> harmonics;     // how many harmonics thd_db counts
    std::optional<double> thdn_db;    // residual after fundamental and DC, against the fundamental
};

// Whether a silence's noise was measured, and if not, why.
enum class NoiseState {
    measured,
    digital_silence,  // below what any converter resolves
    masked,           // the tone before it still decaying at the silence's end
    not_captured,     // the silence lies outside the file
};

// Whether a silence's decay was measured, and if not, why.
enum class DecayState {
    none,  // the path does not ring
    measured,
    // it rings, but the silence does not hold 25 dB of its fall above the
    // floor: a decay too long for the silence, or a floor too near it
    unreadable,
    not_captured,
};

struct SilenceResult {
    std::int16_t after_tone = 0;
    NoiseState noise_state = NoiseState::not_captured;
    // RMS by the sine convention, without the DC, after the decay has
    // reached the floor; absent unless noise_state is measured.
    std::optional<double> noise_dbfs;
    std::optional<double> dc_dbfs;  // 20 log10 |mean|; absent for digital silence
    DecayState decay_state = DecayState::not_captured;
    std::optional<double> decay_ms;  // the tone before it falling 60 dB; absent unless measured
};

struct Dropout {
    double time_s = 0;                 // in the file's time, at the gap's onset
    std::optional<std::int16_t> tone;  // the tone it falls in; absent inside a silence
    // At a step in the timeline (samples repeated or missing), what the
    // later tones' start moved by, in samples: their phases are against it.
    std::optional<double> retimed_samples;
    // False where the samples cannot say where in its tone the step lies: a
    // whole number of the tone's periods repeated or lost leaves it one
    // sine.  time_s is then the tone's onset.
    bool placed = true;
};

struct Summary {
    std::optional<double> gain_min_db;
    std::optional<double> gain_max_db;
    std::optional<double> ripple_db;  // (gain_max_db - gain_min_db) / 2
    std::optional<double> worst_thd_db;
    std::optional<double> worst_thdn_db;
    std::optional<double> noise_dbfs;  // the loudest silence measured
    std::optional<double> snr_db;      // median tone level less noise_dbfs
    // Why there is no noise_dbfs: measured where one silence was, else
    // masked where one was, else digital silence where one was, else not
    // captured.
    NoiseState noise_state = NoiseState::not_captured;
};

// The capture's speed as it varies over the ladder, read from the tones'
// phases in pieces of about 1 ms: only inside tones, the silences hold none.
struct SpeedTrackPoint {
    double time_s = 0;  // in the file's time
    double ppm = 0;     // +300: the ladder runs 300 ppm fast there
};
struct Speed {
    double mean_ppm = 0;         // the track's mean: clock_ppm
    double drift_ppm_per_s = 0;  // the slope of the line through the track
    // The track's deviation from that line, unweighted, in percent of the
    // speed: its largest and its RMS.  Absent where the track's own scatter
    // would make them wrong by more than a few percent: the tones' pieces
    // read too noisy a phase (a room, a codec, noise near the tones).
    std::optional<double> wow_flutter_peak_pct;
    std::optional<double> wow_flutter_rms_pct;
    // The deviation's strongest rate, where one rate explains most of it.
    std::optional<double> dominant_hz;
    std::vector<SpeedTrackPoint> track;  // every 10 ms inside tones
    // The tones measured against the tracked time base, their phases
    // following the track: the speed strays beyond speed_varies_ppm.
    bool varies = false;
};

struct ChannelReport {
    int channel = 0;  // from 1
    bool found = false;
    std::string reason;  // why not, when !found: "no tone found", ...
    // Complete ladders in the channel, whether or not one was measured.
    std::int64_t ladders_found = 0;
    // Everything below is meaningful only when found.
    double start_s = 0;        // where tone 1's phase 0 lies, in the file's time
    double start_samples = 0;  // the same in the file's samples, fractional
    bool inverted = false;     // polarity
    // False where the tones' phases do not tell the polarity (they agree
    // about as well either way): `inverted` is then no measurement, only
    // the polarity the tones' phases were measured against.
    bool polarity_resolved = true;
    double clock_ppm = 0;  // +300: the ladder runs 300 ppm fast in this file
    // False where a room rings too long for the tones to settle the clock,
    // or where the tones do not agree on it: clock_ppm is then no
    // measurement.
    bool clock_resolved = true;
    // Why not, where not: the tones disagree (else the room rings too long).
    bool clock_tones_disagree = false;
    // The clock's standard uncertainty from the tones' spread about it;
    // absent where fewer than two tones read it.
    std::optional<double> clock_uncertainty_ppm;
    // Absent where no tone's pieces could be read.
    std::optional<Speed> speed;
    bool bit_exact = false;
    std::optional<std::int64_t> differing_samples;  // only where bit-exactness could be checked
    std::int64_t clipped_samples = 0;               // over the whole channel
    // Not a number, infinite, or beyond full scale in a float format, over
    // the whole channel: left out of every figure, and failing every limit.
    std::int64_t nonfinite_samples = 0;
    std::vector<Dropout> dropouts;
    // Where every tone's and silence's measuring window starts, in ms from
    // its slot's start, where the path rings past the windows' 20 ms guard
    // (an echo later than it) and the windows were shortened to start
    // after the ringing; absent where they start at the guard.
    std::optional<double> window_from_ms;
    std::array<ToneResult, tone_count> tones{};
    std::array<SilenceResult, silence_count> silences{};
    Summary summary;
    // Where other timelines were proposed and scored against the one
    // measured: its score and the best other's, each the fraction of the
    // capture's energy it explains net of what it leaves and its steps'
    // cost.  Two close scores are two explanations nearly as good.
    std::optional<double> timeline_score;
    std::optional<double> runner_up_score;
};

// What the file held, as the report names it.
struct FileFormat {
    int sample_rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    std::string container;  // "WAV", "FLAC", ...
    std::string subtype;    // "PCM_16", "FLOAT", "VORBIS", ...
    // The length the header gives, where the stream ended before it; else 0.
    std::int64_t header_frames = 0;
};

struct FileReport {
    std::string file;  // as the user named it; "-" for standard input
    FileFormat format;
    std::vector<ChannelReport> channels;  // the measured ones, in order
    // Of a recording made by --play-record: the overruns and underruns
    // during it.  Absent for a file.
    std::optional<std::int64_t> xruns;
    // How samples that no file held came to be ("decoded by the browser at
    // 48000 Hz"), told under the name.  Absent for a file.
    std::optional<std::string> source;
};

}  // namespace toneladder::measure
