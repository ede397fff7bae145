/*
 * Takes decoded audio chunk by chunk and keeps enough of it to hand back the stretch around the
 * ladders, without storing a long input whole. RecentPast is a ring of the latest frames,
 * addressed by their number since the start. AsItComes feeds it, scores block energies as they
 * arrive, and copies the first good ladder's surroundings into held_ before the ring overwrites
 * them. Call add for each chunk, finish once after the last, then stretch, and copy with the span
 * it gives.
 */
#include "measure/files/as_it_comes.h"

namespace toneladder::measure::reading {

// Frame f lives in slot f % capacity_. With a capacity of 8 and 6 frames seen, 4 more go to slots
// 6, 7, 0 and 1, leaving frames 2 to 9.
void RecentPast::add(const float* interleaved, std::size_t n)
{
    const std::size_t channel_count = ring_.size();
    for (std::size_t c = 0; c < channel_count; ++c) {
        Samples& ring = ring_[c];
        if (ring.size() < capacity_) {
            // The ring grows only as frames arrive, so a short input never takes the full
            // capacity.
            ring.resize(std::min(capacity_, frames_ + n));
        }
        std::size_t at = frames_ % capacity_;
        const float* from = interleaved + c;
        for (std::size_t f = 0; f < n; ++f) {
            ring[at] = from[f * channel_count];
            at = at + 1 == capacity_ ? 0 : at + 1;
        }
    }
    // Advanced after the loop, because every channel must start from the same slot.
    frames_ += n;
}

// Frames keep their numbers but change slots, as the modulus differs. Going from capacity 8 to 4
// after 10 frames keeps 6 to 9, in slots 2, 3, 0 and 1. The inner min keeps the unsigned
// subtraction from wrapping when fewer frames than the capacity have come.
RecentPast RecentPast::last(std::size_t capacity) const
{
    RecentPast kept(ring_.size(), capacity);
    kept.frames_ = frames_;
    const std::size_t first = std::max(oldest(), frames_ - std::min(frames_, capacity));
    for (std::size_t c = 0; c < ring_.size(); ++c) {
        kept.ring_[c].resize(std::min(capacity, frames_));
        for (std::size_t f = first; f < frames_; ++f) {
            kept.ring_[c][f % capacity] = ring_[c][f % capacity_];
        }
    }
    return kept;
}

// Appends frames first up to, not including, last. The caller must ask only for frames still in
// the ring, as overwritten ones are not detected.
void RecentPast::copy(std::size_t first, std::size_t last, std::vector<Samples>& to) const
{
    for (std::size_t c = 0; c < ring_.size(); ++c) {
        for (std::size_t f = first; f < last; ++f) {
            to[c].push_back(ring_[c][f % capacity_]);
        }
    }
}

void AsItComes::add(const float* interleaved, std::size_t n)
{
    recent_.add(interleaved, n);
    // Too long to be decoded whole: from here on a stretch is enough.
    if (recent_.frames() > whole_most_frames_ && !past_whole_) {
        past_whole_ = true;
        // Done once, after the chunk is in. The ring stays longer than one stretch because holding
        // starts only after later offsets are scored, and the stretch's start must still be there.
        recent_ = recent_.last(2 * (stretch_frames_ + chunk_frames));
    }
    survey_.add(interleaved, n, format_);
    for (std::size_t c = 0; c < scores_.size(); ++c) {
        // Each block's energy is scored as it comes, and let go.
        std::vector<double>& mean_squares = survey_.mean_squares[c];
        for (const double mean_square : mean_squares) {
            scores_[c].add(mean_square);
        }
        mean_squares.clear();
        while (const auto candidate = scores_[c].next()) {
            scored(c, *candidate);
            // Strictly greater, so the earlier of two equal offsets stays; once holding_ is set,
            // best_ no longer moves.
            const bool better = !best_ || candidate->contrast_db > best_->contrast_db;
            if (!holding_ && better && candidate->contrast_db >= ladder_min_contrast_db) {
                best_ = candidate;
            }
        }
    }
    // The first ladder's best offset is known once every offset that
    // could outscore it as the same ladder has been scored.
    if (best_ && !holding_ && all_scored_past(best_->first_sample + apart_samples_)) {
        holding_ = true;
        const std::int64_t first =
            stretch_around(*best_, format_.sample_rate_hz, most_frames).first - slack_frames_;
        // The start can fall before the input, so it is clamped while still signed: -300 becomes
        // 0. It also cannot precede what the ring still has.
        held_first_ =
            std::max(recent_.oldest(), static_cast<std::size_t>(std::max<std::int64_t>(0, first)));
        for (Samples& held : held_) {
            held.reserve(held_frames());
        }
    }
    // Also runs in the call that starts holding, to catch up from the ring. With held_first_ 1000
    // and 500 frames to hold, 1200 decoded frames give 1000 to 1199, and a later call at 1600 adds
    // 1200 to 1499.
    if (holding_) {
        const std::size_t end = std::min(recent_.frames(), held_first_ + held_frames());
        recent_.copy(std::max(held_end(), held_first_), end, held_);
    }
}

void AsItComes::finish()
{
    for (std::size_t c = 0; c < scores_.size(); ++c) {
        while (const auto candidate = scores_[c].next_at_end()) {
            scored(c, *candidate);
        }
        // Each channel gets an entry, empty if nothing was scored, so indexes match channels. A
        // second call would append a second set.
        candidates_.push_back(
            best_scored_[c] ? strongest_apart(strong_[c], *best_scored_[c], format_.sample_rate_hz)
                            : std::vector<LadderCandidate>{});
    }
}

Span AsItComes::stretch() const
{
    const auto decoded = static_cast<std::int64_t>(recent_.frames());
    if (recent_.frames() <= whole_most_frames_) {
        return {0, decoded};
    }
    const Span all = ladders_stretch(candidates_, format_.sample_rate_hz, decoded, {0, decoded});
    // The span over all ladders is used only if every frame of it is still kept; otherwise the
    // search is narrowed to the held frames.
    if (all.count > 0 && holds(all)) {
        return all;
    }
    if (!held_[0].empty()) {
        const Span held{static_cast<std::int64_t>(held_first_),
                        static_cast<std::int64_t>(held_[0].size())};
        const Span first = ladders_stretch(candidates_, format_.sample_rate_hz, decoded, held);
        return first.count > 0 ? first : held;
    }
    // Nothing was held, so the tail is taken, its start rounded down to a block. With 10500
    // decoded, a stretch of 4000 and blocks of 1000, 6500 becomes 6000 and 4500 frames are
    // returned.
    const std::int64_t block = stretch_block_samples(format_.sample_rate_hz);
    const std::int64_t first =
        (decoded - static_cast<std::int64_t>(stretch_frames_)) / block * block;
    return {first, decoded - first};
}

void AsItComes::copy(Span span, std::vector<Samples>& to) const
{
    auto f = static_cast<std::size_t>(span.first);
    const auto last = static_cast<std::size_t>(span.first + span.count);
    for (std::size_t c = 0; c < to.size(); ++c) {
        to[c].clear();
        to[c].reserve(last - f);
    }
    // Held frames go first, since the ring may have lost them, and the ring supplies the rest. If
    // 1000 to 1499 are held, a span of 1200 to 1799 takes 300 from each.
    if (f >= held_first_ && f < held_end()) {
        const std::size_t upto = std::min(last, held_end());
        for (std::size_t c = 0; c < to.size(); ++c) {
            to[c].insert(to[c].end(),
                         held_[c].begin() + static_cast<std::ptrdiff_t>(f - held_first_),
                         held_[c].begin() + static_cast<std::ptrdiff_t>(upto - held_first_));
        }
        f = upto;
    }
    recent_.copy(f, last, to);
}

std::size_t AsItComes::stretch_frames(double rate_hz)
{
    const std::int64_t block = stretch_block_samples(rate_hz);
    const LadderCandidate far{most_frames / 2, 0};
    return static_cast<std::size_t>(stretch_around(far, rate_hz, most_frames).count + block);
}

void AsItComes::scored(std::size_t c, const LadderCandidate& candidate)
{
    if (candidate.contrast_db >= ladder_min_contrast_db) {
        strong_[c].push_back(candidate);
    }
    // Kept even below the ladder threshold, so finish has a best offset for a channel without
    // strong ones.
    if (!best_scored_[c] || candidate.contrast_db > best_scored_[c]->contrast_db) {
        best_scored_[c] = candidate;
    }
}

bool AsItComes::holds(Span span) const
{
    const auto first = static_cast<std::size_t>(span.first);
    const auto last = static_cast<std::size_t>(span.first + span.count);
    const bool from_held = first >= held_first_ && first <= held_end() && !held_[0].empty();
    // The first frame the ring must supply; at or past last, the held frames cover the span alone.
    const std::size_t rest = from_held ? std::max(first, held_end()) : first;
    return last <= recent_.frames() && (rest >= last || rest >= recent_.oldest());
}

}  // namespace toneladder::measure::reading
