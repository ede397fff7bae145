#include "measure/analysis/speed.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/portable_math.h"

namespace toneladder::measure {

namespace {

// The pieces are read from this far inside each tone's edges: the track's
// figures are those of the pieces inside the measuring windows, where a
// filter or a codec has settled, and the pieces outside them only bridge
// the gaps between tones, the shorter the better (across 8 ms, a flutter
// of 0.2 % at 20 Hz moves the position a hundredth of a sample from the
// bridge), ending where the tone's edges do.
constexpr double track_guard_s = 0.004;
// A piece is 1 ms, and at least one cycle of its tone.  Why 1 ms: at the
// ladder's levels over 16-bit noise (about 90 dB), a 3-parameter fit of
// 1 ms (48 samples at 48 kHz) reads the phase to about 1e-5 rad, so that
// five pieces give the speed to a fraction of a ppm at the lowest tone;
// the modulations of interest (wow and flutter, up to 20 Hz) turn a tone's
// phase by under 0.2 rad a millisecond, so the phases unwrap from piece to
// piece; and at 20 Hz a millisecond's average takes 0.07 % of the depth.
// A noisier capture widens the speed's scatter, not the piece: its
// significance is judged against it (see speed_varies).
constexpr double piece_s = 0.001;
// The speed at a piece is the slope of the line through the phases of this
// many pieces centred on it: 5 ms, which leaves 98 % of a 20 Hz flutter.
constexpr std::size_t slope_pieces = 5;
// A tone is read only where its pieces stand this far above what they
// leave (median over the tone), and where no piece falls this far below
// the tone's median amplitude (a dropout) or turns this much more than its
// neighbours (samples lost or repeated): such a tone says nothing of the
// speed.
constexpr double min_piece_snr_db = 20;
constexpr double max_piece_dip_db = 3;
constexpr double max_phase_curvature_rad = 0.2;
// The tones are read as this many jobs, each every fourth tone, on the
// threads the caller has (as the harmonics are: a job a tone costs more
// in starting threads than a tone takes).
constexpr std::size_t track_jobs = 4;
// A tone whose speed is off the timeline's by more than this is read again
// at its own.
constexpr double retune_ppm = 10;
// The track is given every 10 ms.
constexpr double track_step_s = 0.010;
// A speed within this of its mean is constant to every figure the report
// gives (at 11 kHz, 20 ppm held for a second moves the phase by 80 degrees,
// but a modulation that small swings the position by a hundredth of a
// sample); beyond it the tones are measured against the track.  The
// picture's panel shows the track beyond it too.
constexpr double speed_varies_ppm = 20;
// The track's figures of its deviation are given where the noise's scatter
// is at most max_noise_ppm, or where noise_peaks times it is at most
// peak_share of the deviation's peak.
constexpr double max_noise_ppm = 1;
// A track that strays beyond speed_varies_ppm is the capture's speed only
// where it breaks off between consecutive tones by at most this share of
// how far it strays (the median break).
constexpr double max_break_share = 0.3;
constexpr double noise_peaks = 4;
constexpr double peak_share = 0.05;
// A tone straying from the track's line more than this many times as far
// as the median tone is left out of the track.
constexpr double lone_stray_factor = 2;
// The rates searched for the deviation's strongest, Hz: from one cycle in
// the ladder's ten seconds to the track's 10 ms Nyquist's half.
constexpr double lowest_rate_hz = 0.1;
constexpr double highest_rate_hz = 25;
constexpr double rate_step_hz = 0.005;
// One rate resolves the deviation where a sinusoid at it explains at least
// this share of the deviation's variance.
constexpr double min_explained_share = 0.5;
// The resampler: a Kaiser-windowed sinc of this many taps either side,
// beta 9 (about 90 dB), its table this many steps a sample, read by
// linear interpolation (errors near 1e-5, -100 dB).
constexpr int kernel_half_taps = 96;
constexpr double kernel_beta = 8;
constexpr int kernel_steps = 512;
// Every tone lies on a 250 Hz grid: a group's tones' phases agree every
// 4 ms.  The agreement is searched in steps of a quarter sample, then
// refined.
constexpr double group_rate_hz = 250;
constexpr double group_search_step = 0.25;
constexpr double fine_search_step = 0.05;
constexpr std::size_t min_group_tones = 3;
// The envelope's placing is off by up to about a cycle of the group's
// lowest tone (its tones' own errors, a hundredth of a sample each, weigh
// 25 times more in the envelope's slope); the phases are searched this many
// cycles either side of it.  A cycle off, the group's highest tone stands
// 0.5 rad or more off the others, which the agreement sees.
constexpr double fine_search_cycles = 1.5;
constexpr double golden = 1.6180339887498949;
// The offset is tabulated every this many samples.
constexpr double offset_grid_samples = 16;
// The resampler passes a tone up to this share of Nyquist: one at 0.975
// (10750 Hz at 22050 Hz) loses at most 0.012 dB between samples, one at
// 0.98 up to 0.19 dB, at 0.99 (11000 Hz) up to 3 dB.  No tone beyond it is
// measured against the tracked time base, nor read for it.
constexpr double unwarp_nyquist_fraction = 0.976;

double db_to_power(double db) { return std::pow(10.0, db / 10); }

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

struct Piece {
    double centre = 0;
    // The fit's a sin + b cos as the phasor b + i a, and the phase omega
    // first it is counted from: the phase is arg less that, read only as
    // the turn from the piece before where it can be (piece_turn_from).
    double sin_part = 0;
    double cos_part = 0;
    double first_phase_rad = 0;
    // Squared: the judgements compare them, and a square root a piece
    // would cost as much as its sums.
    double amplitude_squared = 0;
    double residual_mean_square = 0;
};

// The basis of a tone's pieces, n samples at omega from each piece's first
// sample: every piece of a tone shares it, so that a piece costs three
// sums of products of its samples with a table.
struct PieceBasis {
    double omega = 0;
    std::vector<double> c;  // cos(omega j), j = 0..n-1
    std::vector<double> s;
    // [cc cs c1; cs ss s1; c1 s1 n] and its cofactors.
    double cc = 0;
    double cs = 0;
    double c1 = 0;
    double ss = 0;
    double s1 = 0;
    double n = 0;
    double det = 0;
};

PieceBasis piece_basis(std::int64_t n, double omega)
{
    PieceBasis b;
    b.omega = omega;
    b.n = static_cast<double>(n);
    for (std::int64_t j = 0; j < n; ++j) {
        const double c = portable::cos(omega * static_cast<double>(j));
        const double s = portable::sin(omega * static_cast<double>(j));
        b.c.push_back(c);
        b.s.push_back(s);
        b.cc += c * c;
        b.cs += c * s;
        b.c1 += c;
        b.ss += s * s;
        b.s1 += s;
    }
    b.det = b.cc * (b.ss * b.n - b.s1 * b.s1) - b.cs * (b.cs * b.n - b.s1 * b.c1) +
            b.c1 * (b.cs * b.s1 - b.ss * b.c1);
    return b;
}

// The 3-parameter least-squares fit (a sin + b cos + dc at omega, phase
// counted from file sample 0) of x[first, first + n); first_phase_rad is
// omega first, modulo 2 pi.
Piece fit_piece(SampleView x, std::int64_t first, double first_phase_rad, const PieceBasis& b)
{
    double xc = 0;
    double xs = 0;
    double x1 = 0;
    double xx = 0;
    const float* from = x.data() + first;
    const std::size_t n = b.c.size();
    for (std::size_t j = 0; j < n; ++j) {
        const double v = from[j];
        xc += v * b.c[j];
        xs += v * b.s[j];
        x1 += v;
        xx += v * v;
    }
    Piece out;
    out.centre = static_cast<double>(first) + (b.n - 1) / 2;
    if (!(std::fabs(b.det) > 0))
        return out;
    // Cramer's rule on the 3 x 3 normal equations.
    const double m = b.n;
    const double p = (xc * (b.ss * m - b.s1 * b.s1) - b.cs * (xs * m - b.s1 * x1) +
                      b.c1 * (xs * b.s1 - b.ss * x1)) /
                     b.det;
    const double q = (b.cc * (xs * m - x1 * b.s1) - xc * (b.cs * m - b.s1 * b.c1) +
                      b.c1 * (b.cs * x1 - xs * b.c1)) /
                     b.det;
    const double d = (b.cc * (b.ss * x1 - b.s1 * xs) - b.cs * (b.cs * x1 - xs * b.c1) +
                      xc * (b.cs * b.s1 - b.ss * b.c1)) /
                     b.det;
    // x ~ p cos + q sin = A sin(omega j + phase), A sin(phase) = p,
    // A cos(phase) = q; j counts from the piece's first sample.
    out.amplitude_squared = p * p + q * q;
    out.sin_part = p;
    out.cos_part = q;
    out.first_phase_rad = first_phase_rad;
    const double explained = p * xc + q * xs + d * x1;
    out.residual_mean_square = std::max(xx - explained, 0.0) / m;
    return out;
}

// The piece's phase, radians: as fitted, less the phase it is counted from.
double phase_of(const Piece& p)
{
    return portable::atan2(p.sin_part, p.cos_part) - p.first_phase_rad;
}

// atan(u) for |u| <= small_turn_ratio by its series, to a unit in the
// last place: the turn between a tone's pieces is that small but where
// the speed jumps, and an arctangent there costs as much as a piece's sums.
constexpr double small_turn_ratio = 0.25;
constexpr int small_turn_terms = 14;  // 0.25^29 / 29: 1e-19

double small_atan(double u)
{
    const double u2 = u * u;
    double sum = 0;
    for (int k = small_turn_terms - 1; k >= 0; --k)
        sum = (k % 2 == 0 ? 1.0 : -1.0) / (2 * k + 1) + u2 * sum;
    return u * sum;
}

// The turn of piece b's phase from piece a's, radians in (-pi, pi], where
// b's is counted from turn_rad (its cosine and sine given) later than a's.
double piece_turn_from(const Piece& a, const Piece& b, double turn_cos, double turn_sin)
{
    // b's phasor against a's, turned back by turn_rad.
    const double re = b.cos_part * a.cos_part + b.sin_part * a.sin_part;
    const double im = b.sin_part * a.cos_part - b.cos_part * a.sin_part;
    const double x = re * turn_cos + im * turn_sin;
    const double y = im * turn_cos - re * turn_sin;
    if (x > 0 && std::fabs(y) <= small_turn_ratio * x)
        return small_atan(y / x);
    return portable::atan2(y, x);
}

// The slope of the least-squares line through (x, y) at indices [lo, hi).
double slope(const std::vector<double>& x, const std::vector<double>& y, std::size_t lo,
             std::size_t hi)
{
    double mx = 0;
    double my = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        mx += x[i];
        my += y[i];
    }
    const auto n = static_cast<double>(hi - lo);
    mx /= n;
    my /= n;
    double sxy = 0;
    double sxx = 0;
    for (std::size_t i = lo; i < hi; ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
    }
    return sxx > 0 ? sxy / sxx : 0;
}

// A tone's speed at file sample p against the timeline's, relative: linear
// between its pieces, held at its ends.
double local_relative(const ToneTrack& t, const Timeline& timeline, double p)
{
    const std::vector<double>& at = t.file_samples;
    const auto j = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), p) - at.begin());
    double v = 0;
    if (j == 0) {
        v = t.ppm.front();
    } else if (j == at.size()) {
        v = t.ppm.back();
    } else {
        const double f = (p - at[j - 1]) / (at[j] - at[j - 1]);
        v = t.ppm[j - 1] * (1 - f) + t.ppm[j] * f;
    }
    return (1 + v * ppm) / (1 + timeline.clock_ppm * ppm) - 1;
}

// The tone at index k read in pieces; empty where it says nothing of the speed.
// With `local`, an earlier read of the tone, each piece is fitted at the
// speed that read had there rather than at one: near Nyquist a tone and its
// image are too near to part in 1 ms, and a fit off the tone's frequency
// reads a phase off by about the frequency's error times the piece.
ToneTrack tone_track(SampleView x, const Timeline& timeline, std::size_t k, double relative = 0,
                     const ToneTrack* local = nullptr)
{
    const Slot& slot = tone_slot(k);
    const double rate = timeline.rate_hz;
    const double omega = timeline.omega_rad(slot.tone);
    const auto piece =
        static_cast<std::int64_t>(std::max(std::ceil(piece_s * rate), std::ceil(2 * pi / omega)));
    const double guard = track_guard_s * sample_rate_hz;
    const Span window = measuring_window(timeline, slot);
    const double onset = timeline.position_samples(slot.first_sample);
    const auto first =
        static_cast<std::int64_t>(std::ceil(timeline.position_samples(slot.first_sample + guard)));
    const auto last = static_cast<std::int64_t>(
        std::floor(timeline.position_samples(slot.first_sample + block_samples - guard)));
    ToneTrack t;
    t.index = k;
    t.omega_rad = omega;
    if (first < 0 || last > static_cast<std::int64_t>(x.size()) || last - first < 4 * piece)
        return t;
    std::vector<Piece> pieces;
    pieces.reserve(static_cast<std::size_t>((last - first) / piece));
    const double omega_fit = omega * (1 + relative);
    const PieceBasis basis = piece_basis(piece, omega_fit);
    const double piece_turn_rad = std::remainder(omega_fit * static_cast<double>(piece), 2 * pi);
    double first_phase = std::remainder(omega_fit * static_cast<double>(first), 2 * pi);
    for (std::int64_t at = first; at + piece <= last; at += piece) {
        if (local) {
            const double centre = static_cast<double>(at) + static_cast<double>(piece - 1) / 2;
            const double omega_here = omega * (1 + local_relative(*local, timeline, centre));
            // As the fit at omega_fit has it: the phase at the piece's
            // centre, less omega_fit's turn from file sample 0 to there.
            const double from_rad = std::remainder(
                omega_fit * centre - omega_here * (centre - static_cast<double>(at)), 2 * pi);
            pieces.push_back(fit_piece(x, at, from_rad, piece_basis(piece, omega_here)));
        } else {
            pieces.push_back(fit_piece(x, at, first_phase, basis));
        }
        first_phase += piece_turn_rad;
    }
    const auto inside = [&window](const Piece& p) {
        return p.centre >= static_cast<double>(window.first) &&
               p.centre <= static_cast<double>(window.first + window.count - 1);
    };
    std::vector<double> amplitudes;
    std::vector<double> residuals;
    amplitudes.reserve(pieces.size());
    residuals.reserve(pieces.size());
    for (const Piece& p : pieces) {
        if (inside(p)) {
            amplitudes.push_back(p.amplitude_squared);
            residuals.push_back(p.residual_mean_square);
        }
    }
    // Squares throughout: the amplitude's against sqrt(2) times the RMS.
    const std::size_t window_pieces = amplitudes.size();
    const double amplitude = median(std::move(amplitudes));
    if (window_pieces < slope_pieces ||
        !(amplitude > db_to_power(min_piece_snr_db) * 2 * median(std::move(residuals))))
        return t;
    // The pieces outside the window, there only to bridge the gaps, end
    // where the tone's edges (or a filter's ringing at them) begin.
    const double dip = amplitude / db_to_power(max_piece_dip_db);
    std::size_t from = 0;
    while (from < pieces.size() && !inside(pieces[from]) && !(pieces[from].amplitude_squared > dip))
        ++from;
    std::size_t to = pieces.size();
    while (to > from && !inside(pieces[to - 1]) && !(pieces[to - 1].amplitude_squared > dip))
        --to;
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(to), pieces.end());
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(from));
    // Each phase the last one's turned by the turn between them: pieces
    // fitted at one frequency are counted from phases piece_turn_rad apart.
    const double turn_cos = portable::cos(piece_turn_rad);
    const double turn_sin = portable::sin(piece_turn_rad);
    std::vector<double> phase;
    phase.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& p = pieces[i];
        if (!(p.amplitude_squared > dip))
            return t;
        if (phase.empty() || local) {
            double ph = phase_of(p);
            if (!phase.empty())
                ph = phase.back() + std::remainder(ph - phase.back(), 2 * pi);
            phase.push_back(ph);
        } else {
            phase.push_back(phase.back() + piece_turn_from(pieces[i - 1], p, turn_cos, turn_sin));
        }
    }
    for (std::size_t i = 2; i < phase.size(); ++i) {
        if (std::fabs(phase[i] - 2 * phase[i - 1] + phase[i - 2]) > max_phase_curvature_rad)
            return t;
    }
    t.file_samples.reserve(pieces.size());
    t.offset_samples.reserve(pieces.size());
    t.ppm.reserve(pieces.size());
    for (const Piece& p : pieces) {
        t.file_samples.push_back(p.centre);
        // x ~ sin(omega (i - onset - offset)) = sin(omega_fit i + phase).
        t.offset_samples.push_back(
            -(phase[t.offset_samples.size()] + (omega_fit - omega) * p.centre) / omega - onset);
        if (p.centre < static_cast<double>(window.first))
            t.first_in_window = t.offset_samples.size();
        if (inside(p))
            t.end_in_window = t.offset_samples.size();
    }
    // A fourth difference of independent offsets scatters sqrt(70) times
    // each (a modulation of 0.2 % at 20 Hz leaves it 2e-4 samples at 1 ms);
    // the median of its magnitude is 0.674 of its deviation.  A 5-piece
    // slope's scatter is then the offsets' over the piece times sqrt(1/10).
    std::vector<double> differences;
    differences.reserve(t.offset_samples.size());
    const std::vector<double>& o = t.offset_samples;
    for (std::size_t i = t.first_in_window + 4; i < t.end_in_window; ++i)
        differences.push_back(
            std::fabs(o[i] - 4 * o[i - 1] + 6 * o[i - 2] - 4 * o[i - 3] + o[i - 4]));
    const double offset_scatter = median(std::move(differences)) / 0.674 / std::sqrt(70.0);
    t.noise_ppm = offset_scatter / static_cast<double>(piece) / std::sqrt(10.0) / ppm;
    const std::size_t half = slope_pieces / 2;
    for (std::size_t i = 0; i < phase.size(); ++i) {
        const std::size_t lo = i < half ? 0 : std::min(i - half, phase.size() - slope_pieces);
        const double rel = -slope(t.file_samples, t.offset_samples, lo, lo + slope_pieces);
        t.ppm.push_back(((1 + timeline.clock_ppm * ppm) * (1 + rel) - 1) / ppm);
    }
    return t;
}

// The line and the sinusoid the speed across a silence follows.
constexpr std::size_t model_terms = 4;

// The normal equations solved by Gaussian elimination with partial
// pivoting; zeros where they are singular.
template <std::size_t N>
std::array<double, N> solved(std::array<std::array<double, N + 1>, N> a)
{
    for (std::size_t c = 0; c < N; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < N; ++r) {
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        }
        std::swap(a[c], a[pivot]);
        if (!(std::fabs(a[c][c]) > 0))
            return {};
        for (std::size_t r = c + 1; r < N; ++r) {
            const double f = a[r][c] / a[c][c];
            for (std::size_t k = c; k <= N; ++k)
                a[r][k] -= f * a[c][k];
        }
    }
    std::array<double, N> x{};
    for (std::size_t r = N; r-- > 0;) {
        double sum = a[r][N];
        for (std::size_t k = r + 1; k < N; ++k)
            sum -= a[r][k] * x[k];
        x[r] = sum / a[r][r];
    }
    return x;
}

// The cubic and the step between two tones' speeds.
constexpr std::size_t step_terms = 5;
// The pieces either side of a gap inside a group that the offsets' cubic
// runs through.
constexpr std::size_t bridge_pieces = 5;

// The last unknown of the normal equations.
double solved_last(const std::array<std::array<double, step_terms + 1>, step_terms>& a)
{
    return solved<step_terms>(a)[step_terms - 1];
}

// The step from the joined offsets so far (their last bridge_pieces) to
// tone t's own (its first): one cubic through both, with a step between.
double offset_step(const std::vector<double>& at, const std::vector<double>& offset,
                   const ToneTrack& t)
{
    const std::size_t before = std::min(bridge_pieces, at.size());
    const std::size_t after = std::min(bridge_pieces, t.file_samples.size());
    const double middle = (at.back() + t.file_samples.front()) / 2;
    const double scale = std::max(t.file_samples[after - 1] - middle, 1.0);
    std::array<std::array<double, step_terms + 1>, step_terms> normal{};
    const auto add = [&](double x, double value, bool later) {
        const double u = (x - middle) / scale;
        const std::array<double, step_terms> basis{1, u, u * u, u * u * u, later ? 1.0 : 0.0};
        for (std::size_t r = 0; r < step_terms; ++r) {
            for (std::size_t c = 0; c < step_terms; ++c)
                normal[r][c] += basis[r] * basis[c];
            normal[r][step_terms] += basis[r] * value;
        }
    };
    for (std::size_t i = at.size() - before; i < at.size(); ++i)
        add(at[i], offset[i], false);
    for (std::size_t i = 0; i < after; ++i)
        add(t.file_samples[i], t.offset_samples[i], true);
    return solved_last(normal);
}

// The turn of the offset (file samples) from file sample `from` to `to`
// across the silence before tone n: minus the integral of the relative speed
// the least-squares line and sinusoid at `rate_hz` through the window
// pieces of the two tones either side give.
template <typename Relative>
double modelled_turn(const SpeedTrack& track, std::size_t n, double rate_hz, double from, double to,
                     const Relative& relative)
{
    const double w = 2 * pi * rate_hz / track.rate_hz;  // radians a file sample
    const double middle = (from + to) / 2;
    std::array<std::array<double, model_terms + 1>, model_terms> normal{};
    for (std::size_t m = n >= 2 ? n - 2 : 0; m < std::min(n + 2, track.tones.size()); ++m) {
        const ToneTrack& t = track.tones[m];
        // The figures' tones alone, as the rate is theirs.
        if (!tone_usable(tone_slot(t.index).tone, track.rate_hz))
            continue;
        for (std::size_t i = t.first_in_window; i < t.end_in_window; ++i) {
            const double u = t.file_samples[i] - middle;
            const std::array<double, model_terms> basis{1, u / track.rate_hz, std::cos(w * u),
                                                        std::sin(w * u)};
            for (std::size_t r = 0; r < model_terms; ++r) {
                for (std::size_t c = 0; c < model_terms; ++c)
                    normal[r][c] += basis[r] * basis[c];
                normal[r][model_terms] += basis[r] * relative(t.ppm[i]);
            }
        }
    }
    const std::array<double, model_terms> k = solved(normal);
    // The integral of k0 + k1 u / rate + k2 cos(w u) + k3 sin(w u) over
    // [from - middle, to - middle], symmetric about 0.
    const double h = (to - from) / 2;
    const double integral = k[0] * 2 * h + k[2] * 2 * std::sin(w * h) / w;
    return integral;
}

double far_from(const std::vector<double>& v, double mean)
{
    double far = 0;
    for (const double p : v)
        far = std::max(far, std::fabs(p - mean));
    return far;
}

// The median break in the speed between consecutive tones of a group, ppm:
// the head's speed against the tail's carried over the gap at its slope.
double continuity_ppm(const SpeedTrack& track)
{
    std::vector<double> breaks;
    for (std::size_t n = 1; n < track.tones.size(); ++n) {
        const ToneTrack& a = track.tones[n - 1];
        const ToneTrack& b = track.tones[n];
        if (b.index != a.index + 1 || b.index % tones_per_group == 0 ||
            a.ppm.size() < 2 * slope_pieces || b.ppm.size() < 2 * slope_pieces)
            continue;
        // One cubic through the last (first) pieces either side whose speed
        // is centred on them, with a step between: the step's size.  A
        // cubic follows a flutter of 20 Hz over the 30 ms it spans to a
        // percent of its depth.
        const std::size_t half = slope_pieces / 2;
        const std::size_t span = 2 * slope_pieces;
        const double middle = (a.file_samples.back() + b.file_samples.front()) / 2;
        const double scale = b.file_samples[half + span] - middle;
        std::array<std::array<double, step_terms + 1>, step_terms> normal{};
        const auto add = [&](double at, double value, bool after) {
            const double u = (at - middle) / scale;
            const std::array<double, step_terms> basis{1, u, u * u, u * u * u, after ? 1.0 : 0.0};
            for (std::size_t r = 0; r < step_terms; ++r) {
                for (std::size_t c = 0; c < step_terms; ++c)
                    normal[r][c] += basis[r] * basis[c];
                normal[r][step_terms] += basis[r] * value;
            }
        };
        const std::size_t m = a.ppm.size() - half;
        for (std::size_t i = m - span; i < m; ++i)
            add(a.file_samples[i], a.ppm[i], false);
        for (std::size_t i = half; i < half + span; ++i)
            add(b.file_samples[i], b.ppm[i], true);
        breaks.push_back(std::fabs(solved_last(normal)));
    }
    return breaks.empty() ? std::numeric_limits<double>::infinity() : median(breaks);
}

// Leaves out the tones whose speed strays from the line through the whole
// track more than twice as far as the median tone's, beyond its noise and
// beyond speed_varies_ppm (a tone left out moves the line through the
// positions the mean speed is read from, and within that the stray is none):
// a speed the capture had reaches every tone that plays through it, a
// glitch in one tone (the path's, the capture's) only that one.
void drop_lone_tones(SpeedTrack& track)
{
    std::vector<double> t_s;
    std::vector<double> v;
    for (const ToneTrack& tone : track.tones) {
        for (std::size_t i = tone.first_in_window; i < tone.end_in_window; ++i) {
            t_s.push_back(tone.file_samples[i]);
            v.push_back(tone.ppm[i]);
        }
    }
    if (v.size() < 2)
        return;
    const double k = slope(t_s, v, 0, v.size());
    double mean_t = 0;
    double mean_v = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        mean_t += t_s[i];
        mean_v += v[i];
    }
    mean_t /= static_cast<double>(v.size());
    mean_v /= static_cast<double>(v.size());
    std::vector<double> strays;
    for (const ToneTrack& tone : track.tones) {
        double far = 0;
        for (std::size_t i = tone.first_in_window; i < tone.end_in_window; ++i)
            far = std::max(far,
                           std::fabs(tone.ppm[i] - mean_v - k * (tone.file_samples[i] - mean_t)));
        strays.push_back(far);
    }
    const double typical = median(strays);
    std::vector<ToneTrack> kept;
    for (std::size_t n = 0; n < track.tones.size(); ++n) {
        if (strays[n] <= speed_varies_ppm ||
            strays[n] <= lone_stray_factor * typical + noise_peaks * track.tones[n].noise_ppm)
            kept.push_back(std::move(track.tones[n]));
    }
    track.tones = std::move(kept);
}

}  // namespace

SpeedTrack track_speed(SampleView samples, const Timeline& timeline, const RunJobs& run)
{
    SpeedTrack track;
    track.rate_hz = timeline.rate_hz;
    track.clock_ppm = timeline.clock_ppm;
    std::vector<ToneTrack> tones(tone_count);
    run(track_jobs, [&](std::size_t job) {
        for (std::size_t k = job; k < tone_count; k += track_jobs) {
            if (!(frequency(tone_slot(k).tone) < unwarp_nyquist_fraction * timeline.rate_hz / 2))
                continue;
            tones[k] = tone_track(samples, timeline, k);
            // A piece's fit at a frequency off the tone's by r reads its
            // phase off by about r times the piece's length over its image's
            // (a few ppm of speed at 200 ppm, in 1 ms at 22050 Hz): a tone
            // whose speed is off the timeline's is read again at its own.
            const ToneTrack& first = tones[k];
            if (first.ppm.empty())
                continue;
            double mean = 0;
            for (const double p : first.ppm)
                mean += p / static_cast<double>(first.ppm.size());
            const double relative = (1 + mean * ppm) / (1 + timeline.clock_ppm * ppm) - 1;
            if (std::fabs(relative) > retune_ppm * ppm)
                tones[k] = tone_track(samples, timeline, k, relative);
            if (!tone_usable(tone_slot(k).tone, timeline.rate_hz) && !tones[k].ppm.empty()) {
                const ToneTrack read = tones[k];
                tones[k] = tone_track(samples, timeline, k, relative, &read);
            }
        }
    });
    for (ToneTrack& t : tones) {
        if (t.ppm.empty())
            continue;
        if (tone_usable(tone_slot(t.index).tone, timeline.rate_hz))
            track.tones.push_back(std::move(t));
        else
            track.outer.push_back(std::move(t));
    }
    drop_lone_tones(track);
    // A tone beyond a resampler's passband follows the track where it is
    // no noisier than the noisiest tone the track keeps: its pieces then
    // place it as well as the track's own place theirs.
    double noisiest_ppm = 0;
    for (const ToneTrack& t : track.tones)
        noisiest_ppm = std::max(noisiest_ppm, t.noise_ppm);
    track.outer.erase(std::remove_if(track.outer.begin(), track.outer.end(),
                                     [noisiest_ppm](const ToneTrack& t) {
                                         return !(t.noise_ppm <= noisiest_ppm);
                                     }),
                      track.outer.end());
    return track;
}

Speed speed_figures(const SpeedTrack& track, double mean_ppm)
{
    Speed s;
    s.mean_ppm = mean_ppm;
    std::vector<double> t_s;
    std::vector<double> v;
    for (const ToneTrack& tone : track.tones) {
        for (std::size_t i = tone.first_in_window; i < tone.end_in_window; ++i) {
            t_s.push_back(tone.file_samples[i] / track.rate_hz);
            v.push_back(tone.ppm[i]);
        }
    }
    if (v.size() < 2)
        return s;
    double own_mean = 0;
    for (const double p : v)
        own_mean += p;
    own_mean /= static_cast<double>(v.size());
    double t_mean = 0;
    for (const double t : t_s)
        t_mean += t;
    t_mean /= static_cast<double>(t_s.size());
    s.drift_ppm_per_s = slope(t_s, v, 0, v.size());
    std::vector<double> deviation(v.size());
    double peak = 0;
    double square = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        deviation[i] = v[i] - own_mean - s.drift_ppm_per_s * (t_s[i] - t_mean);
        peak = std::max(peak, std::fabs(deviation[i]));
        square += deviation[i] * deviation[i];
    }
    std::vector<double> noises;
    for (const ToneTrack& tone : track.tones)
        noises.push_back(tone.noise_ppm);
    const double noise = median(noises);
    // The peak is good to a few percent where the noise's own peaks (about
    // four times its scatter) are a twentieth of it, or to a few
    // thousandths of a percent where the noise is below a ppm.
    bool resolved = noise <= max_noise_ppm || noise_peaks * noise <= peak_share * peak;
    // A speed is the capture's where it runs on from one tone into the next
    // of its group: a path's doing in one tone (a room's build-up, an alias
    // beating with it, a codec's bias) breaks off at its edges.  A track
    // that strays far and breaks off at the tones' edges resolves nothing.
    const double far_piece = far_from(v, own_mean);
    if (far_piece > speed_varies_ppm && !(continuity_ppm(track) <= max_break_share * far_piece))
        resolved = false;
    if (resolved) {
        s.wow_flutter_peak_pct = peak * ppm * 100;
        s.wow_flutter_rms_pct = std::sqrt(square / static_cast<double>(v.size())) * ppm * 100;
    }
    // Every 10 ms inside tones; the speed varies where those points, each
    // the mean of the pieces' speeds about it, stray beyond
    // speed_varies_ppm from the mean by more than the noise could.
    std::vector<double> coarse_t;
    std::vector<double> coarse_dev;
    double far = 0;
    double next_s = -1;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (t_s[i] >= next_s || (i > 0 && t_s[i] < t_s[i - 1])) {
            s.track.push_back({t_s[i], v[i]});
            coarse_t.push_back(t_s[i]);
            coarse_dev.push_back(deviation[i]);
            next_s = t_s[i] + track_step_s - 0.5 * piece_s;
        }
    }
    // Each 10 ms block within one tone, held against that tone's own noise
    // where it is the noisier: a tone deep in a filter's fall reads a
    // scatter the median tone does not, which is no speed.
    const std::size_t block = static_cast<std::size_t>(track_step_s / piece_s);
    std::size_t at = 0;
    for (const ToneTrack& tone : track.tones) {
        const std::size_t end = at + (tone.end_in_window - tone.first_in_window);
        const double allowed_ppm = noise_peaks * std::max(noise, tone.noise_ppm);
        for (std::size_t i = at; i + block <= end; i += block) {
            double sum = 0;
            for (std::size_t j = i; j < i + block; ++j)
                sum += v[j];
            far = std::max(far, std::fabs(sum / static_cast<double>(block) - own_mean) -
                                    (allowed_ppm - noise_peaks * noise));
        }
        at = end;
    }
    s.varies = resolved && far > speed_varies_ppm + noise_peaks * noise;
    if (!resolved || !(peak > speed_varies_ppm))
        return s;
    // The strongest rate: the least-squares sinusoid over a grid of rates
    // on the 10 ms track, each point rotated across the grid.
    const auto rates =
        static_cast<std::size_t>((highest_rate_hz - lowest_rate_hz) / rate_step_hz) + 1;
    std::vector<double> yc(rates);
    std::vector<double> ys(rates);
    std::vector<double> c2(rates);
    std::vector<double> s2(rates);
    std::vector<double> cs(rates);
    for (std::size_t i = 0; i < coarse_t.size(); ++i) {
        const double t = coarse_t[i] - t_mean;
        const double step = 2 * pi * rate_step_hz * t;
        const double dc = portable::cos(step);
        const double ds = portable::sin(step);
        double c = portable::cos(2 * pi * lowest_rate_hz * t);
        double sn = portable::sin(2 * pi * lowest_rate_hz * t);
        const double y = coarse_dev[i];
        for (std::size_t f = 0; f < rates; ++f) {
            yc[f] += y * c;
            ys[f] += y * sn;
            c2[f] += c * c;
            s2[f] += sn * sn;
            cs[f] += c * sn;
            const double nc = c * dc - sn * ds;
            sn = sn * dc + c * ds;
            c = nc;
        }
    }
    double total = 0;
    for (const double d : coarse_dev)
        total += d * d;
    double best = 0;
    std::size_t best_f = 0;
    for (std::size_t f = 0; f < rates; ++f) {
        const double det = c2[f] * s2[f] - cs[f] * cs[f];
        if (!(det > 0))
            continue;
        const double a = (yc[f] * s2[f] - ys[f] * cs[f]) / det;
        const double b = (ys[f] * c2[f] - yc[f] * cs[f]) / det;
        const double explained = a * yc[f] + b * ys[f];
        if (explained > best) {
            best = explained;
            best_f = f;
        }
    }
    if (total > 0 && best >= min_explained_share * total)
        s.dominant_hz = lowest_rate_hz + rate_step_hz * static_cast<double>(best_f);
    return s;
}

bool speed_varies(const Speed& speed) { return speed.varies; }

bool Unwarped::follows(std::size_t k) const
{
    return k >= first_tone && k <= last_tone && frequency(tone_slot(k).tone) < passband_hz;
}

double Unwarped::at_file(double output_samples) const
{
    if (grid_offset.empty())
        return output_samples;
    const double g =
        std::clamp(output_samples / grid_step, 0.0, static_cast<double>(grid_offset.size() - 1));
    const auto i = std::min(static_cast<std::size_t>(g), grid_offset.size() - 2);
    const double f = g - static_cast<double>(i);
    return output_samples + grid_offset[i] * (1 - f) + grid_offset[i + 1] * f;
}

namespace {

double bessel_i0(double x)
{
    double sum = 1;
    double term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

// The kernel at every 1/kernel_steps of a sample from 0 to its half width.
std::vector<double> kernel_table()
{
    std::vector<double> table(static_cast<std::size_t>(kernel_half_taps * kernel_steps + 2));
    const double norm = bessel_i0(kernel_beta);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const double u = static_cast<double>(i) / kernel_steps;
        const double r = u / kernel_half_taps;
        const double window = r < 1 ? bessel_i0(kernel_beta * std::sqrt(1 - r * r)) / norm : 0;
        table[i] = (u == 0 ? 1 : std::sin(pi * u) / (pi * u)) * window;
    }
    return table;
}

// The unwarp along `track`'s tones, the silences bridged at `rate` (the
// deviation's dominant rate, where one resolves it).
Unwarped unwarp_along(SampleView samples, const SpeedTrack& track, std::optional<double> rate)
{
    Unwarped out;
    out.grid_step = offset_grid_samples;
    out.passband_hz = unwarp_nyquist_fraction * track.rate_hz / 2;
    if (!track.tones.empty()) {
        out.first_tone = track.tones.front().index;
        out.last_tone = track.tones.back().index;
    }
    // Where one rate resolves the deviation, the speed across a silence is
    // the line and the sinusoid at that rate through the two tones either
    // side of it: a wow of 0.3 % at 2 Hz turns half a cycle over a silence,
    // which the tones' means alone would bridge 6 samples off.
    // Each tone's offsets, joined.  Inside a group the tones follow each
    // other 40 ms apart: a tone's constant is set by the speed across the
    // gap before it, the offset turning by the mean of the speeds either
    // side over the gap.  Across a silence (0.24 s) that bridge is good
    // only for a modulation slow against it: each group's offset is moved
    // instead to where its tones' phases agree, within half their common
    // period (4 ms) of the bridge.
    std::vector<double> at;
    std::vector<double> offset;
    std::vector<double> rel;  // against the track's timeline
    std::vector<bool> in_window;
    const auto relative = [&track](double p) {
        return (1 + p * ppm) / (1 + track.clock_ppm * ppm) - 1;
    };
    const auto tone_mean = [&relative](const ToneTrack& t) {
        double sum = 0;
        for (std::size_t i = t.first_in_window; i < t.end_in_window; ++i)
            sum += relative(t.ppm[i]);
        return t.end_in_window > t.first_in_window
                   ? sum / static_cast<double>(t.end_in_window - t.first_in_window)
                   : relative(t.ppm.front());
    };
    std::vector<std::size_t> group_first;  // where each group's pieces begin in `at`
    std::vector<std::size_t> group_of;
    std::vector<double> tone_constant(track.tones.size());
    for (std::size_t n = 0; n < track.tones.size(); ++n) {
        const ToneTrack& t = track.tones[n];
        const std::size_t group = t.index / tones_per_group;
        double constant = -t.offset_samples.front();
        if (!at.empty()) {
            const double gap = t.file_samples.front() - at.back();
            // Across a silence, the mean of the two tones' mean speeds: a
            // flutter's speed at the silence's edges, held for 0.2 s, would
            // move the bridge by up to its depth times that.
            const bool silence = group_of.back() != group;
            // Inside a group, the step between the tone's offsets and the
            // last tone's, one cubic through the few pieces either side:
            // the position runs on through the 8 ms between them, and a
            // cubic follows 0.2 % at 20 Hz over the 16 ms it spans to a
            // hundredth of a sample.
            if (silence) {
                const double turn = rate ? modelled_turn(track, n, *rate, at.back(),
                                                         t.file_samples.front(), relative)
                                         : (tone_mean(track.tones[n - 1]) + tone_mean(t)) / 2 * gap;
                constant = offset.back() - turn - t.offset_samples.front();
            } else {
                constant = -offset_step(at, offset, t);
            }
        }
        if (group_of.empty() || group_of.back() != group) {
            group_first.push_back(at.size());
            group_of.push_back(group);
        }
        tone_constant[n] = constant;
        // The mean time base is the figures' own: the tones a resampler's
        // passband holds.
        const bool figures = tone_usable(tone_slot(t.index).tone, track.rate_hz);
        for (std::size_t i = 0; i < t.ppm.size(); ++i) {
            at.push_back(t.file_samples[i]);
            in_window.push_back(figures && i >= t.first_in_window && i < t.end_in_window);
            offset.push_back(t.offset_samples[i] + constant);
            rel.push_back(relative(t.ppm[i]));
        }
    }
    if (at.size() < 2)
        return out;
    // Each group's tones' phases against the joined offsets, as phasors:
    // the group lies eps later than joined where they turn by omega eps.
    const auto group_phasors = [&](std::size_t g) {
        std::vector<std::pair<double, std::complex<double>>> z;
        for (std::size_t n = 0; n < track.tones.size(); ++n) {
            const ToneTrack& t = track.tones[n];
            // A group is placed by the tones the figures hold, as the
            // track's mean is read from them: the tones beyond follow.
            if (t.index / tones_per_group != group_of[g] ||
                !tone_usable(tone_slot(t.index).tone, track.rate_hz))
                continue;
            // The joined offset less the tone's own whole-period one: whole
            // periods and the path's phase.
            const double w = t.omega_rad;
            z.emplace_back(w, std::polar(1.0, w * tone_constant[n]));
        }
        return z;
    };
    const auto coherence = [](const std::vector<std::pair<double, std::complex<double>>>& z,
                              double eps) {
        std::complex<double> sum;
        for (const auto& [w, v] : z)
            sum += v * std::polar(1.0, -w * eps);
        return std::abs(sum);
    };
    const double half_period = track.rate_hz / (2 * group_rate_hz);
    double previous = 0;
    // The path's polarity, the first group's: the same for every group, so
    // that a group is not placed half a cycle off with its tones inverted.
    double polarity = 1;
    std::vector<double> moved(group_of.size());
    for (std::size_t g = 0; g < group_of.size(); ++g) {
        const auto z = group_phasors(g);
        const double centre = g == 0 ? 0 : previous;
        // Fewer tones than this place no group: one tone's phase repeats
        // every cycle, two tones' every 4 ms with nothing between to tell
        // their lobes apart.  The bridge stands there.
        if (z.size() < min_group_tones) {
            moved[g] = centre;
            continue;
        }
        double best = centre;
        double best_c = -1;
        const auto envelope_steps = static_cast<int>(2 * half_period / group_search_step);
        for (int step = 0; step < envelope_steps; ++step) {
            const double e = centre - half_period + step * group_search_step;
            const double c = coherence(z, e);
            if (c > best_c) {
                best_c = c;
                best = e;
            }
        }
        // The envelope of four tones 250 Hz apart places the group only to
        // a few samples (a degree of one tone's phase is 11 us of it):
        // within a cycle and a half of its lowest tone of there, the group is placed
        // where the tones' phases themselves agree, as a pure delay's do
        // (the polarity the first group's).
        double low_omega = z.front().first;
        for (const auto& zw : z)
            low_omega = std::min(low_omega, zw.first);
        const double reach = fine_search_cycles * 2 * pi / low_omega;
        const auto in_phase = [&z, g, &polarity](double eps) {
            std::complex<double> sum;
            for (const auto& [w, v] : z)
                sum += v * std::polar(1.0, -w * eps);
            return g == 0 ? std::fabs(sum.real()) : polarity * sum.real();
        };
        double fine = best;
        double fine_c = -1;
        const auto fine_steps = static_cast<int>(2 * reach / fine_search_step);
        for (int step = 0; step < fine_steps; ++step) {
            const double e = best - reach + step * fine_search_step;
            const double c = in_phase(e);
            if (c > fine_c) {
                fine_c = c;
                fine = e;
            }
        }
        double lo = fine - fine_search_step;
        double hi = fine + fine_search_step;
        for (int i = 0; i < 40; ++i) {
            const double a = hi - (hi - lo) / golden;
            const double b = lo + (hi - lo) / golden;
            if (in_phase(a) > in_phase(b))
                hi = b;
            else
                lo = a;
        }
        moved[g] = (lo + hi) / 2;
        if (g == 0) {
            std::complex<double> sum;
            for (const auto& [w, v] : z)
                sum += v * std::polar(1.0, -w * moved[g]);
            polarity = sum.real() < 0 ? -1 : 1;
        }
        previous = moved[g];
    }
    for (std::size_t g = 0; g < group_of.size(); ++g) {
        const std::size_t end = g + 1 < group_first.size() ? group_first[g + 1] : at.size();
        for (std::size_t i = group_first[g]; i < end; ++i)
            offset[i] -= moved[g] - moved[0];
    }
    // Against the mean time base: the least-squares line through the
    // offsets inside the measuring windows taken out, so that they lie on
    // it on average and without a trend.  Its slope is the mean speed the
    // tones' positions show over the ladder; the speeds inside the windows
    // alone can miss it (a flutter at a multiple of 1 Hz meets every group
    // at the same phase).
    std::vector<double> window_at;
    std::vector<double> window_offset;
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (in_window[i]) {
            window_at.push_back(at[i]);
            window_offset.push_back(offset[i]);
        }
    }
    if (window_at.size() < 2)
        return out;
    const double trend = slope(window_at, window_offset, 0, window_at.size());
    double mean_at = 0;
    double mean_offset = 0;
    for (std::size_t i = 0; i < window_at.size(); ++i) {
        mean_at += window_at[i];
        mean_offset += window_offset[i];
    }
    mean_at /= static_cast<double>(window_at.size());
    mean_offset /= static_cast<double>(window_at.size());
    for (std::size_t i = 0; i < at.size(); ++i)
        offset[i] -= mean_offset + trend * (at[i] - mean_at);
    // The offset at file position p, linear between the pieces.
    // Beyond the track's ends (before its first tone, after its last: the
    // tones above 0.95 x Nyquist are not read) at the speed its ends had.
    const std::size_t end_span = std::min(at.size(), 2 * slope_pieces);
    const double head_slope = slope(at, offset, 0, end_span);
    const double tail_slope = slope(at, offset, at.size() - end_span, at.size());
    const auto offset_at = [&](double p) {
        if (p <= at.front())
            return offset.front() + head_slope * (p - at.front());
        if (p >= at.back())
            return offset.back() + tail_slope * (p - at.back());
        const auto j =
            static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), p) - at.begin()) - 1;
        const double f = (p - at[j]) / (at[j + 1] - at[j]);
        return offset[j] * (1 - f) + offset[j + 1] * f;
    };
    // Output sample m lies at the file position p = m + offset(p): two
    // steps of the fixed point leave an error of the offset's slope cubed
    // (0.3 % of speed: a 1e-8 of a sample), where one would leave a
    // speed error of its square (ppm).
    const std::size_t grid =
        static_cast<std::size_t>(static_cast<double>(samples.size()) / out.grid_step) + 2;
    out.grid_offset.resize(grid);
    for (std::size_t g = 0; g < grid; ++g) {
        const double m = static_cast<double>(g) * out.grid_step;
        double p = m + offset_at(m);
        for (int step = 0; step < 2; ++step)
            p = m + offset_at(p);
        out.grid_offset[g] = p - m;
    }
    static const std::vector<double> table = kernel_table();
    out.samples.resize(samples.size());
    const auto n = static_cast<std::int64_t>(samples.size());
    for (std::int64_t m = 0; m < n; ++m) {
        const double p = out.at_file(static_cast<double>(m));
        const auto base = static_cast<std::int64_t>(std::floor(p));
        const double frac = p - static_cast<double>(base);
        double sum = 0;
        for (int k = -kernel_half_taps + 1; k <= kernel_half_taps; ++k) {
            const std::int64_t i = base + k;
            if (i < 0 || i >= n)
                continue;
            const double u = std::fabs(static_cast<double>(k) - frac) * kernel_steps;
            const auto ui = static_cast<std::size_t>(u);
            const double uf = u - static_cast<double>(ui);
            sum +=
                samples[static_cast<std::size_t>(i)] * (table[ui] * (1 - uf) + table[ui + 1] * uf);
        }
        out.samples[static_cast<std::size_t>(m)] = static_cast<float>(sum);
    }
    return out;
}

}  // namespace

Unwarped unwarp(SampleView samples, const SpeedTrack& track)
{
    // The rate is the figures': of the tones below 0.95 x Nyquist alone.
    const std::optional<double> rate = speed_figures(track, 0).dominant_hz;
    SpeedTrack joined = track;
    joined.outer.clear();
    for (const ToneTrack& t : track.outer) {
        const auto at = std::find_if(joined.tones.begin(), joined.tones.end(),
                                     [&t](const ToneTrack& u) { return u.index > t.index; });
        joined.tones.insert(at, t);
    }
    return unwarp_along(samples, joined, rate);
}

}  // namespace toneladder::measure
