/*
 * Turns a measurement report into short sentences a person can read, problems before merits. For
 * each channel, problems_of and then merits_of append unprefixed sentences, built from small
 * helpers that format numbers, counts and lists of tones. in_words merges those whose text and
 * kind agree across channels, and puts the channel names in front only at the end, when it is
 * known which channels share each one. Nothing is kept between calls.
 */
#include "measure/files/in_words.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "measure/files/decimal.h"

namespace toneladder::measure {

namespace {

// "Flat within ±0.01 dB": the ripple rounded up to a hundredth of a dB,
// so that it never reads flatter than measured; 0.01 is the least said.
constexpr int ripple_decimals = 2;
constexpr double ripple_step_db = 0.01;
// "THD+N better than -96 dB": the worst tone's, rounded up to a whole dB.
constexpr double thdn_step_db = 1;
// The start to the millisecond, as a person reads a latency.
constexpr int delay_decimals = 3;
// A dropout's time as the text report gives it.
constexpr int dropout_decimals = 4;

std::string fixed(double v, int decimals)
{
    std::string text = fixed_decimal(v, decimals);
    // Rounding can leave a minus sign on a zero: -0.0004 to 3 places comes out as "-0.000". With
    // no digit from 1 to 9 in the text the value shown is zero, so the sign goes.
    if (text.find_first_of("123456789") == std::string::npos && text[0] == '-') {
        text.erase(0, 1);
    }
    return text;
}

// A hair of a step, so that a figure already on a step (0.01 held as a
// double a little above it) is not rounded up past it.
constexpr double on_step_slack = 1e-9;

// `v` rounded up to a whole number of `step`.
double ceiling(double v, double step) { return std::ceil(v / step - on_step_slack) * step; }

std::string counted(std::int64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "tone 3", "tones 3 and 5", "tones 1 to 4, 9 and 12 to 14".
std::string tones_named(const std::vector<std::int16_t>& tones)
{
    std::vector<std::string> runs;
    // Takes one run of consecutive numbers per turn, j ending on its last tone. The tones must be
    // in ascending order for runs to be found: 1, 2, 3, 4, 9 gives "1 to 4" and "9".
    for (std::size_t i = 0; i < tones.size();) {
        std::size_t j = i;
        while (j + 1 < tones.size() && tones[j + 1] == tones[j] + 1) {
            ++j;
        }
        const std::string first = std::to_string(tones[i]);
        if (j == i) {
            // Two neighbours stay separate entries, so 3 and 4 read "tones 3 and 4", not "3 to 4".
            runs.push_back(first);
        } else if (j == i + 1) {
            runs.push_back(first);
            runs.push_back(std::to_string(tones[j]));
        } else {
            runs.push_back(first + " to " + std::to_string(tones[j]));
        }
        i = j + 1;
    }
    std::string text = tones.size() == 1 ? "tone " : "tones ";
    for (std::size_t r = 0; r < runs.size(); ++r) {
        text += (r == 0 ? "" : r + 1 == runs.size() ? " and " : ", ") + runs[r];
    }
    return text;
}

// Keeps the order of c.tones, on which tones_named relies for its runs and merits_of for its first
// and last tone.
std::vector<std::int16_t> tones_where(const ChannelReport& c, bool (*pick)(const ToneResult&))
{
    std::vector<std::int16_t> tones;
    for (const ToneResult& t : c.tones) {
        if (pick(t)) {
            tones.push_back(t.tone);
        }
    }
    return tones;
}

// Needs at least one dropout, as it reads the front one; the caller checks. Only that first one is
// placed in time, the others are just counted.
std::string dropouts_text(const std::vector<Dropout>& dropouts)
{
    const Dropout& first = dropouts.front();
    const std::string where =
        "at " + fixed(first.time_s, dropout_decimals) + " s" +
        (first.tone ? " in tone " + std::to_string(*first.tone) : std::string(" in a silence"));
    return dropouts.size() == 1
               ? "a dropout " + where
               : counted(static_cast<std::int64_t>(dropouts.size()), "dropout", "dropouts") +
                     ", the first " + where;
}

void problems_of(const ChannelReport& c, const std::vector<LimitResult>& limits,
                 std::vector<Sentence>& out)
{
    const auto problem = [&](std::string text) { out.push_back({std::move(text), true}); };
    // Without a ladder the reason is the one thing said; the checks below would describe a
    // measurement that was not made.
    if (!c.found) {
        problem("no ladder found: " + c.reason);
        return;
    }
    if (c.nonfinite_samples > 0) {
        problem(counted(c.nonfinite_samples, "sample", "samples") +
                " not a number, infinite or beyond full scale");
    }
    const auto past = tones_where(c, [](const ToneResult& t) { return t.clipped; });
    if (!past.empty()) {
        problem(tones_named(past) + " driven past full scale");
    } else if (c.clipped_samples > 0) {
        // The bare count is given only where no tone is marked clipped; otherwise naming the tones
        // says it better and one sentence is enough.
        problem(counted(c.clipped_samples, "sample", "samples") + " clipped");
    }
    if (!c.dropouts.empty()) {
        problem(dropouts_text(c.dropouts));
    }
    if (c.ladders_found == 0) {
        problem("no complete ladder in the capture: measured on the part that holds most tones");
    }
    // One sentence per cause, in this fixed order, so that tones missing for different reasons are
    // not lumped together.
    for (const ToneState state :
         {ToneState::below_noise, ToneState::not_captured, ToneState::beyond_track}) {
        std::vector<std::int16_t> missing;
        for (const ToneResult& t : c.tones) {
            if (t.missing && t.state == state) {
                missing.push_back(t.tone);
            }
        }
        if (!missing.empty()) {
            problem(tones_named(missing) + " missing: " +
                    (state == ToneState::below_noise    ? "below the noise"
                     : state == ToneState::not_captured ? "not captured"
                                                        : "beyond the speed track"));
        }
    }
    if (!c.clock_resolved) {
        problem(c.clock_tones_disagree ? "clock not resolved: the tones disagree"
                                       : "clock not resolved: the room rings too long");
    }
    // The inverted flag is looked at only once polarity is resolved, so an undecided polarity is
    // never reported as inverted.
    if (!c.polarity_resolved) {
        problem("polarity not resolved: the tones' phases do not tell it");
    } else if (c.inverted) {
        problem("polarity inverted");
    }
    for (const LimitResult& l : limits) {
        if (!l.passed) {
            problem("limit failed: " + describe_failure(l));
        }
    }
}

void merits_of(const ChannelReport& c, std::vector<Sentence>& out)
{
    if (!c.found) {
        return;
    }
    const auto merit = [&](std::string text) { out.push_back({std::move(text), false}); };
    const auto measured = tones_where(c, [](const ToneResult& t) { return !t.missing; });
    // The range below reads the first and last measured tone, so the list must not be empty even
    // where a ripple is given.
    if (c.summary.ripple_db && !measured.empty()) {
        // 0.013 dB becomes 0.02, while 0.002 and an exact 0 both come out as 0.01.
        const double ripple_db =
            std::max(ripple_step_db, ceiling(*c.summary.ripple_db, ripple_step_db));
        merit("flat within \u00b1" + fixed(ripple_db, ripple_decimals) + " dB from " +
              std::to_string(frequency(measured.front())) + " to " +
              std::to_string(frequency(measured.back())) + " Hz");
    }
    if (c.summary.worst_thdn_db) {
        // Rounding up moves towards the worse figure: -96.4 becomes -96, so the claim still holds.
        // A figure of -0.4 rounds to negative zero, which fixed() prints as "0".
        merit("THD+N better than " + fixed(ceiling(*c.summary.worst_thdn_db, thdn_step_db), 0) +
              " dB");
    }
    merit("delay " + fixed(c.start_s, delay_decimals) + " s");
    // The counterpart of the dropout sentence in problems_of: a channel with a ladder gets exactly
    // one of the two.
    if (c.dropouts.empty()) {
        merit("no dropouts");
    }
    if (c.bit_exact) {
        merit("bit-exact");
    }
}

// "channel 2: ", "channels 1 and 3: ", or "" where every channel has it.
std::string channels_named(const std::vector<int>& channels, std::size_t of)
{
    // Only the counts are compared. A report of a single channel therefore never gets a prefix.
    if (channels.size() == of) {
        return "";
    }
    std::string text = channels.size() == 1 ? "channel " : "channels ";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        text += (i == 0                     ? ""
                 : i + 1 == channels.size() ? " and "
                                            : ", ") +
                std::to_string(channels[i]);
    }
    return text + ": ";
}

}  // namespace

std::vector<Sentence> in_words(const FileReport& report, const FileLimits& limits)
{
    // Each channel's sentences, then each different one once, with the
    // channels it is true of.
    struct Said {
        Sentence sentence;
        std::vector<int> channels;
    };
    std::vector<Said> said;
    // Two passes over the channels, so that every problem of any channel comes before the first
    // merit. Within a pass, sentences stand in the order they were first said.
    for (const bool problems : {true, false}) {
        for (std::size_t i = 0; i < report.channels.size(); ++i) {
            const ChannelReport& c = report.channels[i];
            std::vector<Sentence> own;
            if (problems) {
                // Limits may cover fewer channels than the report; a channel past their end is
                // treated as having none.
                problems_of(c, i < limits.size() ? limits[i] : std::vector<LimitResult>{}, own);
            } else {
                merits_of(c, own);
            }
            for (Sentence& s : own) {
                // Texts must match to the letter: "delay 0.120 s" and "delay 0.121 s" stay two
                // sentences, each with its own channel. With three channels, "no dropouts" said of
                // 1 and 2 ends as "channels 1 and 2: no dropouts".
                const auto same = std::find_if(said.begin(), said.end(), [&](const Said& d) {
                    return d.sentence.text == s.text && d.sentence.problem == s.problem;
                });
                if (same != said.end()) {
                    same->channels.push_back(c.channel);
                } else {
                    said.push_back({std::move(s), {c.channel}});
                }
            }
        }
    }
    std::vector<Sentence> sentences;
    sentences.reserve(said.size());
    for (Said& d : said) {
        sentences.push_back({channels_named(d.channels, report.channels.size()) + d.sentence.text,
                             d.sentence.problem});
    }
    return sentences;
}

}  // namespace toneladder::measure
