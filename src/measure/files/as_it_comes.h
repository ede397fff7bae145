// A stream decoded as it comes, once, in memory the ladder bounds rather
// than the capture: the survey of a long file's first pass, the recent
// past in a ring, and the stretch around the first ladder held as it goes
// by.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "measure/analysis/samples.h"
#include "measure/analysis/stretch.h"
#include "measure/files/audio.h"
#include "measure/files/sndfile_formats.h"
#include "measure/files/survey.h"

namespace toneladder::measure::reading {

// The last frames decoded, per channel, in a ring that a stream's decode
// writes over as it goes.
class RecentPast {
public:
    RecentPast(std::size_t channel_count, std::size_t capacity)
        : capacity_(capacity), ring_(channel_count)
    {
        // Address space only: a short capture touches no more than it fills.
        for (Samples& ring : ring_) {
            ring.reserve(capacity_);
        }
    }

    void add(const float* interleaved, std::size_t n);
    // A ring of the last `capacity` of these frames, and no more room.
    RecentPast last(std::size_t capacity) const;
    std::size_t frames() const { return frames_; }
    // The first frame still held.
    std::size_t oldest() const { return frames_ - std::min(frames_, capacity_); }

    // Appends frames [first, last), all of them still held, to `to`.
    void copy(std::size_t first, std::size_t last, std::vector<Samples>& to) const;

private:
    std::size_t capacity_;
    std::size_t frames_ = 0;
    std::vector<Samples> ring_;
};

// A stream decoded as it comes, once: what the first pass over a long file
// keeps (the survey), the recent past in a ring, and, copied out of it
// before it goes by, the stretch around the first ladder (the best offset
// within a ladder's length of the first that scores as one), so that it is
// kept whatever follows.  The ring holds what a short capture is decoded
// whole for, and after that two stretches: room to wait for the best
// offset to be known.  The
// analysis then gets the samples the two passes over a file give it, but
// where the candidates lie further apart than these hold: those around the
// first ladder (or, where nothing scores as one, the capture's last
// stretch), as no memory the ladder bounds can keep what lies between.
class AsItComes {
    // Before and after the first ladder's stretch, for the other channels'
    // candidates around it.
    static constexpr double held_slack_s = 1.0;

public:
    AsItComes(std::size_t channel_count, const SampleFormat& format, std::size_t whole_most_frames)
        : format_(format),
          survey_(channel_count,
                  static_cast<std::size_t>(stretch_block_samples(format.sample_rate_hz))),
          stretch_frames_(stretch_frames(format.sample_rate_hz)),
          whole_most_frames_(whole_most_frames),
          recent_(channel_count,
                  std::max(whole_most_frames, 2 * stretch_frames_) + 2 * chunk_frames),
          held_(channel_count)
    {
        for (std::size_t c = 0; c < channel_count; ++c) {
            scores_.emplace_back(format.sample_rate_hz);
        }
    }

    void add(const float* interleaved, std::size_t n);

    std::size_t frames() const { return recent_.frames(); }
    const Survey& survey() const { return survey_; }

    // Once the stream has ended: the offsets that reach past its end scored
    // too, and each channel's candidates chosen among them all.
    void finish();

    // The stretch the analysis gets, from the samples kept: all of a short
    // capture.
    Span stretch() const;

    // The samples of a stretch that holds() says are kept.
    void copy(Span span, std::vector<Samples>& to) const;

private:
    static constexpr std::int64_t most_frames = std::int64_t{1} << 62;

    // The most frames stretch_around gives, and a block for its rounding.
    static std::size_t stretch_frames(double rate_hz);
    // What ladder_candidates chooses from: the strong offsets and the best.
    void scored(std::size_t c, const LadderCandidate& candidate);
    std::size_t held_end() const { return held_first_ + held_[0].size(); }
    // A stretch and the slack either side: room for every channel's
    // candidates around one ladder, which lie a few blocks apart.
    std::size_t held_frames() const
    {
        return stretch_frames_ + 2 * static_cast<std::size_t>(slack_frames_);
    }
    bool all_scored_past(std::int64_t sample) const
    {
        return std::all_of(scores_.begin(), scores_.end(), [&](const LadderScores& scores) {
            return scores.next_first_sample() > sample;
        });
    }
    bool holds(Span span) const;

    SampleFormat format_;
    Survey survey_;
    std::size_t stretch_frames_;
    std::size_t whole_most_frames_;
    bool past_whole_ = false;
    RecentPast recent_;
    std::vector<LadderScores> scores_;
    std::vector<std::vector<LadderCandidate>> strong_ =
        std::vector<std::vector<LadderCandidate>>(survey_.sums.size());
    std::vector<std::optional<LadderCandidate>> best_scored_ =
        std::vector<std::optional<LadderCandidate>>(survey_.sums.size());
    std::vector<std::vector<LadderCandidate>> candidates_;  // once finished
    std::int64_t apart_samples_ = candidates_apart_samples(format_.sample_rate_hz);
    std::int64_t slack_frames_ =
        static_cast<std::int64_t>(std::ceil(held_slack_s * format_.sample_rate_hz));
    std::optional<LadderCandidate> best_;  // of the first ladder, so far
    bool holding_ = false;
    std::size_t held_first_ = 0;
    std::vector<Samples> held_;
};

}  // namespace toneladder::measure::reading
