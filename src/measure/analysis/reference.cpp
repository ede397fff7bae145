#include "measure/analysis/reference.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "measure/analysis/fit.h"
#include "measure/analysis/locate.h"

namespace toneladder::measure {

namespace {

// The sine formula is the expensive part of the reference: its 40 fits are
// shared out among a few threads, which run while the first channel is
// being located and fitted.
constexpr unsigned max_reference_threads = 4;

// For a file at another rate no window is shared sample for sample, and the
// reference's own level and phase need far fewer samples than a tone in
// noise: its central 40 ms (a quarter of the sines to compute).
constexpr double other_rate_window_s = 0.040;

// Which reference: the one whose windows are the files' own at the ladder's
// rate, or the short one for every other rate.
enum Kind : std::size_t { own_rate = 0, other_rate = 1 };

Kind kind_for(double rate_hz) { return rate_hz == ladder_rate_hz ? own_rate : other_rate; }

// Fits tones first, first + stride, ...; only their windows are
// synthesised, since they are all a fit reads.
void fit_some(Kind kind, std::size_t first, std::size_t stride,
              std::array<ReferenceTone, tone_count>& tones)
{
    const Timeline own;  // start 0, clock 0, the ladder's own rate
    std::vector<float> window;
    std::vector<std::int16_t> synthesised;
    for (std::size_t k = first; k < tones.size(); k += stride) {
        const Slot& slot = tone_slot(k);
        ToneFit fit;
        fit.window = measuring_window(own, slot);
        if (kind == other_rate) {
            fit.window.count = std::llround(other_rate_window_s * ladder_rate_hz);
            fit.window.first = slot.first_sample + (block_samples - fit.window.count) / 2;
        }
        window.resize(static_cast<std::size_t>(fit.window.count));
        const auto window_first = static_cast<std::int32_t>(fit.window.first);
        const std::int16_t* codes = nullptr;
        if (kind == own_rate) {
            // Every code is synthesised anyway at the ladder's rate, for the
            // sample-by-sample comparison: the fits read them there.
            codes = reference_codes().data() + window_first;
        } else {
            synthesised.resize(window.size());
            ladder_samples(window_first, window_first + static_cast<std::int32_t>(window.size()),
                           synthesised.data());
            codes = synthesised.data();
        }
        for (std::size_t i = 0; i < window.size(); ++i)
            window[i] = static_cast<float>(codes[i] / reference_full_scale_codes);
        fit.sine = fit_sine(window.data(), window.size(), own.omega_rad(slot.tone));
        tones[k].amplitude = fit.sine.amplitude;
        tones[k].onset_phase_rad = onset_phase_rad(fit, own, slot);
    }
}

struct PendingFits {
    std::once_flag started;
    std::once_flag finished;
    std::array<ReferenceTone, tone_count> tones{};
    // Declared after the tones, so destroyed before them: each waits for
    // its share to finish.
    std::vector<std::future<void>> shares;
};

PendingFits& pending(Kind kind)
{
    static std::array<PendingFits, 2> fits;
    return fits[kind];
}

// The ladder's codes, for the sample-by-sample comparison, in a few slices.
struct PendingCodes {
    std::vector<std::int16_t> codes = std::vector<std::int16_t>(sample_count);
    std::vector<std::future<void>> slices;
};

PendingCodes& pending_codes()
{
    static PendingCodes codes;
    return codes;
}

std::once_flag codes_started;
std::once_flag codes_finished;

void synthesise_slice(std::int32_t first, std::int32_t last, std::vector<std::int16_t>& codes)
{
    ladder_samples(first, last, codes.data() + first);
}

}  // namespace

void start_reference(double rate_hz)
{
    const Kind kind = kind_for(rate_hz);
    PendingFits& p = pending(kind);
    std::call_once(p.started, [&p, kind] {
        const unsigned workers =
            std::clamp(std::thread::hardware_concurrency(), 1U, max_reference_threads);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                p.shares.push_back(
                    std::async(std::launch::async, fit_some, kind, w, workers, std::ref(p.tones)));
            } catch (const std::system_error&) {
                // No thread to be had: this share is fitted when it is waited for.
                p.shares.push_back(std::async(std::launch::deferred, fit_some, kind, w, workers,
                                              std::ref(p.tones)));
            }
        }
    });
}

const std::array<ReferenceTone, tone_count>& reference_tones(double rate_hz)
{
    start_reference(rate_hz);
    PendingFits& p = pending(kind_for(rate_hz));
    std::call_once(p.finished, [&p] {
        for (std::future<void>& share : p.shares)
            share.get();
    });
    return p.tones;
}

void start_reference_codes()
{
    std::call_once(codes_started, [] {
        PendingCodes& p = pending_codes();
        const unsigned slices =
            std::clamp(std::thread::hardware_concurrency(), 1U, max_reference_threads);
        for (unsigned w = 0; w < slices; ++w) {
            const auto first = static_cast<std::int32_t>(sample_count * std::int64_t{w} / slices);
            const auto last =
                static_cast<std::int32_t>(sample_count * (std::int64_t{w} + 1) / slices);
            try {
                p.slices.push_back(std::async(std::launch::async, synthesise_slice, first, last,
                                              std::ref(p.codes)));
            } catch (const std::system_error&) {
                p.slices.push_back(std::async(std::launch::deferred, synthesise_slice, first, last,
                                              std::ref(p.codes)));
            }
        }
    });
}

const std::vector<std::int16_t>& reference_codes()
{
    start_reference_codes();
    std::call_once(codes_finished, [] {
        for (std::future<void>& slice : pending_codes().slices)
            slice.get();
    });
    return pending_codes().codes;
}

}  // namespace toneladder::measure
