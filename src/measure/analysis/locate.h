// Where the ladder lies in a channel: its start and its clock, found first
// from the energy of the tones and silences and their edges, then to a
// fraction of a sample from the tones' phases.  The locating judges the
// candidate offsets of the energy profile (energy_profile.h) by the tones'
// own frequencies into takes, fits each to its edges (edges.h), and where a
// stretch was lost beyond them takes the bridged timeline the score chooses
// (lost_stretch.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ladder.h"
#include "measure/analysis/not_found.h"
#include "measure/analysis/samples.h"
#include "measure/analysis/timeline.h"

namespace toneladder::measure {

struct Located {
    bool found = false;
    std::optional<NotFound> not_found;  // when !found
    Timeline timeline;  // start to a fraction of a millisecond, clock to tens of ppm
    TimingStep step;
    int captured_tones = 0;  // whose measuring windows lie in the file
    bool complete = false;   // every tone captured
    // Where other timelines were proposed and scored against this one
    // (see hypothesis.h): this one's value and the best other's.
    std::optional<double> score;
    std::optional<double> runner_up_score;
};

// Every ladder a capture holds, in the file's order: whole takes, and a take
// started late or stopped early.
struct Ladders {
    std::vector<Located> found;
    std::optional<NotFound> not_found;  // when none is found
    std::int64_t complete() const;
};

// Finds the ladders from the signal's energy.
//
// 1. Coarse: the mean log energy of 2 ms blocks over each slot's central
//    part inside the file, tones against silences, scored at every offset
//    that leaves two seconds of the ladder in the file (prefix sums make
//    each offset cost 50 look-ups).  The pattern repeats every second, so
//    every offset best within half a second is kept, and those whose slots
//    hold their tones' own frequencies (a 20 ms projection at each nominal
//    frequency holding half the slot's power or more) are ladders, judged
//    on the tones standing 10 dB out of the silences: 60 % of them, and
//    three at least, must match, or eight (two groups) whatever the rest
//    hold (a codec that fills the band above what it codes with noise).
// 2. Edges: every step of energy the ladder has (the onsets after a silence,
//    the ends before one) placed by an energy balance over +-35 ms, then
//    again over +-8 ms around that, between steady levels taken robustly
//    (the mean of the 10 ms sub-blocks that agree with their median); a
//    line through them against their nominal times gives start and clock,
//    without up to three edges that disagree with it by over 1 ms.  An
//    edge within 35 ms of the file's start or end is left out (the file
//    cuts its tone there), but for the ladder's first onset and last end.
//    Edges of tones more than 20 dB below the loudest are left out (a
//    system's group delay and ringing are largest where it cuts deepest).
//    Where one slope with a jump of at least 0.5 ms between two
//    neighbouring edges, two edges or more on either side, explains the
//    edges three times better than a line, samples are missing (or were
//    added) there: the step says where and how many.
// 3. Lost beyond the edges: where no step shows, and the take's tones in
//    their own frequencies begin late in the capture (or end early) while
//    the stretch before (after) them holds the ladder's tones where another
//    start puts them (three, 60 % of those standing out there, or every
//    one that does), the stretch between was lost: a step beyond_edges,
//    the earlier start the timeline.  Where no candidate holds enough of
//    the ladder alone, the one that holds it so bridged is a take.
//
// Every candidate offset that holds the ladder's frequencies is a take,
// unless it overlaps one that holds them better (half a ladder apart or
// less); each is placed by its edges.
//
// Not found: "no tone found" when no offset shows the ladder's pattern of
// tones and silences 6 dB apart, "tones do not follow the schedule" when
// the pattern is there but the frequencies are not, "shorter than the
// ladder" when the channel cannot hold two of its ten seconds.  Two whole
// groups of four tones place it: a file may begin or end anywhere inside
// the ladder, the tones outside it are then not captured, and a start
// before the file is negative.
Ladders locate_ladders(SampleView samples, double rate_hz);

// The take to measure: the `take`th complete ladder (from 1); with 0 the
// first complete one, or where none is complete the one holding most
// tones.  Not found, "the capture holds K complete ladders", where the
// take asked for is not there.
Located choose_take(const Ladders& ladders, std::int64_t take);

// The ladder measured by default: choose_take(locate_ladders(...), 0).
Located locate_ladder(SampleView samples, double rate_hz);

// One tone's evidence for the start: its frequency in the file and how far
// its phase at its onset lies from the reference's.
struct PhaseEvidence {
    double omega_rad = 0;         // radians per sample
    double phase_offset_rad = 0;  // measured onset phase less the reference's
    double weight = 1;
};

struct PhaseAlignment {
    double shift_samples = 0;  // add to the start
    bool inverted = false;
    double coherence = 0;  // |sum w cos(residual)| / sum w, 1 when every phase agrees
};

// The shift of the start, within +-half_width_samples, that best explains
// every tone's phase: the maximum of |sum_k w_k cos(phase_offset_k +
// omega_k * shift)| on a grid of an eighth of the highest tone's period,
// each peak as high within the grid's error refined by Newton steps; a negative sum means inverted
// polarity. Phases fix the start only modulo 4 ms (every tone is a multiple of 250 Hz), so the
// edges must already place it within +-2 ms. With `inverted` given, the polarity is taken as known
// and only the shift is sought (a single tone cannot tell half a period from an inversion).
PhaseAlignment align_phases(const std::vector<PhaseEvidence>& tones, double half_width_samples,
                            std::optional<bool> inverted = std::nullopt);

}  // namespace toneladder::measure
