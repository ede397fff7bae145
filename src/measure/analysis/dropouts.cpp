#include "measure/analysis/dropouts.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include "measure/analysis/phasor.h"

namespace toneladder::measure {

namespace {

// Parts long enough to fit a tone's amplitude and phase at a fixed
// frequency even 25 Hz from Nyquist, short enough that a 2 ms gap moves
// one by a fifth.
constexpr double part_s = 0.010;
constexpr std::int64_t min_parts = 3;
// A part departs from its neighbour by more than this fraction of the tone
// plus this many typical neighbour differences.
constexpr double part_tolerance_fraction = 0.01;
constexpr double part_tolerance_wobbles = 5;
constexpr double part_tolerance_residuals = 3;
// A part below this fraction of the tone's typical amplitude lies in a gap,
// however well it agrees with a neighbour in the same gap.
constexpr double dipped_fraction = 0.5;
// The onset is placed in blocks this long, where the residual exceeds this
// many steady residuals and this fraction of the tone.
constexpr double onset_block_s = 0.0005;
constexpr double onset_residuals = 4;
constexpr double onset_fraction = 0.01;
// Within a tone's edges a gap is this many blocks in a row below this
// fraction of the tone: longer and deeper than a tone 25 Hz from Nyquist
// dips as its samples beat.
constexpr int edge_blocks = 3;
constexpr double edge_fraction = 0.05;

// One part's least-squares fit of p sin(w (n - origin)) + q cos(w (n -
// origin)) + dc at a fixed frequency: the tone's complex amplitude p + iq.
struct PartFit {
    std::complex<double> amplitude;
    double dc = 0;
};

PartFit fit_part(SampleView x, std::int64_t first, std::int64_t last, double origin, double omega)
{
    // The normal equations' sums, over the basis sin, cos, 1.
    double ss = 0, sc = 0, s1 = 0, cc = 0, c1 = 0, n = 0, xs = 0, xc = 0, x1 = 0;
    for (std::int64_t i = first; i < last; ++i) {
        const double phi = omega * (static_cast<double>(i) - origin);
        const double s = std::sin(phi);
        const double c = std::cos(phi);
        const double v = x[static_cast<std::size_t>(i)];
        ss += s * s;
        sc += s * c;
        s1 += s;
        cc += c * c;
        c1 += c;
        n += 1;
        xs += v * s;
        xc += v * c;
        x1 += v;
    }
    // Cramer's rule on the symmetric 3 x 3 system.
    const double det = ss * (cc * n - c1 * c1) - sc * (sc * n - c1 * s1) + s1 * (sc * c1 - cc * s1);
    if (!(std::fabs(det) > 0))
        return {};
    const double p = (xs * (cc * n - c1 * c1) - sc * (xc * n - c1 * x1) + s1 * (xc * c1 - cc * x1)) /
                     det;
    const double q = (ss * (xc * n - c1 * x1) - xs * (sc * n - c1 * s1) + s1 * (sc * x1 - xc * s1)) /
                     det;
    const double d = (ss * (cc * x1 - xc * c1) - sc * (sc * x1 - xc * s1) + xs * (sc * c1 - cc * s1)) /
                     det;
    return {{p, q}, d};
}

// RMS of what `fit`'s sine and DC leave of x over [first, last).
double misfit(SampleView x, std::int64_t first, std::int64_t last, double origin, double omega,
              const PartFit& fit)
{
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i) {
        const double phi = omega * (static_cast<double>(i) - origin);
        const double d = x[static_cast<std::size_t>(i)] -
                         (fit.amplitude.real() * std::sin(phi) + fit.amplitude.imag() * std::cos(phi) +
                          fit.dc);
        sum += d * d;
    }
    return last > first ? std::sqrt(sum / static_cast<double>(last - first)) : 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// Where, in [first, last) of x, a run of blocks of `block` samples first
// collapses below `level` for `count` blocks in a row; -1 if none does.
std::int64_t collapse_onset(SampleView x, std::int64_t first, std::int64_t last, std::int64_t block,
                            double level, int count)
{
    first = std::max<std::int64_t>(0, first);
    last = std::min<std::int64_t>(static_cast<std::int64_t>(x.size()), last);
    int run = 0;
    for (std::int64_t b = first; b + block <= last; b += block) {
        const double envelope = std::sqrt(2 * sum_of_squares(x, b, b + block) /
                                          static_cast<double>(block));
        run = envelope < level ? run + 1 : 0;
        if (run == count)
            return b - (count - 1) * block;
    }
    return -1;
}

// Parts [first, last) of the tone, in part indices; a step between two
// steady parts is the empty region at the later one.
struct Region {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

}  // namespace

ToneGlitches find_glitches(SampleView x, double rate_hz, double first, double last,
                           double omega_rad, double edge_samples)
{
    ToneGlitches out;
    const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(first)));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(x.size()),
                                           static_cast<std::int64_t>(std::floor(last)));
    // Near Nyquist a part spans one beat of the samples at least.
    const double beat_s = 2 * pi / (rate_hz * std::max(pi - omega_rad, 1e-9));
    const double part_samples = std::max(part_s, beat_s) * rate_hz;
    const std::int64_t parts =
        hi > lo ? std::llround(std::floor(static_cast<double>(hi - lo) / part_samples)) : 0;
    if (parts < min_parts)
        return out;
    const auto origin = static_cast<double>(lo);
    const auto edge = [&](std::int64_t i) { return lo + (hi - lo) * i / parts; };
    std::vector<PartFit> fits;
    std::vector<double> magnitudes;
    std::vector<double> residuals;
    for (std::int64_t i = 0; i < parts; ++i) {
        fits.push_back(fit_part(x, edge(i), edge(i + 1), origin, omega_rad));
        magnitudes.push_back(std::abs(fits.back().amplitude));
        residuals.push_back(misfit(x, edge(i), edge(i + 1), origin, omega_rad, fits.back()));
    }
    std::vector<double> wobbles;
    for (std::size_t i = 1; i < fits.size(); ++i)
        wobbles.push_back(std::abs(fits[i].amplitude - fits[i - 1].amplitude));
    const double amplitude = median(magnitudes);
    if (!(amplitude > 0))
        return out;
    // What a codec or the noise leaves of a tone moves its parts' fits too.
    const double tolerance = part_tolerance_fraction * amplitude +
                             part_tolerance_wobbles * median(wobbles) +
                             part_tolerance_residuals * median(residuals);
    const auto differ = [&](std::int64_t a, std::int64_t b) {
        return std::abs(fits[static_cast<std::size_t>(a)].amplitude -
                        fits[static_cast<std::size_t>(b)].amplitude) > tolerance;
    };
    std::vector<bool> steady(static_cast<std::size_t>(parts));
    for (std::int64_t i = 0; i < parts; ++i) {
        const bool agrees = (i > 0 && !differ(i - 1, i)) || (i + 1 < parts && !differ(i, i + 1));
        steady[static_cast<std::size_t>(i)] =
            agrees && magnitudes[static_cast<std::size_t>(i)] >= dipped_fraction * amplitude;
    }
    std::vector<Region> regions;
    for (std::int64_t i = 0; i < parts; ++i) {
        const bool step = i > 0 && steady[static_cast<std::size_t>(i - 1)] &&
                          steady[static_cast<std::size_t>(i)] && differ(i - 1, i);
        const bool bad = !steady[static_cast<std::size_t>(i)];
        if (!step && !bad)
            continue;
        const Region r{i, bad ? i + 1 : i};
        if (!regions.empty() && regions.back().last >= r.first)
            regions.back().last = std::max(regions.back().last, r.last);
        else
            regions.push_back(r);
    }
    // A change between steady parts that does not come back (an echo's
    // arrival, a room's build-up) is the path's; a step of the timeline is
    // placed where the edges show it.  A gap dips the tone and leaves it as
    // it was, or collapses it at an edge.
    const auto dips = [&](const Region& r) {
        if (r.first > 0 && r.last < parts)
            return r.last > r.first && !differ(r.first - 1, r.last);
        for (std::int64_t i = r.first; i < r.last; ++i) {
            if (magnitudes[static_cast<std::size_t>(i)] < dipped_fraction * amplitude)
                return true;
        }
        return false;
    };
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [&](const Region& r) { return !dips(r); }),
                  regions.end());
    const auto block = std::max<std::int64_t>(1, std::llround(onset_block_s * rate_hz));
    const double floor = onset_fraction * amplitude;
    // Near Nyquist (or DC) a steady tone's samples beat: a collapse must
    // outlast the beat's null.
    const double distance_rad = std::min(omega_rad, pi - omega_rad);
    const int edge_count = std::max(
        edge_blocks, static_cast<int>(std::ceil(2 * edge_fraction / distance_rad /
                                                static_cast<double>(block))) + 1);
    // In the edges, where a filter's ringing moves the parts, only a
    // collapse to near silence is a gap.
    const auto edge_length = static_cast<std::int64_t>(std::ceil(edge_samples));
    const std::int64_t at_onset = collapse_onset(x, lo - edge_length, lo + block * edge_count,
                                                 block, edge_fraction * amplitude, edge_count);
    const std::int64_t at_end = collapse_onset(x, hi - block * edge_count, hi + edge_length, block,
                                               edge_fraction * amplitude, edge_count);
    if (at_onset >= 0 && (regions.empty() || regions.front().first > 0))
        regions.insert(regions.begin(), Region{0, 0});
    if (at_end >= 0 && (regions.empty() || regions.back().last < parts))
        regions.push_back(Region{parts, parts});
    if (regions.empty()) {
        out.clean = {lo, hi - lo};
        return out;
    }
    // Nothing steady to tell a glitch from.
    if (regions.front().first == 0 && regions.front().last == parts)
        return out;
    for (const Region& r : regions) {
        double onset = static_cast<double>(edge(r.first));
        if (r.first == parts) {
            onset = static_cast<double>(at_end);
        } else if (r.first == 0 && at_onset >= 0) {
            onset = static_cast<double>(at_onset);
        } else if (r.first > 0) {
            // From the steady part before it, the first block that leaves
            // that part's sine.
            const PartFit& before = fits[static_cast<std::size_t>(r.first - 1)];
            std::vector<double> steady_misfits;
            for (std::int64_t b = edge(r.first - 1); b + block <= edge(r.first); b += block)
                steady_misfits.push_back(misfit(x, b, b + block, origin, omega_rad, before));
            const double threshold = std::max(onset_residuals * median(steady_misfits), floor);
            const std::int64_t end = edge(std::min(r.last + 1, parts));
            for (std::int64_t b = edge(r.first - 1); b + block <= end; b += block) {
                if (misfit(x, b, b + block, origin, omega_rad, before) > threshold) {
                    onset = static_cast<double>(b);
                    break;
                }
            }
        } else {
            // At the tone's first parts: a gap of zeros begins where the
            // envelope collapses; a step where the samples last leave the
            // sine of the steady part after it.
            const PartFit& after = fits[static_cast<std::size_t>(r.last)];
            const double collapsed = dipped_fraction * amplitude;
            bool gap = false;
            std::int64_t left_last = lo;
            for (std::int64_t b = lo; b + block <= edge(r.last + 1); b += block) {
                double energy = 0;
                for (std::int64_t i = b; i < b + block; ++i)
                    energy += static_cast<double>(x[static_cast<std::size_t>(i)]) *
                              x[static_cast<std::size_t>(i)];
                if (std::sqrt(2 * energy / static_cast<double>(block)) < collapsed) {
                    onset = static_cast<double>(b);
                    gap = true;
                    break;
                }
                if (misfit(x, b, b + block, origin, omega_rad, after) > floor)
                    left_last = b + block;
            }
            if (!gap)
                onset = static_cast<double>(left_last);
        }
        out.onsets.push_back(onset);
    }
    // The longest run of steady parts between the regions.
    std::int64_t from = 0;
    Span best;
    const auto consider = [&](std::int64_t a, std::int64_t b) {
        if (b > a && edge(b) - edge(a) > best.count)
            best = {edge(a), edge(b) - edge(a)};
    };
    for (const Region& r : regions) {
        consider(from, r.first);
        from = r.last;
    }
    consider(from, parts);
    out.clean = best;
    return out;
}

}  // namespace toneladder::measure
