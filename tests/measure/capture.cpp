/*
 * Builds test captures by altering a ladder's samples and, in the same call, the truths carried
 * beside them: start, clock, gaps, gains and distortion. Echoes are turned into an impulse
 * response and take the same FFT convolution as any other response, which drops the tone truths
 * and the gaps. Cutting, doubling and repeating leave the tone truths as they were. Hard clipping
 * works out new ones from the gains it finds, so it has to come before a step that drops them. The
 * filter designers and the phase reader work on biquads alone and touch no capture.
 */
#include "measure/capture.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>

namespace toneladder::degrade {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double ppm = 1e-6;
using Complex = std::complex<double>;

// A room's tail is kept until it has fallen this far.
constexpr double tail_kept_db = 90;
// The tones' own peak: code 32767 of 32768.
constexpr double reference_peak = 32767.0 / full_scale_codes;
// THD counts harmonics 2..9 below this fraction of Nyquist.
constexpr int first_harmonic = 2;
constexpr int last_harmonic = 9;
constexpr double harmonic_limit_of_nyquist = 0.95;
// The clipped sine's Fourier series, by the trapezoid rule over one period:
// exact to 1e-9 of the fundamental at this many points, kinks and all.
constexpr int series_points = 1 << 16;
// Harmonics that are all zero (a clipped sine has only odd ones) read this
// far below the fundamental, standing for minus infinity.
constexpr double absent_harmonics_db = -300;

double db_to_amplitude(double db) { return std::pow(10.0, db / 20.0); }

std::int64_t samples_of(double seconds, double rate_hz)
{
    // Rounds to the nearest sample, so a product such as 30869.9999 still gives 30870.
    return static_cast<std::int64_t>(std::llround(seconds * rate_hz));
}

// In place, radix 2, size a power of two; `inverse` without the 1/n.
void fft(std::vector<Complex>& a, bool inverse)
{
    const std::size_t n = a.size();
    // Bit-reversal reordering: j counts with its bits mirrored, so for n = 8, i = 1, 2, 3 meet j =
    // 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(a[i], a[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = (inverse ? 2 : -2) * pi / static_cast<double>(length);
        for (std::size_t i = 0; i < n; i += length) {
            for (std::size_t k = 0; k < length / 2; ++k) {
                // Each twiddle is computed afresh rather than by repeated multiplication, so
                // rounding errors do not build up along a long block.
                const Complex w = std::polar(1.0, angle * static_cast<double>(k));
                const Complex u = a[i + k];
                const Complex v = a[i + k + length / 2] * w;
                a[i + k] = u + v;
                a[i + k + length / 2] = u - v;
            }
        }
    }
}

Samples convolve(const Samples& x, const Samples& h)
{
    const std::size_t length = x.size() + h.size() - 1;
    std::size_t n = 1;
    // An FFT product is a circular convolution; padding to at least the full linear length keeps
    // the tail from wrapping onto the start. Sizes 5 and 4 give length 8 and n = 8.
    while (n < length) {
        n <<= 1;
    }
    std::vector<Complex> a(x.begin(), x.end());
    std::vector<Complex> b(h.begin(), h.end());
    a.resize(n);
    b.resize(n);
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] *= b[i];
    }
    fft(a, true);
    Samples y(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The inverse transform leaves out the 1/n, so it is applied here.
        y[i] = a[i].real() / static_cast<double>(n);
    }
    return y;
}

void drop_tone_truths(Degraded& d)
{
    // NaN compares unequal to everything, so a check against a dropped gain fails instead of
    // passing on a stale figure.
    d.gain_db.fill(std::numeric_limits<double>::quiet_NaN());
    d.distortion.fill(std::nullopt);
    d.thdn_db.fill(std::nullopt);
    d.noise_dbfs.reset();
}

// Coefficient k of the sine series of clamp(A sin, -level, level).
double clipped_sine_coefficient(double amplitude, double level, int k)
{
    // Over a whole period the two end points coincide, so the trapezoid rule is a plain sum. With
    // level at or above amplitude, k = 1 gives the amplitude back and higher k give nearly zero.
    double sum = 0;
    for (int i = 0; i < series_points; ++i) {
        const double theta = 2 * pi * i / series_points;
        sum += std::clamp(amplitude * std::sin(theta), -level, level) * std::sin(k * theta);
    }
    return 2 * sum / series_points;
}

}  // namespace

Samples room_response(const Room& room, double rate_hz)
{
    // The decay is linear in dB, so 90 dB takes 1.5 times rt60: 0.45 s for 0.3 s.
    const double kept_s = room.rt60_s * tail_kept_db / 60;
    const std::int64_t first = samples_of(room.first_reflection_s, rate_hz);
    const std::int64_t length = first + samples_of(kept_s, rate_hz);
    // The noise level asked for here does not matter, since the tail is rescaled below.
    Samples h = white_noise(length, 0, room.seed);
    // Matters when the first reflection rounds to sample 0: the loop would then count this sample
    // as tail energy.
    h[0] = 0;
    double tail_energy = 0;
    for (std::int64_t i = 0; i < length; ++i) {
        const double t_s = static_cast<double>(i - first) / rate_hz;
        double& v = h[static_cast<std::size_t>(i)];
        v = i < first ? 0.0 : v * std::pow(10.0, -3 * t_s / room.rt60_s);  // -60 dB at rt60
        tail_energy += v * v;
    }
    // The direct sound has energy 1, so the tail's must become 10^(-drr/10): about 39.8 at -16 dB.
    const double scale = std::sqrt(std::pow(10.0, -room.drr_db / 10) / tail_energy);
    for (double& v : h) {
        v *= scale;
    }
    // Set after the scaling, which would otherwise change the direct sound too.
    h[0] = 1.0;
    return h;
}

Degraded convolved(Degraded d, const Samples& impulse_response)
{
    d.samples = convolve(d.samples, impulse_response);
    drop_tone_truths(d);
    d.gaps.clear();
    return d;
}

Degraded echoed(Degraded d, const std::vector<Echo>& echoes)
{
    std::int64_t longest = 0;
    for (const Echo& e : echoes) {
        longest = std::max(longest, e.delay_samples);
    }
    // With no echoes this is the single tap 1.0: the samples pass through, but the tone truths and
    // gaps are still dropped.
    Samples h(static_cast<std::size_t>(longest) + 1, 0.0);
    h[0] = 1.0;
    for (const Echo& e : echoes) {
        // Adding lets echoes with equal delays sum, and a delay of 0 changes the direct sound.
        // Delays must not be negative, as they index the response.
        h[static_cast<std::size_t>(e.delay_samples)] += e.gain;
    }
    return convolved(std::move(d), h);
}

Degraded cut(Degraded d, double from_s, double to_s)
{
    const std::int64_t size = static_cast<std::int64_t>(d.samples.size());
    const std::int64_t first =
        std::clamp<std::int64_t>(samples_of(from_s, d.sample_rate_hz), 0, size);
    // The lower bound is first, so an end before the beginning gives an empty take, not a reversed
    // range.
    const std::int64_t last =
        std::clamp<std::int64_t>(samples_of(to_s, d.sample_rate_hz), first, size);
    d.samples = Samples(d.samples.begin() + first, d.samples.begin() + last);
    // Uses the clamped, rounded sample, so a cut asked for before the file's beginning moves
    // nothing. Cutting at 1.4 s at 22050 Hz moves the start by -30870.
    d.start_samples -= static_cast<double>(first);
    const double first_s = static_cast<double>(first) / d.sample_rate_hz;
    const double last_s = static_cast<double>(last) / d.sample_rate_hz;
    std::vector<Gap> kept;
    for (Gap g : d.gaps) {
        if (g.time_s >= first_s && g.time_s < last_s) {
            g.time_s -= first_s;
            kept.push_back(g);
        }
    }
    d.gaps = kept;
    return d;
}

Degraded two_takes(const Degraded& d, double between_s)
{
    Degraded both = d;
    const Samples silence = digital_silence(samples_of(between_s, d.sample_rate_hz));
    both.samples.insert(both.samples.end(), silence.begin(), silence.end());
    // Copied from d, not from both: a vector cannot insert a range of itself, as growing
    // invalidates the iterators.
    both.samples.insert(both.samples.end(), d.samples.begin(), d.samples.end());
    return both;
}

Degraded with_repeat(Degraded d, std::int16_t t, double offset_s, double length_s)
{
    const double tone_first = file_position_samples(d, tone_start(t)) + offset_s * d.sample_rate_hz;
    const auto first = static_cast<std::int64_t>(std::llround(tone_first));
    const std::int64_t count = samples_of(length_s, d.sample_rate_hz);
    // The stretch is copied out first because the insertion may move the samples. It must lie
    // wholly inside the file.
    const Samples again(d.samples.begin() + first, d.samples.begin() + first + count);
    d.samples.insert(d.samples.begin() + first + count, again.begin(), again.end());
    // The gap sits where the second playing begins, its count positive for samples added. With
    // first 1000 and count 100, the copy goes in at 1100 and old sample 1100 moves to 1200.
    d.gaps.push_back({static_cast<double>(first + count) / d.sample_rate_hz, t, count});
    return d;
}

Degraded hard_clipped(Degraded d, double level)
{
    d = clipped(std::move(d), level, -level);
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const auto i = static_cast<std::size_t>(t - 1);
        // Reads the gain from before clipping, so this must precede the update at the end of the
        // loop.
        const double amplitude = reference_peak * db_to_amplitude(d.gain_db[i]);
        const double fundamental = clipped_sine_coefficient(amplitude, level, 1);
        const double nyquist_hz = d.sample_rate_hz / 2;
        Distortion truth;
        double harmonic_power = 0;
        for (int k = first_harmonic; k <= last_harmonic; ++k) {
            // At 22050 Hz the limit is 10473.75 Hz, so a 2000 Hz tone counts harmonics 2 to 5, and
            // a 6000 Hz tone none, which leaves its THD unset.
            if (k * file_frequency_hz(d, t) < harmonic_limit_of_nyquist * nyquist_hz) {
                ++truth.harmonics;
                const double b = clipped_sine_coefficient(amplitude, level, k);
                harmonic_power += b * b;
            }
        }
        if (truth.harmonics > 0) {
            // A harmonic power of exactly zero would give minus infinity; the floor keeps the
            // truth finite.
            truth.thd_db = std::max(10 * std::log10(harmonic_power / (fundamental * fundamental)),
                                    absent_harmonics_db);
        }
        d.distortion[i] = truth;
        d.gain_db[i] += 20 * std::log10(fundamental / amplitude);
        d.thdn_db[i].reset();
    }
    return d;
}

std::vector<Biquad> butterworth_high_pass(double rate_hz, double f0_hz)
{
    // The Qs are 1 / (2 cos(pi/8)) and 1 / (2 cos(3 pi/8)), from the fourth-order pole angles.
    constexpr double q_low = 0.54119610;
    constexpr double q_high = 1.30656296;
    return {high_pass(rate_hz, f0_hz, q_low), high_pass(rate_hz, f0_hz, q_high)};
}

std::vector<Biquad> butterworth_low_pass(double rate_hz, double f0_hz, int order)
{
    const double wc = 2 * rate_hz * std::tan(pi * f0_hz / rate_hz);
    std::vector<Biquad> sections;
    // One pass per conjugate pair: order 4 puts poles at 112.5 and 157.5 degrees. An odd order's
    // real pole would be left out, hence the even order.
    for (int k = 1; 2 * k <= order; ++k) {
        // The pole in the upper left half plane; its conjugate makes the pair.
        const Complex s_pole = std::polar(wc, pi * (2.0 * k + order - 1) / (2.0 * order));
        const Complex z_pole = (2 * rate_hz + s_pole) / (2 * rate_hz - s_pole);
        Biquad f;
        f.a1 = -2 * z_pole.real();
        f.a2 = std::norm(z_pole);
        // At DC the numerator sums to 4 gain and the denominator to 1 + a1 + a2, so this makes
        // their ratio 1.
        const double gain = (1 + f.a1 + f.a2) / 4;
        f.b0 = gain;
        f.b1 = 2 * gain;
        f.b2 = gain;
        sections.push_back(f);
    }
    return sections;
}

double phase_deg(const std::vector<Biquad>& sections, double rate_hz, double frequency_hz)
{
    const Complex z1 = std::polar(1.0, -2 * pi * frequency_hz / rate_hz);  // z^-1
    Complex h = 1.0;
    for (const Biquad& f : sections) {
        h *= (f.b0 + f.b1 * z1 + f.b2 * z1 * z1) / (1.0 + f.a1 * z1 + f.a2 * z1 * z1);
    }
    // The sections are multiplied before the angle is taken, so a cascade's total phase wraps
    // once, here.
    return std::arg(h) * 180 / pi;
}

Degraded resampled_poly(Degraded d, double rate_hz, std::int64_t up, std::int64_t down)
{
    constexpr double kaiser_beta = 5.0;
    constexpr std::int64_t half_length_per_rate = 10;
    const std::int64_t half = half_length_per_rate * std::max(up, down);
    // The filter at the zero-stuffed rate, tap j at h[j + half]: its cutoff
    // 1 / max(up, down) of that rate's Nyquist, its sum (the gain at DC) up.
    const double cutoff = 1.0 / static_cast<double>(std::max(up, down));
    std::vector<double> h(static_cast<std::size_t>(2 * half + 1));
    double sum = 0;
    for (std::int64_t j = -half; j <= half; ++j) {
        const double edge = static_cast<double>(j) / static_cast<double>(half);
        const double arg = pi * cutoff * static_cast<double>(j);
        const double sinc = j == 0 ? 1.0 : std::sin(arg) / arg;
        // The Kaiser window's usual division by I0(beta) is left out, because scaling by the sum
        // below cancels any constant factor.
        const double tap = cutoff * sinc * bessel_i0(kaiser_beta * std::sqrt(1.0 - edge * edge));
        h[static_cast<std::size_t>(j + half)] = tap;
        sum += tap;
    }
    for (double& tap : h) {
        // Zero-stuffing keeps one sample in up, so the taps must sum to up for a steady level to
        // come through unchanged.
        tap *= static_cast<double>(up) / sum;
    }
    const auto n = static_cast<std::int64_t>(d.samples.size());
    // Rounds up, to count each output lying before input sample n: 10 samples with up 2 and down 3
    // give 7, the last at input 9.
    const std::int64_t count = (n * up + down - 1) / down;
    Samples y(static_cast<std::size_t>(count), 0.0);
    for (std::int64_t i = 0; i < count; ++i) {
        // Input k weighs in with tap i down - k up, within the filter.
        const std::int64_t centre = i * down;
        // Rounds up here and down below, to stay inside the taps. With up 3, down 2 and half 30,
        // output 20 has centre 40 and begins at k = 4, tap index 58; k = 3 would need index 61 of
        // 0 to 60.
        const std::int64_t first = std::max<std::int64_t>(0, (centre - half + up - 1) / up);
        const std::int64_t last = std::min(n - 1, (centre + half) / up);
        double v = 0;
        for (std::int64_t k = first; k <= last; ++k) {
            v += d.samples[static_cast<std::size_t>(k)] *
                 h[static_cast<std::size_t>(centre - k * up + half)];
        }
        y[static_cast<std::size_t>(i)] = v;
    }
    const double step = static_cast<double>(down) / static_cast<double>(up);  // input per output
    d.samples = std::move(y);
    d.start_samples /= step;
    // Still needs the old sample rate, as the gaps do, so the rate is replaced after both. From
    // 44100 to 48000 Hz with 160/147, the factor is exactly 1 and the clock stays.
    d.clock_ppm = ((1.0 + d.clock_ppm * ppm) * rate_hz * step / d.sample_rate_hz - 1.0) / ppm;
    for (Gap& g : d.gaps) {
        // From seconds to input samples, to output samples, then to seconds at the new rate.
        g.time_s = g.time_s * d.sample_rate_hz / step / rate_hz;
    }
    d.sample_rate_hz = rate_hz;
    drop_tone_truths(d);
    return d;
}

}  // namespace toneladder::degrade
