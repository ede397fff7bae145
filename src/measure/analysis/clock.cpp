#include "measure/analysis/clock.h"

#include <cmath>

namespace toneladder::measure {

namespace {

// Tones whose frequency disagrees with the others' clock by more than this
// are left out of it (a dropout, a codec artefact).
constexpr double clock_outlier_ppm = 20;

}  // namespace

double clock_of(const std::array<ToneFitting, tone_count>& tones, double fallback_ppm)
{
    double first = 0;
    for (int round = 0; round < 2; ++round) {
        double weight_sum = 0;
        double weighted_sum = 0;
        for (const ToneFitting& t : tones) {
            if (t.present &&
                (round == 0 || std::fabs(t.relative - first) < clock_outlier_ppm * ppm)) {
                weight_sum += t.weight;
                weighted_sum += t.weight * t.relative;
            }
        }
        if (!(weight_sum > 0))
            return round == 0 ? fallback_ppm : first / ppm;
        first = weighted_sum / weight_sum;
    }
    return first / ppm;
}

}  // namespace toneladder::measure
