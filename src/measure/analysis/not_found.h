// The vocabulary of absence: why a channel holds no ladder to measure, one
// reason of a few, said in the reports' words here alone.
#pragma once

#include <cstdint>
#include <string>

namespace toneladder::measure {

enum class NotFound {
    no_tone,              // nothing at the ladder's frequencies
    shorter_than_ladder,  // less of the capture than two whole groups
    off_schedule,         // tones, but not where the ladder puts them
    lost_in_room,         // onsets a room's reverberation hides
    take_not_held,        // the take asked for is not in the capture
};

// The reason the reports give; `complete_ladders` (how many the capture
// holds) only for take_not_held.
inline std::string reason_text(NotFound why, std::int64_t complete_ladders = 0)
{
    switch (why) {
    case NotFound::no_tone:
        return "no tone found";
    case NotFound::shorter_than_ladder:
        return "shorter than the ladder";
    case NotFound::off_schedule:
        return "tones do not follow the schedule";
    case NotFound::lost_in_room:
        return "onsets lost in the room's reverberation";
    case NotFound::take_not_held:
        return "the capture holds " + std::to_string(complete_ladders) + " complete ladder" +
               (complete_ladders == 1 ? "" : "s");
    }
    return {};
}

}  // namespace toneladder::measure
