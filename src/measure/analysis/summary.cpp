// Report figures over a whole channel.
#include "measure/analysis/summary.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace toneladder::measure {

// Folds a channel's tone and silence results into its summary, in place. The tones come first and
// give the extremes and a list of levels; the silences then give the noise, and the
// signal-to-noise ratio needs both. Extremes continue from what the summary already holds, so it
// must arrive empty for them to describe this channel alone.
void summarise(ChannelReport& r)
{
    Summary& s = r.summary;
    std::vector<double> levels;
    for (const ToneResult& t : r.tones) {
        if (t.missing)
            continue;
        // Level, gain and THD+N are read unchecked, so a tone not missing must carry them; only
        // THD may be absent.
        levels.push_back(*t.level_dbfs);
        s.gain_min_db = std::min(s.gain_min_db.value_or(*t.gain_db), *t.gain_db);
        s.gain_max_db = std::max(s.gain_max_db.value_or(*t.gain_db), *t.gain_db);
        if (t.thd_db)
            s.worst_thd_db = std::max(s.worst_thd_db.value_or(*t.thd_db), *t.thd_db);
        s.worst_thdn_db = std::max(s.worst_thdn_db.value_or(*t.thdn_db), *t.thdn_db);
    }
    if (s.gain_min_db)
        s.ripple_db = (*s.gain_max_db - *s.gain_min_db) / 2;
    // The states in the order a silence's own noise outranks another's.
    constexpr NoiseState ranked[] = {NoiseState::not_captured, NoiseState::digital_silence,
                                     NoiseState::masked, NoiseState::measured};
    const auto rank = [&](NoiseState state) {
        return std::find(std::begin(ranked), std::end(ranked), state) - std::begin(ranked);
    };
    for (const SilenceResult& q : r.silences) {
        if (rank(q.noise_state) > rank(s.noise_state))
            s.noise_state = q.noise_state;
        if (q.noise_dbfs)
            s.noise_dbfs = std::max(s.noise_dbfs.value_or(*q.noise_dbfs), *q.noise_dbfs);
    }
    if (!levels.empty() && s.noise_dbfs) {
        std::sort(levels.begin(), levels.end());
        const std::size_t m = levels.size() / 2;
        // Levels -20, -12, -10 and -6 give m = 2 and a median of -11.
        const double median = levels.size() % 2 ? levels[m] : (levels[m - 1] + levels[m]) / 2;
        s.snr_db = median - *s.noise_dbfs;
    }
}

}  // namespace toneladder::measure
