// The channels of a decoded file, measured side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "measure/analysis/measurement.h"
#include "measure/files/audio.h"

namespace toneladder::measure {

// Memory ran out fitting the reference a file is measured against, not
// measuring the file itself.
struct ReferenceUnfitted : std::bad_alloc {
    const char* what() const noexcept override { return "the reference could not be fitted"; }
};

// Every channel of `audio`, or only channel `only_channel` (from 1) when it
// is not 0, in order and numbered from 1, measured on as many threads as
// the processor has cores and at most `max_threads`, against one reference
// fitted on them too.  `take` (from 1) picks which complete ladder of each
// channel is measured; 0 the first (see analyse_channel).  Throws
// ReferenceUnfitted where memory ran out for the reference, std::bad_alloc
// where it ran out for the channels.
std::vector<ChannelReport> analyse_channels(const Audio& audio, int only_channel = 0,
                                            std::int64_t take = 0, unsigned max_threads = 0);

// Runs job(i) for each i below n, on `threads` threads of their own (none:
// on the caller's, one after another), and hands each i to emit(i) on the
// caller's thread in order, as soon as job(i) and every earlier one are
// done.  Once emit returns false no job starts and none is emitted.  An
// exception job(i) threw is thrown in its turn, in place of emit(i); where
// fewer threads can be had, or no memory to keep track of them, fewer run
// the jobs, down to the caller alone.
void run_in_order(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& job,
                  const std::function<bool(std::size_t)>& emit);

}  // namespace toneladder::measure
