// A proposer of steps: splices inside one tone, told from the path's own doing.
#include "measure/analysis/splices.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace toneladder::measure {

std::optional<SplitFit> split_of(SampleView samples, double rate, const Slot& slot,
                                 const std::array<Timeline, 2>& timelines, double step_at,
                                 bool stepped, bool suspect)
{
    const double first = timelines[before_step].position_samples(slot.first_sample);
    const double last = timelines[before_step].position_samples(slot.first_sample + block_samples);
    const double later_first = timelines[after_step].position_samples(slot.first_sample);
    const double later_last =
        timelines[after_step].position_samples(slot.first_sample + block_samples);
    const double omega = timelines[before_step].omega_rad(slot.tone);
    const double span_first = std::min(first, later_first);
    const double span_last = std::max(last, later_last);
    const double near = same_step_s * rate;
    if (stepped && step_at >= span_first - near && step_at <= span_last + near)
        return best_split(samples, rate, span_first, span_last, omega);
    if (!suspect)
        return std::nullopt;
    const bool later = stepped && step_at <= first;
    return best_split(samples, rate, later ? later_first : first, later ? later_last : last, omega);
}

// A splice inside a tone's measuring window leaves its fit this many times
// the noise the other tones' fits leave, or (a jump near half a period
// halfway through) no tone above the noise though the window holds this
// fraction of its neighbours' power: only then is the tone searched for
// one, since a search costs a pass over it.  A tone a low-pass took away
// holds only the noise.
constexpr double suspect_noise_factor = 2;
constexpr double suspect_power_fraction = 0.25;

std::array<bool, tone_count> suspects(const ToneFittings& tones)
{
    std::vector<double> relative;
    for (const ToneFitting& t : tones) {
        if (t.state == ToneState::measured)
            relative.push_back(t.fit.sine.noise_rms / t.fit.sine.amplitude);
    }
    std::array<bool, tone_count> out{};
    if (relative.empty())
        return out;
    const auto middle = relative.begin() + static_cast<std::ptrdiff_t>(relative.size() / 2);
    std::nth_element(relative.begin(), middle, relative.end());
    const double median = *middle;
    for (std::size_t k = 0; k < tones.size(); ++k) {
        const SineFit& f = tones[k].fit.sine;
        const double neighbour = level_near(tones, k);
        if (tones[k].state == ToneState::measured)
            out[k] = f.noise_rms / f.amplitude > suspect_noise_factor * median;
        else if (tones[k].state == ToneState::below_noise)
            out[k] = f.residual_rms * f.residual_rms + f.amplitude * f.amplitude / 2 >
                     suspect_power_fraction * neighbour * neighbour / 2;
    }
    return out;
}

// An echo or a room changes every tone the same time after its onset; a
// splice changes one.  A split this close to where this many other tones
// change is the path's.
constexpr double same_offset_s = 0.001;
constexpr int path_tones = 2;

std::optional<SplitFit> splice_among(const std::array<std::optional<SplitFit>, tone_count>& splits,
                                     const std::array<double, tone_count>& onsets, std::size_t k,
                                     double rate)
{
    if (!splits[k] || !is_splice(*splits[k]))
        return std::nullopt;
    const double offset = splits[k]->at - onsets[k];
    int alike = 0;
    for (std::size_t j = 0; j < splits.size(); ++j) {
        if (j != k && splits[j] && split_changes(*splits[j]) &&
            std::fabs(splits[j]->at - onsets[j] - offset) < same_offset_s * rate)
            ++alike;
    }
    if (alike >= path_tones)
        return std::nullopt;
    return splits[k];
}

}  // namespace toneladder::measure
