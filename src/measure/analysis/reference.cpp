// The reference every fit compares against.
#include "measure/analysis/reference.h"

#include <cmath>
#include <vector>

#include "measure/analysis/fit.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

namespace {

// For a file at another rate no window is shared sample for sample, and the
// reference's own level and phase need far fewer samples than a tone in
// noise: its central 40 ms (a quarter of the sines to compute).
constexpr double other_rate_window_s = 0.040;

// The ladder's codes are synthesised in this many slices, enough to keep a
// few workers busy, few enough that each slice is long.
constexpr std::size_t code_slices = 8;

// The reference fit of the tone at index k: on the file's own windows at
// the ladder's rate, where `codes` holds the whole ladder, else on its
// central 40 ms, synthesised here since that is all the fit reads.
ReferenceTone fit_reference_tone(std::size_t k, const std::vector<std::int16_t>& codes)
{
    const Timeline own;  // start 0, clock 0, the ladder's own rate
    const Slot& slot = tone_slot(k);
    ToneFit fit;
    fit.window = measuring_window(own, slot);
    if (codes.empty()) {
        fit.window.count = std::llround(other_rate_window_s * sample_rate_hz);
        fit.window.first = slot.first_sample + (block_samples - fit.window.count) / 2;
    }
    const auto first = static_cast<std::int32_t>(fit.window.first);
    const auto count = static_cast<std::size_t>(fit.window.count);
    std::vector<std::int16_t> synthesised;
    const std::int16_t* window_codes = nullptr;
    if (codes.empty()) {
        synthesised.resize(count);
        ladder_samples(first, first + static_cast<std::int32_t>(count), synthesised.data());
        window_codes = synthesised.data();
    } else {
        window_codes = codes.data() + first;
    }
    std::vector<float> window(count);
    for (std::size_t i = 0; i < count; ++i)
        window[i] = static_cast<float>(window_codes[i] / reference_full_scale_codes);
    fit.sine = fit_sine(window.data(), window.size(), own.omega_rad(slot.tone));
    return {fit.sine.amplitude, onset_phase_rad(fit, own, slot)};
}

}  // namespace

void run_in_turn(std::size_t n, const std::function<void(std::size_t)>& job)
{
    for (std::size_t i = 0; i < n; ++i)
        job(i);
}

Reference make_reference(double rate_hz, const RunJobs& run)
{
    Reference r;
    r.rate_hz = rate_hz;
    if (rate_hz == sample_rate_hz) {
        r.codes.resize(sample_count);
        run(code_slices, [&r](std::size_t slice) {
            const auto first = static_cast<std::int32_t>(sample_count * slice / code_slices);
            const auto last = static_cast<std::int32_t>(sample_count * (slice + 1) / code_slices);
            ladder_samples(first, last, r.codes.data() + first);
        });
    }
    run(tone_count, [&r](std::size_t k) { r.tones[k] = fit_reference_tone(k, r.codes); });
    return r;
}

}  // namespace toneladder::measure
