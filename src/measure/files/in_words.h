// The report said in a few sentences for a person who will read no table:
// what is wrong with the path first, then how good it is.  The page shows
// them at the top of its report; anything else that shows a verdict takes
// these, so that one report reads the same wherever it is shown.
#pragma once

#include <string>
#include <vector>

#include "measure/files/report.h"

namespace toneladder::measure {

struct Sentence {
    std::string text;  // lower case, no full stop: "no dropouts"
    bool problem = false;
};

// Every problem the report holds (a channel without a ladder, samples not
// a number, clipping, dropouts, no complete ladder, tones missing other
// than above Nyquist, an unresolved clock, an inverted polarity, a failed
// limit), in channel order, then what holds of a channel that was measured
// (the gains' ripple over the measured tones, the worst THD+N, the start
// as the delay, no dropouts, bit-exactness).  A sentence true of some of
// several channels only names them ("channel 2: ..."); rounding is always
// to the side that keeps the words true ("within", "better than").
std::vector<Sentence> in_words(const FileReport& report, const FileLimits& limits);

}  // namespace toneladder::measure
