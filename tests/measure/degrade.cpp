/*
 * Builds test signals whose faults are known in advance: it makes the clean ladder, or one played
 * at a varying speed, then damages the samples and updates the values a measurement ought to find
 * in them. The degrading functions take a Degraded and return a changed one, so they chain. The
 * start, clock and sample rate carried along tell later steps where a tone lies in the file and at
 * what frequency. Order matters: filtering and resampling discard the distortion and noise truths,
 * and distortion overwrites the residual that noise adds to, so noise goes in last of these.
 * Random draws come from a seeded engine, so a fixture repeats.
 */
#include "degrade.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <utility>

namespace toneladder::degrade {

namespace {

constexpr double ppm = 1e-6;

// The reference's tones peak at 32767 of 32768.
constexpr double reference_peak = 32767.0 / full_scale_codes;

// THD counts harmonics 2..9 below this fraction of Nyquist.
constexpr int first_harmonic = 2;
constexpr int last_harmonic = 9;
// At 48000 Hz the limit is 0.95 * 24000 = 22800 Hz. mean_time_base leaves out tones at or above
// the same limit.
constexpr double harmonic_limit_of_nyquist = 0.95;

// The interpolator: 90 dB down in the stop band, and a transition band of
// 1025 Hz, so that from 22050 Hz the pass band ends at 10 kHz and the top
// tones fall into the transition: lower, or gone.
constexpr double stop_band_db = 90.0;
constexpr double transition_hz = 1025.0;
// The error of linear interpolation falls with the square of this spacing, while the table grows
// in proportion to it.
constexpr int kernel_steps_per_sample = 512;
// Fractional positions averaged for the response: the kernel is smooth and
// band-limited, so this many already give its integral to 1e-9.
constexpr int response_phases = 64;

double db_to_amplitude(double db) { return std::pow(10.0, db / 20.0); }
// An amplitude of zero gives minus infinity, which with_noise turns back into a power of zero.
double amplitude_to_db(double amplitude) { return 20.0 * std::log10(amplitude); }
// A level in dBFS is that of a sine by its peak, so the RMS is lower by the square root of two: 0
// dBFS gives 0.7071.
double rms_of_level(double level_dbfs) { return db_to_amplitude(level_dbfs) / std::sqrt(2.0); }

// Uniform in [0, 1) from the top 53 bits.  The engine's output is fixed by
// the standard and the distributions are not, so the same seed makes the
// same noise with every standard library.
double unit_uniform(std::mt19937_64& engine)
{
    // 64 - 53 = 11. A double holds 53 significant bits, so the conversion is exact and the result
    // cannot round up to 1.
    constexpr int dropped_bits = 11;
    constexpr double unit = 0x1p-53;
    return static_cast<double>(engine() >> dropped_bits) * unit;
}

// A positive clock_ppm shortens the ladder in the file and raises its tones by the same factor: at
// 100 ppm the ratio is 1.0001, and a tone of 1000 Hz lies at 1000.1 Hz.
double ratio(const Degraded& d) { return 1.0 + d.clock_ppm * ppm; }

// A Kaiser-windowed sinc, tabulated finely and read by linear interpolation
// between table points: `at` and `Row` read the same function, so the
// response computed from one is that of the filtering done with the other.
// The table is kept by phase, so that the taps of one output sample lie
// side by side.
class Kernel {
public:
    Kernel(double input_rate_hz, const Resampling& r)
    {
        // The lower of the two Nyquist frequencies, so that the filter stops images when the rate
        // goes up and aliases when it goes down. The output rate is divided by the clock factor
        // because that many outputs fall in one second of input.
        const double stop_hz = std::min(input_rate_hz, r.rate_hz / (1.0 + r.clock_ppm * ppm)) / 2.0;
        // The cutoff sits in the middle of the transition band, so that the band ends at stop_hz
        // and does not reach past it.
        const double cutoff = (stop_hz - transition_hz / 2.0) / input_rate_hz;  // cycles per sample
        // Kaiser's design formulas for the window's shape and length.
        const double beta = 0.1102 * (stop_band_db - 8.7);
        // For an input at 48000 Hz the transition is 0.1342 rad, which asks for 267.5 taps; half
        // of that rounds up to 134, and the spare one makes half_length 135 and a row 270 taps
        // wide.
        const double transition_rad = 2.0 * pi * transition_hz / input_rate_hz;
        const double taps = (stop_band_db - 8.0) / (2.285 * transition_rad);
        half_length_ = static_cast<int>(std::ceil(taps / 2.0)) + 1;

        const double window_norm = bessel_i0(beta);
        const auto shape = [&](double tau) {
            // The window ends at half_length. The test keeps the square root's argument positive
            // and makes the outermost point, which the extra last row reaches, exactly zero.
            const double edge = tau / half_length_;
            if (edge * edge >= 1.0) {
                return 0.0;
            }
            const double window = bessel_i0(beta * std::sqrt(1.0 - edge * edge));
            const double arg = 2.0 * cutoff * tau;
            // The centre needs its limit value of 1, since the formula would divide zero by zero
            // there.
            const double sinc = arg == 0.0 ? 1.0 : std::sin(pi * arg) / (pi * arg);
            return 2.0 * cutoff * sinc * window / window_norm;
        };
        // Row p holds the taps of an output p / steps past an input sample,
        // in the order of the inputs they weigh: tap q is the kernel at
        // tau = p / steps + half_length - 1 - q.  The last row is the first
        // shifted by one.
        table_.resize(static_cast<std::size_t>(kernel_steps_per_sample + 1) * width());
        // One row more than there are phases, so that Row can blend its last phase with the row
        // above without a special case.
        for (int p = 0; p <= kernel_steps_per_sample; ++p) {
            for (int q = 0; q < width(); ++q) {
                const double tau =
                    static_cast<double>(p) / kernel_steps_per_sample + half_length_ - 1 - q;
                table_[static_cast<std::size_t>(p) * width() + static_cast<std::size_t>(q)] =
                    shape(tau);
            }
        }
    }

    int half_length() const { return half_length_; }
    int width() const { return 2 * half_length_; }

    // The taps of an output `frac` (0 <= frac < 1) past an input sample,
    // read between two table rows.
    class Row {
    public:
        // Points into the kernel's table, so the kernel must outlive the row. A frac of 0.3 gives
        // x = 153.6: row 153 blended with 0.6 of the way to row 154.
        Row(const Kernel& k, double frac)
        {
            const double x = frac * kernel_steps_per_sample;
            // A position a hair below a whole number can round to frac = 1 when its floor is
            // subtracted. The clamp then takes row 511 with a blend of 1, which is the last row,
            // instead of reading past the table.
            const int p = std::min(static_cast<int>(x), kernel_steps_per_sample - 1);
            lerp_ = x - p;
            below_ = &k.table_[static_cast<std::size_t>(p) * k.width()];
            above_ = below_ + k.width();
        }
        double operator[](int q) const { return below_[q] + lerp_ * (above_[q] - below_[q]); }
        // Taps from_q .. to_q against x[0 ..]: the two rows' sums blended
        // once rather than every tap, which is the same sum.
        double dot(const double* x, int from_q, int to_q) const
        {
            double low = 0.0;
            double high = 0.0;
            for (int q = from_q; q <= to_q; ++q) {
                low += x[q - from_q] * below_[q];
                high += x[q - from_q] * above_[q];
            }
            return low + lerp_ * (high - low);
        }

    private:
        const double* below_ = nullptr;
        const double* above_ = nullptr;
        double lerp_ = 0;
    };

    // The kernel at `tau` input samples from its centre.
    double at(double tau) const
    {
        // Beyond the support the tap index would leave the row. Inside it, whole runs from
        // -half_length to half_length - 1, which gives taps 2 * half_length - 1 down to 0.
        if (tau < -half_length_ || tau >= half_length_) {
            return 0.0;
        }
        const double whole = std::floor(tau);
        return Row(*this, tau - whole)[half_length_ - 1 - static_cast<int>(whole)];
    }

private:
    int half_length_ = 0;
    std::vector<double> table_;
};

// Counts upwards from the second harmonic, so the ones counted are the lowest, which distorted
// relies on for the third. For 3000 Hz at 48000 Hz, harmonics 2 to 7 lie below 22800 Hz and the
// count is 6.
int harmonics_counted(double frequency_hz, double rate_hz)
{
    const double limit_hz = harmonic_limit_of_nyquist * rate_hz / 2.0;
    int count = 0;
    for (int k = first_harmonic; k <= last_harmonic; ++k) {
        if (k * frequency_hz < limit_hz) {
            ++count;
        }
    }
    return count;
}

// Tones are numbered from 1 and gain_db from 0. The level includes the gains applied so far, so
// callers get that of the signal as it now stands.
double tone_level_dbfs(const Degraded& d, std::int16_t t)
{
    return amplitude_to_db(reference_peak) + d.gain_db[static_cast<std::size_t>(t - 1)];
}

// offset_s is in seconds of the file, not of the ladder: it is multiplied by the file's rate
// without the clock ratio. The result is rounded to the nearest sample.
std::int64_t tone_offset_samples(const Degraded& d, std::int16_t t, double offset_s)
{
    const double position = file_position_samples(d, tone_start(t)) + offset_s * d.sample_rate_hz;
    return std::llround(position);
}

std::int64_t count_of(double length_s, double rate_hz) { return std::llround(length_s * rate_hz); }

// Truths a linear change of the spectrum does not carry: the harmonics and
// the noise change with it.
void drop_spectral_truths(Degraded& d)
{
    // Gains, gaps and the clipping count stay as they are. A later call of distorted or with_noise
    // writes new truths here.
    d.distortion = {};
    d.noise_dbfs.reset();
    d.thdn_db = {};
}

// The steady gain at one frequency, as the Fourier integral of the kernel: a sum over whole input
// samples for each phase, averaged over 64 phases. The loop may run one step past the support,
// because at() returns zero there.
double response_db(const Kernel& kernel, double frequency_hz, double input_rate_hz)
{
    const double w = 2.0 * pi * frequency_hz / input_rate_hz;
    std::complex<double> sum = 0.0;
    for (int p = 0; p < response_phases; ++p) {
        const double phase = static_cast<double>(p) / response_phases;
        for (int k = -kernel.half_length(); k <= kernel.half_length(); ++k) {
            const double tau = phase + k;
            sum += kernel.at(tau) * std::polar(1.0, -w * tau);
        }
    }
    return amplitude_to_db(std::abs(sum) / response_phases);
}

Samples resample(const Samples& in, double input_rate_hz, const Kernel& kernel, const Resampling& r)
{
    const int half = kernel.half_length();
    // Input samples advanced for each output: 48000 to 44100 Hz with no clock error gives 1.0884.
    const double step = input_rate_hz / r.rate_hz * (1.0 + r.clock_ppm * ppm);  // input per output
    const auto n = static_cast<std::int64_t>(in.size());
    if (n == 0) {
        return {};
    }
    // The last output is the last one whose kernel can still touch the final input sample, and the
    // added 1 turns its index into a count. With n = 1000, half = 135, step 2 and no offset,
    // floor(1134 / 2) + 1 = 568. A large negative offset can make the count negative, hence the
    // clamp to zero below.
    const auto count = static_cast<std::int64_t>(std::floor(
                           r.offset_samples + static_cast<double>(n - 1 + half) / step)) +
                       1;
    Samples out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)), 0.0);
    for (std::int64_t m = 0; m < count; ++m) {
        // Input sample 0 lands at output offset_samples, so earlier outputs have negative
        // positions. These need floor, as a cast would round them towards zero and make the
        // fraction negative.
        const double position = (static_cast<double>(m) - r.offset_samples) * step;
        const double whole = std::floor(position);
        const auto centre = static_cast<std::int64_t>(whole);
        const Kernel::Row taps(kernel, position - whole);
        // Tap q weighs input sample centre - half + 1 + q.
        const std::int64_t first_input = centre - half + 1;
        // Input before the first and after the last sample counts as zero, so the taps that would
        // weigh it are skipped. If none are left, the output keeps its initial zero.
        const std::int64_t from = std::max<std::int64_t>(first_input, 0);
        const std::int64_t to = std::min<std::int64_t>(centre + half, n - 1);
        if (from <= to) {
            out[static_cast<std::size_t>(m)] =
                taps.dot(in.data() + from, static_cast<int>(from - first_input),
                         static_cast<int>(to - first_input));
        }
    }
    return out;
}

}  // namespace

// Sums the power series of the modified Bessel function I0, each term made from the one before.
// The terms are positive and end up shrinking, so the loop stops once one is too small to alter a
// double. For x = 2 they run 1, 1, 0.25, 0.028 and so on, to 2.2796.
double bessel_i0(double x)
{
    constexpr double converged = 1e-17;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; term > converged * sum; ++k) {
        const double half_x_over_k = x / (2.0 * k);
        term *= half_x_over_k * half_x_over_k;
        sum += term;
    }
    return sum;
}

// Maps a sample index of the ladder to a fractional one in the file. At equal rates and 100 ppm,
// ladder sample 1000000 lands 999900.01 samples after the start.
double file_position_samples(const Degraded& d, double ladder_samples)
{
    return d.start_samples + ladder_samples * (d.sample_rate_hz / sample_rate_hz) / ratio(d);
}

double file_frequency_hz(const Degraded& d, std::int16_t t) { return frequency(t) * ratio(d); }

Degraded reference()
{
    // ladder_samples writes through a bare pointer, so the buffer must have its full size before
    // the call.
    std::vector<std::int16_t> codes(sample_count);
    ladder_samples(0, sample_count, codes.data());
    Degraded d;
    for (const std::int16_t code : codes)
        d.samples.push_back(code / full_scale_codes);
    return d;
}

Degraded scaled(Degraded d, double gain_db, bool invert)
{
    const double factor = db_to_amplitude(gain_db) * (invert ? -1.0 : 1.0);
    for (double& x : d.samples) {
        x *= factor;
    }
    for (double& g : d.gain_db) {
        g += gain_db;
    }
    // Noise is an absolute level and moves with the gain. The distortion figures are relative to
    // the tone, so they stay as they are.
    if (d.noise_dbfs) {
        *d.noise_dbfs += gain_db;
    }
    // An exclusive or: inverting a signal twice restores its polarity.
    d.inverted = d.inverted != invert;
    return d;
}

// The lead must be at d's own sample rate. Gap times count from the start of the file, so they
// move too: 4800 samples at 48000 Hz add 0.1 s.
Degraded preceded_by(Degraded d, const Samples& lead)
{
    d.samples.insert(d.samples.begin(), lead.begin(), lead.end());
    const auto lead_samples = static_cast<double>(lead.size());
    d.start_samples += lead_samples;
    for (Gap& g : d.gaps) {
        g.time_s += lead_samples / d.sample_rate_hz;
    }
    return d;
}

// Gaussian noise by the Box-Muller transform, two uniform draws for each sample. Its RMS is that
// of a sine at level_dbfs, so -60 dBFS gives a sigma of 0.000707.
Samples white_noise(std::int64_t count, double level_dbfs, std::uint64_t seed)
{
    std::mt19937_64 engine(seed);
    const double sigma = rms_of_level(level_dbfs);
    Samples out(static_cast<std::size_t>(count));
    for (double& x : out) {
        // The two draws are separate statements because the order of evaluation within one
        // expression is not fixed, and swapping them would change the noise of a seed.
        const double u1 = 1.0 - unit_uniform(engine);  // (0, 1]: the logarithm stays finite
        const double u2 = unit_uniform(engine);
        x = sigma * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * pi * u2);
    }
    return out;
}

Samples uniform_noise(std::int64_t count, double peak, std::uint64_t seed)
{
    std::mt19937_64 engine(seed);
    Samples out(static_cast<std::size_t>(count));
    for (double& x : out)
        x = peak * (2.0 * unit_uniform(engine) - 1.0);
    return out;
}

Samples digital_silence(std::int64_t count)
{
    return Samples(static_cast<std::size_t>(count), 0.0);
}

Samples linear_sweep(std::int64_t count, double rate_hz, double f0_hz, double f1_hz,
                     double level_dbfs)
{
    const double peak = db_to_amplitude(level_dbfs);
    const double length_s = static_cast<double>(count) / rate_hz;
    Samples out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate_hz;
        // The phase is the integral of the frequency, hence the half in the second term. From 0 to
        // 1000 Hz in 2 s, the frequency at 1 s is 500 Hz and 250 cycles have passed.
        const double cycles = f0_hz * t + (f1_hz - f0_hz) * t * t / (2.0 * length_s);
        out[i] = peak * std::sin(2.0 * pi * cycles);
    }
    return out;
}

// Sums the harmonics of a gliding pitch, weighted by two resonances that change with each
// syllable, under a half-sine envelope with pauses. The result is scaled at the end, as its peak
// is not known before.
Samples speech_like(std::int64_t count, double rate_hz, std::uint64_t seed)
{
    constexpr double syllable_s = 0.25;
    constexpr double voiced_fraction = 0.7;  // of a syllable; a pause follows
    constexpr double pitch_low_hz = 100.0;
    constexpr double pitch_span_hz = 80.0;
    constexpr double pitch_glide_hz = 0.7;
    constexpr double top_hz = 3500.0;  // the highest harmonic made
    constexpr double f1_low_hz = 300.0;
    constexpr double f1_span_hz = 500.0;
    constexpr double f2_low_hz = 900.0;
    constexpr double f2_span_hz = 1300.0;
    constexpr double f2_weight = 0.5;
    constexpr double formant_bandwidth_hz = 120.0;
    constexpr double peak = 0.25;  // about -12 dBFS

    std::mt19937_64 engine(seed);
    const double glide_phase = 2.0 * pi * unit_uniform(engine);
    Samples out(static_cast<std::size_t>(count), 0.0);
    double pitch_phase = 0.0;
    double f1_hz = f1_low_hz;
    double f2_hz = f2_low_hz;
    // A time before zero makes the first sample draw the first vowel.
    double syllable_end_s = -1.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / rate_hz;
        if (t >= syllable_end_s) {
            // Each syllable its own vowel: formants somewhere in their ranges.
            f1_hz = f1_low_hz + f1_span_hz * unit_uniform(engine);
            f2_hz = f2_low_hz + f2_span_hz * unit_uniform(engine);
            syllable_end_s = (std::floor(t / syllable_s) + 1.0) * syllable_s;
        }
        // Runs from 0 to 1 over the voiced 175 ms of a syllable and beyond 1 in the pause.
        const double into = std::fmod(t, syllable_s) / (syllable_s * voiced_fraction);
        const double glide = 0.5 + 0.5 * std::sin(2.0 * pi * pitch_glide_hz * t + glide_phase);
        const double f0_hz = pitch_low_hz + pitch_span_hz * glide;
        // The phase is accumulated because the pitch changes from sample to sample. It advances
        // before the pause is skipped, so the pitch runs on through the silence.
        pitch_phase += 2.0 * pi * f0_hz / rate_hz;
        if (into >= 1.0) {
            continue;
        }
        const double envelope = std::sin(pi * into);
        double sum = 0.0;
        // The number of harmonics follows the pitch: 34 at 100 Hz, 19 at 180 Hz.
        for (int k = 1; k * f0_hz < top_hz; ++k) {
            const double f = k * f0_hz;
            const auto resonance = [f](double formant_hz) {
                // The weight is 1 at the formant and one half at 120 Hz to either side.
                const double x = (f - formant_hz) / formant_bandwidth_hz;
                return 1.0 / (1.0 + x * x);
            };
            sum +=
                (resonance(f1_hz) + f2_weight * resonance(f2_hz)) * std::sin(k * pitch_phase) / k;
        }
        out[i] = envelope * sum;
    }
    double loudest = 0.0;
    for (const double x : out) {
        loudest = std::max(loudest, std::abs(x));
    }
    // An empty signal, or one of a single sample where the envelope is still zero, has no peak to
    // scale by.
    if (loudest > 0.0) {
        for (double& x : out) {
            x *= peak / loudest;
        }
    }
    return out;
}

Samples steady_sine(std::int64_t count, double rate_hz, double frequency_hz, double level_dbfs)
{
    const double peak = db_to_amplitude(level_dbfs);
    Samples out(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = peak * std::sin(2.0 * pi * frequency_hz * static_cast<double>(i) / rate_hz);
    }
    return out;
}

// Least-squares fit of a sine, a cosine and a constant at a known frequency, which gives level,
// phase in degrees and the RMS of what is left. The window must lie inside x and hold enough of a
// cycle to tell the three apart; a frequency of zero would make the equations singular. Phase is
// counted from origin_samples.
SineFit fit_sine(const Samples& x, double rate_hz, double frequency_hz, double origin_samples,
                 std::int64_t first, std::int64_t count)
{
    const double w = 2.0 * pi * frequency_hz / rate_hz;
    // The normal equations, with the right-hand side in the fourth column.
    double m[3][4] = {};
    for (std::int64_t n = first; n < first + count; ++n) {
        const double arg = w * (static_cast<double>(n) - origin_samples);
        const double basis[3] = {std::sin(arg), std::cos(arg), 1.0};
        const double y = x[static_cast<std::size_t>(n)];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                m[r][c] += basis[r] * basis[c];
            }
            m[r][3] += basis[r] * y;
        }
    }
    // Gaussian elimination; the normal matrix is well conditioned.
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) {
                m[r][c] -= f * m[p][c];
            }
        }
    }
    double coef[3] = {};
    for (int r = 2; r >= 0; --r) {
        double s = m[r][3];
        for (int c = r + 1; c < 3; ++c) {
            s -= m[r][c] * coef[c];
        }
        coef[r] = s / m[r][r];
    }
    double residual = 0;
    for (std::int64_t n = first; n < first + count; ++n) {
        const double arg = w * (static_cast<double>(n) - origin_samples);
        const double e = x[static_cast<std::size_t>(n)] -
                         (coef[0] * std::sin(arg) + coef[1] * std::cos(arg) + coef[2]);
        residual += e * e;
    }
    // A sin + B cos is one sine of amplitude hypot(A, B) and phase atan2(B, A). A pure cosine of
    // amplitude 0.5 gives -6.02 dB and 90 degrees.
    return {20.0 * std::log10(std::hypot(coef[0], coef[1])),
            std::atan2(coef[1], coef[0]) * 180.0 / pi,
            std::sqrt(residual / static_cast<double>(count))};
}

double resampler_gain_db(double frequency_hz, double input_rate_hz, const Resampling& r)
{
    return response_db(Kernel(input_rate_hz, r), frequency_hz, input_rate_hz);
}

Samples resample(const Samples& in, double input_rate_hz, const Resampling& r)
{
    return resample(in, input_rate_hz, Kernel(input_rate_hz, r), r);
}

// One kernel serves both the samples and the tone gains, so the truth describes the filter that
// was really applied. The new fields are computed from d, which keeps the old rate and clock while
// out changes.
Degraded resampled(const Degraded& d, const Resampling& r)
{
    const Kernel kernel(d.sample_rate_hz, r);
    Degraded out = d;
    out.samples = resample(d.samples, d.sample_rate_hz, kernel, r);
    const double step = d.sample_rate_hz / r.rate_hz * (1.0 + r.clock_ppm * ppm);
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        out.gain_db[static_cast<std::size_t>(t - 1)] +=
            response_db(kernel, file_frequency_hz(d, t), d.sample_rate_hz);
    }
    out.sample_rate_hz = r.rate_hz;
    // An input position p moves to offset_samples + p / step, the inverse of the position used in
    // resample.
    out.start_samples = r.offset_samples + d.start_samples / step;
    // Clock errors multiply: 100 ppm followed by 50 ppm makes 150.005 ppm.
    out.clock_ppm = (ratio(d) * (1.0 + r.clock_ppm * ppm) - 1.0) / ppm;
    for (Gap& g : out.gaps) {
        g.time_s = (r.offset_samples + g.time_s * d.sample_rate_hz / step) / r.rate_hz;
    }
    // Interpolation replaces the clipped samples by new values, so the old count no longer
    // describes them.
    out.clipped_samples = 0;
    drop_spectral_truths(out);
    return out;
}

Biquad peaking_eq(double rate_hz, double f0_hz, double gain_db, double q)
{
    // The square root of the linear gain, hence 40 and not 20: it enters the numerator and the
    // divisor once each, and their ratio at f0 is its square. For 6 dB it is 1.4125, squared
    // 1.995.
    const double a = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * pi * f0_hz / rate_hz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double a0 = 1.0 + alpha / a;
    return {(1.0 + alpha * a) / a0, -2.0 * std::cos(w0) / a0, (1.0 - alpha * a) / a0,
            -2.0 * std::cos(w0) / a0, (1.0 - alpha / a) / a0};
}

// The three feedforward terms add up to zero, which removes a constant offset entirely. At f0 the
// gain equals q, so 0.7071 puts f0 at -3 dB, and towards Nyquist the gain tends to 1.
Biquad high_pass(double rate_hz, double f0_hz, double q)
{
    const double w0 = 2.0 * pi * f0_hz / rate_hz;
    const double alpha = std::sin(w0) / (2.0 * q);
    const double c = std::cos(w0);
    const double a0 = 1.0 + alpha;
    return {(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0,
            (1.0 - alpha) / a0};
}

// Evaluates the transfer function on the unit circle. The feedback terms are added in the
// denominator here and subtracted in filter, which is the same convention.
double magnitude_db(const Biquad& f, double rate_hz, double frequency_hz)
{
    const std::complex<double> z1 = std::polar(1.0, -2.0 * pi * frequency_hz / rate_hz);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> h = (f.b0 + f.b1 * z1 + f.b2 * z2) / (1.0 + f.a1 * z1 + f.a2 * z2);
    return amplitude_to_db(std::abs(h));
}

Samples filter(const Samples& in, const Biquad& f)
{
    Samples out(in.size());
    double x1 = 0;
    double x2 = 0;
    double y1 = 0;
    double y2 = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const double x = in[i];
        const double y = f.b0 * x + f.b1 * x1 + f.b2 * x2 - f.a1 * y1 - f.a2 * y2;
        // The older value must be moved before the newer one overwrites it. The filter starts from
        // silence and its ringing past the last input is cut off.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out[i] = y;
    }
    return out;
}

Degraded filtered(Degraded d, const Biquad& f)
{
    d.samples = filter(d.samples, f);
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        d.gain_db[static_cast<std::size_t>(t - 1)] +=
            magnitude_db(f, d.sample_rate_hz, file_frequency_hz(d, t));
    }
    drop_spectral_truths(d);
    return d;
}

// Bends the waveform by x + a x^2 + b x^3 and derives the truths from the identities for the
// square and cube of a sine, so it expects clean tones. The residual written here replaces an
// earlier one, so noise must be added afterwards.
Degraded distorted(Degraded d, double a, double b)
{
    for (double& x : d.samples) {
        x = x + a * x * x + b * x * x * x;
    }
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const auto i = static_cast<std::size_t>(t - 1);
        const double amplitude = db_to_amplitude(tone_level_dbfs(d, t));
        // With amplitude 1, a = 0.01 and b = 0.004, the fundamental is 1.003, the second harmonic
        // 0.005 and the third 0.001, which makes a THD of -45.9 dB.
        const double fundamental = amplitude + 0.75 * b * amplitude * amplitude * amplitude;
        const double second = std::abs(a) * amplitude * amplitude / 2.0;
        const double third = std::abs(b) * amplitude * amplitude * amplitude / 4.0;
        const int counted = harmonics_counted(file_frequency_hz(d, t), d.sample_rate_hz);
        Distortion truth;
        truth.harmonics = counted;
        if (counted > 0) {
            // Harmonics 2 and 3 are the only ones; the rest count as zero.
            const double third_counted = counted >= 2 ? third : 0.0;
            truth.thd_db = amplitude_to_db(std::hypot(second, third_counted) / fundamental);
        }
        d.distortion[i] = truth;
        // Every harmonic, aliased or not, stays in the residual.
        d.thdn_db[i] = amplitude_to_db(std::hypot(second, third) / fundamental);
        // Changed last, since the amplitude above was read from this same gain.
        d.gain_db[i] += amplitude_to_db(fundamental / amplitude);
    }
    return d;
}

Degraded with_noise(Degraded d, double level_dbfs, std::uint64_t seed)
{
    const Samples noise =
        white_noise(static_cast<std::int64_t>(d.samples.size()), level_dbfs, seed);
    for (std::size_t i = 0; i < d.samples.size(); ++i) {
        d.samples[i] += noise[i];
    }
    // Independent noises add in power, not in amplitude: two at -60 dBFS make -56.99 dBFS.
    const auto power = [](double db) { return std::pow(10.0, db / 10.0); };
    const double before = d.noise_dbfs ? power(*d.noise_dbfs) : 0.0;
    d.noise_dbfs = 10.0 * std::log10(before + power(level_dbfs));
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const auto i = static_cast<std::size_t>(t - 1);
        const double residual = d.thdn_db[i] ? power(*d.thdn_db[i]) : 0.0;
        // Just the new noise is added, because earlier noise is already in the residual. Both
        // levels are referred to a sine, so their difference is the power ratio: -60 dBFS under a
        // tone at -10 dBFS is -50 dB.
        d.thdn_db[i] = 10.0 * std::log10(residual + power(level_dbfs - tone_level_dbfs(d, t)));
    }
    return d;
}

// Zeroes a run, which must lie inside the samples, without moving what follows. Samples that were
// already zero are not counted as changed.
Degraded with_dropout(Degraded d, std::int16_t t, double offset_s, double length_s)
{
    const std::int64_t first = tone_offset_samples(d, t, offset_s);
    const std::int64_t count = count_of(length_s, d.sample_rate_hz);
    Gap gap{static_cast<double>(first) / d.sample_rate_hz, t, 0};
    for (std::int64_t i = first; i < first + count; ++i) {
        double& x = d.samples[static_cast<std::size_t>(i)];
        gap.changed_samples += x != 0.0 ? 1 : 0;
        x = 0.0;
    }
    d.gaps.push_back(gap);
    return d;
}

Degraded with_held(Degraded d, std::int16_t t, double offset_s, double length_s)
{
    const std::int64_t first = tone_offset_samples(d, t, offset_s);
    const std::int64_t count = count_of(length_s, d.sample_rate_hz);
    Gap gap{static_cast<double>(first) / d.sample_rate_hz, t, 0};
    // The value repeated is the one just before the run. At the very start of the file there is
    // none, and zero stands in.
    const double held = first > 0 ? d.samples[static_cast<std::size_t>(first - 1)] : 0.0;
    for (std::int64_t i = first; i < first + count; ++i) {
        double& x = d.samples[static_cast<std::size_t>(i)];
        gap.changed_samples += x != held ? 1 : 0;
        x = held;
    }
    d.gaps.push_back(gap);
    return d;
}

// What follows the cut moves up by count, but start_samples and clock_ppm still describe the
// ladder before it. Later tones therefore lie count samples earlier than file_position_samples
// says, so edits placed by tone belong before this call.
Degraded with_deletion(Degraded d, std::int16_t t, double offset_s, double length_s)
{
    const std::int64_t first = tone_offset_samples(d, t, offset_s);
    const std::int64_t count = count_of(length_s, d.sample_rate_hz);
    const auto at = d.samples.begin() + first;
    d.samples.erase(at, at + count);
    d.gaps.push_back({static_cast<double>(first) / d.sample_rate_hz, t, count});
    return d;
}

// Silences the slots from first on, then puts tones first to last back too early, each by its own
// random part of a period, and leaves the tones after last missing.
Degraded with_garbled_top(Degraded d, std::int16_t first, std::int16_t last, double lead_s,
                          std::uint64_t seed)
{
    constexpr double tail_level = 0.1;
    std::mt19937_64 engine(seed);
    // A copy from before the slots are cleared, since the moved tones are read from it.
    const Samples in = d.samples;
    const auto slot_samples = [&](std::int16_t t) {
        return std::pair{
            static_cast<std::int64_t>(file_position_samples(d, tone_start(t))),
            static_cast<std::int64_t>(file_position_samples(d, tone_start(t) + block_samples))};
    };
    for (std::int16_t t = first; t <= tone_count; ++t) {
        const auto [onset, end] = slot_samples(t);
        std::fill(d.samples.begin() + onset, d.samples.begin() + end, 0.0);
    }
    for (std::int16_t t = first; t <= last; ++t) {
        const auto [onset, end] = slot_samples(t);
        const double period_samples = d.sample_rate_hz / file_frequency_hz(d, t);
        // At 48000 Hz a lead of 10 ms is 480 samples; a tone of 1000 Hz has a period of 48, so a
        // draw of 0.5 adds 24 and the shift is 504. The first slot must begin at least this far
        // into the file.
        const std::int64_t by =
            count_of(lead_s, d.sample_rate_hz) +
            static_cast<std::int64_t>(std::floor(unit_uniform(engine) * period_samples));
        for (std::int64_t i = onset; i < end; ++i)
            d.samples[static_cast<std::size_t>(i - by)] += in[static_cast<std::size_t>(i)];
        if (t == last) {
            // The shift has emptied the last `by` samples of this slot; they get the tone at its
            // original place, at a tenth of its level.
            for (std::int64_t i = end - by; i < end; ++i)
                d.samples[static_cast<std::size_t>(i)] =
                    tail_level * in[static_cast<std::size_t>(i)];
        }
    }
    // Minus infinity marks the tones that are gone.
    for (auto t = static_cast<std::int16_t>(last + 1); t <= tone_count; ++t)
        d.gain_db[static_cast<std::size_t>(t - 1)] = -std::numeric_limits<double>::infinity();
    drop_spectral_truths(d);
    return d;
}

// Shifts each tone inside its slot by up to scatter periods either way, and lets the first tone of
// each group sound faintly ahead of its onset.
Degraded with_smeared_onsets(Degraded d, double scatter, double smear_s, double smear_level,
                             std::uint64_t seed)
{
    std::mt19937_64 engine(seed);
    const Samples in = d.samples;
    const std::int64_t smear = count_of(smear_s, d.sample_rate_hz);
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const auto onset = static_cast<std::int64_t>(file_position_samples(d, tone_start(t)));
        const auto end =
            static_cast<std::int64_t>(file_position_samples(d, tone_start(t) + block_samples));
        const double period_samples = d.sample_rate_hz / file_frequency_hz(d, t);
        const auto by = static_cast<std::int64_t>(
            std::lround((2 * unit_uniform(engine) - 1) * scatter * period_samples));
        std::fill(d.samples.begin() + onset, d.samples.begin() + end, 0.0);
        // The bounds keep both the target and the source within the slot. A shift of 10 leaves the
        // first 10 samples silent and drops the tone's last 10; a shift of -10 does the reverse.
        for (std::int64_t i = std::max(onset, onset + by); i < std::min(end, end + by); ++i)
            d.samples[static_cast<std::size_t>(i)] = in[static_cast<std::size_t>(i - by)];
        if ((t - 1) % tones_per_group != 0)
            continue;
        // The tone's opening is added to the samples before its onset, stopping short of the start
        // of the file. Tones are handled in order, so the slot before has been rewritten by now
        // and the smear is not erased.
        for (std::int64_t i = 0; i < smear && onset - smear + i >= 0; ++i)
            d.samples[static_cast<std::size_t>(onset - smear + i)] +=
                smear_level * in[static_cast<std::size_t>(onset + i)];
    }
    drop_spectral_truths(d);
    return d;
}

// The count starts afresh and includes samples that lie exactly on a limit, though their value
// does not change. clip_negative must not exceed clip_positive, as std::clamp requires.
Degraded clipped(Degraded d, double clip_positive, double clip_negative)
{
    d.clipped_samples = 0;
    for (double& x : d.samples) {
        if (x >= clip_positive || x <= clip_negative) {
            x = std::clamp(x, clip_negative, clip_positive);
            ++d.clipped_samples;
        }
    }
    return d;
}

// The speed error as a fraction, at t_s seconds of file time from the ladder's start. The drift
// term is zero at drift_centre_s.
double Speed::deviation(double t_s) const
{
    double d = (mean_ppm + drift_ppm_per_s * (t_s - drift_centre_s)) * ppm;
    for (const Modulation& m : modulations)
        d += m.depth * std::sin(2 * pi * m.rate_hz * t_s + m.phase_rad);
    return d;
}

// The exact integral of 1 + deviation from 0 to t_s, so it is zero at zero. The two must change
// together, as file_time_s uses deviation for the slope of this function. A modulation needs a
// rate other than zero, since its depth is divided by it.
double Speed::ladder_time_s(double t_s) const
{
    double tau =
        (1 + mean_ppm * ppm) * t_s + drift_ppm_per_s * ppm * (t_s * t_s / 2 - drift_centre_s * t_s);
    for (const Modulation& m : modulations) {
        const double w = 2 * pi * m.rate_hz;
        tau += m.depth / w * (std::cos(m.phase_rad) - std::cos(w * t_s + m.phase_rad));
    }
    return tau;
}

namespace {

// The file time (from the ladder's start) at which the warp reaches ladder
// time tau_s, by Newton's method on ladder_time_s.
double file_time_s(const Speed& speed, double tau_s)
{
    // The speed stays close to 1, so tau_s is a near first guess. With a constant 100 ppm and
    // tau_s = 1000, the first step already gives 999.90001.
    double t = tau_s;
    for (int i = 0; i < 8; ++i)
        t -= (speed.ladder_time_s(t) - tau_s) / (1 + speed.deviation(t));
    return t;
}

}  // namespace

// Computes each file sample directly from the tone's formula at the warped ladder time, so no
// interpolator adds errors of its own. Silence of lead_s stands before and after the ladder.
Degraded warped(const Speed& speed, double rate_hz, double lead_s)
{
    Degraded d;
    d.sample_rate_hz = rate_hz;
    const auto lead = static_cast<std::int64_t>(std::llround(lead_s * rate_hz));
    const double end_s = file_time_s(speed, static_cast<double>(sample_count) / sample_rate_hz);
    const auto count = lead + static_cast<std::int64_t>(std::ceil(end_s * rate_hz)) + lead;
    d.samples.assign(static_cast<std::size_t>(count), 0.0);
    for (std::int64_t n = lead; n < count; ++n) {
        const double ladder =
            speed.ladder_time_s(static_cast<double>(n - lead) / rate_hz) * sample_rate_hz;
        // Past the ladder's end the sample stays zero; the test also keeps the index into the
        // schedule in range.
        if (!(ladder >= 0 && ladder < sample_count))
            continue;
        const Slot& slot = schedule[static_cast<std::size_t>(ladder / block_samples)];
        if (slot.is_silence())
            continue;
        // The count is fractional and restarts in each slot, so a tone begins at phase zero
        // whatever the speed was before it.
        const double count_in_tone = ladder - slot.first_sample;
        const double arg =
            ((slot.frequency_hz / static_cast<double>(sample_rate_hz)) * count_in_tone) *
            phase_factor;
        d.samples[static_cast<std::size_t>(n)] = to_sample(std::sin(arg)) / full_scale_codes;
    }
    // With drift or modulation, the nominal lead and mean speed need not match the line that fits
    // the tones best, so the truths are taken from that line.
    const TimeBase base = mean_time_base(speed, rate_hz, lead_s);
    d.start_samples = base.start_samples;
    d.clock_ppm = base.clock_ppm;
    return d;
}

// Fits a straight line to file time against ladder time over the tones, and returns its start and
// clock error. At least one tone must lie below the limit, or the means would divide by zero.
TimeBase mean_time_base(const Speed& speed, double rate_hz, double lead_s)
{
    // Each tone's central 160 ms, sampled every millisecond of ladder time.
    constexpr double guard_s = 0.020;
    constexpr double window_s = 0.160;
    constexpr double step_s = 0.001;
    std::vector<std::pair<double, double>> points;  // (ladder time, file time), s
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        if (!(frequency(t) < harmonic_limit_of_nyquist * rate_hz / 2))
            continue;
        const double onset_s = static_cast<double>(tone_start(t)) / sample_rate_hz;
        // Rounded, because 0.160 / 0.001 need not come out as exactly 160 in doubles. The points
        // run from 20 to 179 ms after the onset.
        const auto steps = static_cast<int>(std::lround(window_s / step_s));
        for (int i = 0; i < steps; ++i) {
            const double u = guard_s + i * step_s;
            points.emplace_back(onset_s + u, file_time_s(speed, onset_s + u));
        }
    }
    // The least-squares line of file time against ladder time.
    double mean_tau = 0;
    double mean_t = 0;
    for (const auto& p : points) {
        mean_tau += p.first;
        mean_t += p.second;
    }
    mean_tau /= static_cast<double>(points.size());
    mean_t /= static_cast<double>(points.size());
    double sxy = 0;
    double sxx = 0;
    for (const auto& p : points) {
        // Deviations from the means keep the sums small, so the slight departure of the slope from
        // 1 is not lost in rounding.
        sxy += (p.first - mean_tau) * (p.second - mean_t);
        sxx += (p.first - mean_tau) * (p.first - mean_tau);
    }
    const double slope = sxy / sxx;  // file seconds a ladder second: 1 / (1 + clock)
    const double offset_s = mean_t - slope * mean_tau;
    const double mean_d = 1 / slope - 1;
    // offset_s is the file time at which the line passes ladder time zero, counted from the end of
    // the lead. For a steady 100 ppm the slope is 1 / 1.0001, the offset zero and the clock 100
    // ppm.
    return {(lead_s + offset_s) * rate_hz, mean_d / ppm};
}

}  // namespace toneladder::degrade
