// The report in words: a clean path's merits, and each kind of problem
// said first and marked so, on measurements made up to hold one fault each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "measure/files/in_words.h"
#include "measure/files/verdict.h"

using namespace toneladder;
using namespace toneladder::measure;

namespace {

// A channel through a clean digital path: every tone at -3 dB within
// 0.0042 dB, the worst THD+N -96.4 dB, 1.18 s late.
ChannelReport clean_channel(int channel)
{
    ChannelReport c;
    c.channel = channel;
    c.found = true;
    c.ladders_found = 1;
    c.start_s = 1.18;
    // Tones are numbered from 1 while the array starts at 0, hence the t - 1 here and wherever a
    // case touches a tone.
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        ToneResult& r = c.tones[static_cast<std::size_t>(t - 1)];
        r.tone = t;
        r.nominal_hz = frequency(t);
        r.state = ToneState::measured;
        r.missing = false;
        // Even tones sit at -2.9958 dB and odd ones at -3.0042 dB, so neighbours differ by 0.0084
        // dB, twice the ripple.
        r.gain_db = -3 + (t % 2 == 0 ? 0.0042 : -0.0042);
        r.thdn_db = -96.4;
    }
    // The summary is set by hand to agree with the tones above and is not derived from them. A
    // case that alters tones leaves these figures as they are unless it changes them too.
    c.summary.gain_min_db = -3.0042;
    c.summary.gain_max_db = -2.9958;
    c.summary.ripple_db = 0.0042;
    c.summary.worst_thdn_db = -96.4;
    return c;
}

// Takes tones first to last, both included, out of the measurement. The summary is untouched, so a
// channel that has lost tones still has a ripple of 0.0042 dB and the same worst THD+N.
void lose(ChannelReport& c, std::int16_t first, std::int16_t last, ToneState state)
{
    for (std::int16_t t = first; t <= last; ++t) {
        ToneResult& r = c.tones[static_cast<std::size_t>(t - 1)];
        r.missing = true;
        r.state = state;
        // The figures are emptied as well as the state changed, so that a lost tone carries no
        // stale gain or THD+N.
        r.gain_db = std::nullopt;
        r.thdn_db = std::nullopt;
    }
}

// What clean_channel should read as, in order. Figures round towards the worse side: a ripple of
// 0.0042 dB becomes 0.01, where the nearest hundredth would be 0.00, and -96.4 dB becomes -96.
const std::vector<Sentence> clean_words = {{"flat within \u00b10.01 dB from 1250 to 11000 Hz"},
                                           {"THD+N better than -96 dB"},
                                           {"delay 1.180 s"},
                                           {"no dropouts"}};

// Builds the expected list: the problems, marked as such, and then the merits with their marks
// unchanged. The problems are taken by value because they are modified here. A case whose fault
// also removes or changes a merit passes its own list of merits.
std::vector<Sentence> with_problems(std::vector<Sentence> problems,
                                    const std::vector<Sentence>& merits = clean_words)
{
    for (Sentence& p : problems) {
        p.problem = true;
    }
    problems.insert(problems.end(), merits.begin(), merits.end());
    return problems;
}

// Wraps the channels in a report and returns its sentences. With the default empty limits, no
// sentence about a failed limit can arise.
std::vector<Sentence> words_of(const std::vector<ChannelReport>& channels,
                               const FileLimits& limits = {})
{
    FileReport report;
    report.file = "capture.wav";
    report.format = {48000, static_cast<int>(channels.size()), 480000, "WAV", "PCM_16"};
    report.channels = channels;
    return in_words(report, limits);
}

void expect_words(const std::vector<Sentence>& got, const std::vector<Sentence>& want)
{
    // A fatal assertion leaves only this helper, not the calling test, but it keeps the loop from
    // indexing past the end of a shorter list.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].text, want[i].text) << "sentence " << i;
        EXPECT_EQ(got[i].problem, want[i].problem) << got[i].text;
    }
}

}  // namespace

// Each case starts from a clean channel, applies one change and compares the whole list of
// sentences, so an extra, lost or reordered sentence fails as surely as a wrong one.
TEST(InWords, OneFaultEachIsSaidFirstAsAProblem)
{
    struct Case {
        const char* what;
        // Edits the clean channel in place; std::function lets lambdas of different types share
        // one table.
        std::function<void(ChannelReport&)> fault;
        std::vector<Sentence> words;
    };
    const std::vector<Case> cases = {
        {"a clean path", [](ChannelReport&) {}, clean_words},
        {"a ripple a hair over 0.02 dB reads 0.03: never flatter than measured",
         [](ChannelReport& c) { c.summary.ripple_db = 0.0201; },
         {{"flat within \u00b10.03 dB from 1250 to 11000 Hz"},
          {"THD+N better than -96 dB"},
          {"delay 1.180 s"},
          {"no dropouts"}}},
        {"bit-exact", [](ChannelReport& c) { c.bit_exact = true; },
         [] {
             // Bit-exactness is one more merit, said after the others and not marked as a problem.
             auto w = clean_words;
             w.push_back({"bit-exact"});
             return w;
         }()},
        {"tones driven past full scale, which the clipped samples are",
         [](ChannelReport& c) {
             // The 765 samples do not appear in the expected words: the sentence about the tones
             // accounts for them. The next case has no clipped tone, and there the count is said.
             c.clipped_samples = 765;
             for (std::int16_t t = 34; t <= 40; ++t) {
                 c.tones[static_cast<std::size_t>(t - 1)].clipped = true;
             }
         },
         with_problems({{"tones 34 to 40 driven past full scale"}})},
        {"one clipped sample, no tone past full scale",
         [](ChannelReport& c) { c.clipped_samples = 1; }, with_problems({{"1 sample clipped"}})},
        {"dropouts",
         [](ChannelReport& c) {
             // Two dropouts give one sentence with their count and only the first one's time and
             // tone. The merit "no dropouts" must then go, so the merits are listed without it.
             c.dropouts = {{4.123, std::int16_t{17}, std::nullopt}, {4.9, std::nullopt, -110.25}};
         },
         with_problems({{"2 dropouts, the first at 4.1230 s in tone 17"}},
                       {clean_words[0], clean_words[1], clean_words[2]})},
        {"a dropout in a silence",
         [](ChannelReport& c) {
             c.dropouts = {{2.5, std::nullopt, std::nullopt}};
         },
         with_problems({{"a dropout at 2.5000 s in a silence"}},
                       {clean_words[0], clean_words[1], clean_words[2]})},
        {"no complete ladder, its end not captured, tones lost in the noise",
         [](ChannelReport& c) {
             c.ladders_found = 0;
             // Tones 3, 5 and 6 share a state and so a sentence, though tone 4 between them is
             // measured. A run of two reads "5 and 6", a run of four "37 to 40". The flat band
             // still starts at 1250 Hz despite the gaps, but ends at tone 36, 10000 Hz, as the
             // last tones are lost.
             lose(c, 3, 3, ToneState::below_noise);
             lose(c, 5, 6, ToneState::below_noise);
             lose(c, 37, 40, ToneState::not_captured);
         },
         with_problems({{"no complete ladder in the capture: measured on the part that holds "
                         "most tones"},
                        {"tones 3, 5 and 6 missing: below the noise"},
                        {"tones 37 to 40 missing: not captured"}},
                       {{"flat within \u00b10.01 dB from 1250 to 10000 Hz"},
                        clean_words[1],
                        clean_words[2],
                        clean_words[3]})},
        {"tones above Nyquist are no problem: the flat band ends below them",
         [](ChannelReport& c) { lose(c, 29, 40, ToneState::above_nyquist); },
         {{"flat within \u00b10.01 dB from 1250 to 8000 Hz"},
          clean_words[1],
          clean_words[2],
          clean_words[3]}},
        {"a clock not resolved, an inverted polarity",
         [](ChannelReport& c) {
             c.clock_resolved = false;
             c.inverted = true;
         },
         with_problems({{"clock not resolved: the room rings too long"}, {"polarity inverted"}})},
        {"a polarity the tones' phases do not tell, though taken inverted to measure them",
         [](ChannelReport& c) {
             // Both flags are set, yet one sentence is expected: an unresolved polarity keeps the
             // inversion from being reported.
             c.polarity_resolved = false;
             c.inverted = true;
         },
         with_problems({{"polarity not resolved: the tones' phases do not tell it"}})},
        {"a clock the tones disagree on",
         [](ChannelReport& c) {
             c.clock_resolved = false;
             // This flag changes only the reason given; without it the same unresolved clock is
             // put down to the room.
             c.clock_tones_disagree = true;
         },
         with_problems({{"clock not resolved: the tones disagree"}})},
        {"samples that are not numbers", [](ChannelReport& c) { c.nonfinite_samples = 3; },
         with_problems({{"3 samples not a number, infinite or beyond full scale"}})},
        {"no ladder at all",
         [](ChannelReport& c) {
             // Replaces the whole channel, so its number has to be set again. With no ladder found
             // there are no merits either, hence the empty list.
             c = ChannelReport{};
             c.channel = 1;
             c.reason = "no tone found";
         },
         with_problems({{"no ladder found: no tone found"}}, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that no fault carries over into the next.
        ChannelReport channel = clean_channel(1);
        c.fault(channel);
        expect_words(words_of({channel}), c.words);
    }
}

TEST(InWords, AFailedLimitIsAProblemInTheCommandsWords)
{
    ChannelReport channel = clean_channel(1);
    Limits limits;
    // The channel's worst THD+N of -96.4 dB misses this by 3.6 dB, and no other limit is set, so
    // exactly one failure is expected.
    limits.max_thdn_db = -100;
    const FileLimits checked = {check_limits(channel, limits, 48000)};
    // The first index is the channel, the second the failed limit. The expected text comes from
    // describe_failure itself, so this test checks that the wording is passed on, not what it is.
    expect_words(words_of({channel}, checked),
                 with_problems({{"limit failed: " + describe_failure(checked[0][0])}}));
}

// A sentence true of every channel is said once; one true of some names them.
TEST(InWords, SeveralChannelsAreNamedOnlyWhereTheyDiffer)
{
    ChannelReport left = clean_channel(1);
    ChannelReport right = clean_channel(2);
    right.inverted = true;
    // Differs from the left channel's 1.18 s by 0.4 ms, which is lost at three decimals: both read
    // 1.180 s and share one sentence.
    right.start_s = 1.1804;
    ChannelReport lost;
    lost.channel = 3;
    lost.reason = "no tone found";
    // Problems of all channels come before any merit. The third channel has no merits, so those
    // shared by the other two must name them.
    expect_words(words_of({left, right, lost}),
                 {{"channel 2: polarity inverted", true},
                  {"channel 3: no ladder found: no tone found", true},
                  {"channels 1 and 2: flat within \u00b10.01 dB from 1250 to 11000 Hz"},
                  {"channels 1 and 2: THD+N better than -96 dB"},
                  {"channels 1 and 2: delay 1.180 s"},
                  {"channels 1 and 2: no dropouts"}});
    // With nothing to tell them apart, two channels read exactly like one, with no channel named.
    expect_words(words_of({left, clean_channel(2)}), clean_words);
}
