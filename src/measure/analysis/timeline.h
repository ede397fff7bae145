// The vocabulary every stage after the locating shares: the timeline that
// maps the ladder's time to the file's, a run of file samples, a tone's
// measuring window, and a step where samples were lost or added.  Neither
// candidate, score nor fit: what they all speak in.
#pragma once

#include <cstdint>

#include "core/ladder.h"
#include "measure/analysis/samples.h"

namespace toneladder::measure {

constexpr double ppm = 1e-6;

// The map from the ladder's own time to the file's: ladder sample L (at
// 22050 Hz) lies at file sample start_samples + L * rate / (22050 (1 + c)),
// c = clock_ppm * 1e-6.  With c = +300 ppm every tone reads 300 ppm high and
// the ladder lasts 300 ppm less.
struct Timeline {
    double start_samples = 0;
    double clock_ppm = 0;
    double rate_hz = sample_rate_hz;

    double position_samples(double ladder_samples) const
    {
        return start_samples + ladder_samples * rate_hz / (sample_rate_hz * (1 + clock_ppm * ppm));
    }
    // Tone `tone`'s (1..40) frequency in the file, in radians per sample.
    double omega_rad(std::int16_t tone) const;
};

// A run of file samples: [first, first + count).
struct Span {
    std::int64_t first = 0;
    std::int64_t count = 0;
};

// The measuring window of a slot: its central 160 ms, 20 ms in from each
// edge where filters and codecs ring.  160 ms holds whole cycles of every
// tone at 22.05, 44.1 and 48 kHz.  The length is fixed by the file's rate
// alone so that the reference and a file at 22050 Hz share their windows
// sample for sample.
Span measuring_window(const Timeline& timeline, const Slot& slot);

// How far in from each edge of a slot its measuring window keeps.
constexpr double window_guard_s = 0.020;
// A path that rings past the guard (an echo 27 ms late) still fills the
// window's start with the tone before: the window is shortened to start
// this many whole steps of the guard in, so that it still holds whole
// cycles of every tone, past where the ringing has settled.
double settled_guard_s(double settled_s);
// The measuring window starting `guard_s` (settled_guard_s) after the
// slot's start and ending window_guard_s before its end.
Span measuring_window(const Timeline& timeline, const Slot& slot, double guard_s);

// x[first]^2 + ... + x[last - 1]^2, over the part of [first, last) inside
// x: in four running sums, since one would wait on every addition.
double sum_of_squares(SampleView x, std::int64_t first, std::int64_t last);

// Whether tone `tone` (1..40) can be told from the rest at this rate: below 0.95 x the
// file's Nyquist frequency, where a resampler's passband may still hold it.
bool tone_usable(std::int16_t tone, double rate_hz);

// Samples missing (or added) inside the ladder: every edge after some
// point lies shift_samples from where the edges before it put it.
struct TimingStep {
    bool present = false;
    double last_before_ladder = 0;  // ladder sample of the last edge before the step
    double first_after_ladder = 0;  // ladder sample of the first edge after it
    double shift_samples = 0;       // negative where samples are missing
    // Shown by which tones lie where, not by the edges' timing: a stretch
    // lost longer than the edges' search, or whole seconds of it (the
    // edges repeat every second).  Each side's onsets are then sought where
    // its own timeline puts them.
    bool beyond_edges = false;
};

}  // namespace toneladder::measure
