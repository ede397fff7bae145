// Dropouts with a known truth: runs of zeros, repeated and deleted
// stretches over a table of lengths, places in a tone and tones, each
// reported once, at its tone and time, the tone measured on its clean part;
// and captures where no sample is missing, where none may be reported.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measure/analysis/analyse.h"
#include "measure/capture.h"
#include "measure/decoded.h"
#include "measure/degrade.h"
#include "measure/sweep.h"

using namespace toneladder;
using namespace toneladder::degrade;
using toneladder::measure::ChannelReport;
using toneladder::measure::ToneResult;
using toneladder::measure::ToneState;

namespace {

constexpr double tone_s = 0.2;
// Digital silence around the ladder, so that a gap at its first onset or
// its last end lies inside the capture.
constexpr double lead_s = 0.1;

Degraded padded(Degraded d)
{
    const auto lead = static_cast<std::int64_t>(lead_s * d.sample_rate_hz);
    d = preceded_by(std::move(d), digital_silence(lead));
    d.samples.insert(d.samples.end(), static_cast<std::size_t>(lead), 0.0);
    return d;
}

const Degraded& ladder_at(double rate_hz)
{
    static std::map<double, Degraded> made;
    auto found = made.find(rate_hz);
    if (found == made.end()) {
        const Degraded ref = reference();
        found =
            made.emplace(rate_hz,
                         padded(rate_hz == sample_rate_hz ? ref : resampled(ref, {rate_hz, 0, 0})))
                .first;
    }
    return found->second;
}

// The undamaged ladder's report at that rate: what a tone measured on its
// clean part must read.
const ChannelReport& clean_at(double rate_hz)
{
    static std::map<double, ChannelReport> made;
    auto found = made.find(rate_hz);
    if (found == made.end())
        found = made.emplace(rate_hz, as_float_file(ladder_at(rate_hz))).first;
    return found->second;
}

std::string described(const std::vector<measure::Dropout>& dropouts)
{
    std::string text = "dropouts:";
    for (const auto& g : dropouts)
        text += " " + std::to_string(g.time_s) + " s (tone " +
                (g.tone ? std::to_string(*g.tone) : std::string("none")) + ")";
    return text;
}

enum class Kind { zeros, held, repeat, deletion };
enum class Place { onset, middle, end, across };

const char* name_of(Kind k)
{
    return k == Kind::zeros    ? "zeros"
           : k == Kind::held   ? "a held sample"
           : k == Kind::repeat ? "repeat"
                               : "deletion";
}
const char* name_of(Place p)
{
    return p == Place::onset    ? "onset"
           : p == Place::middle ? "middle"
           : p == Place::end    ? "end"
                                : "switch to the next tone";
}

// The damage, placed so that the stretch it disturbs (a repeat's original
// and its copy) lies inside the tone: at its onset, in its middle, or
// ending with it.
Degraded damaged(const Degraded& d, Kind kind, std::int16_t tone, Place place, double length_s)
{
    const double disturbed_s = kind == Kind::repeat ? 2 * length_s : length_s;
    const double offset_s = place == Place::onset    ? 0
                            : place == Place::middle ? (tone_s - disturbed_s) / 2
                            : place == Place::end    ? tone_s - disturbed_s
                                                     : tone_s - disturbed_s / 2;
    switch (kind) {
    case Kind::zeros:
        return with_dropout(d, tone, offset_s, length_s);
    case Kind::held:
        return with_held(d, tone, offset_s, length_s);
    case Kind::repeat:
        return with_repeat(d, tone, offset_s, length_s);
    case Kind::deletion:
        break;
    }
    return with_deletion(d, tone, offset_s, length_s);
}

// Whether length_ms at rate_hz is a whole number of tone's periods, as
// 20 ms (five periods of 250 Hz) is of every tone, and at 48 kHz every
// millisecond is of tones 12 (4000 Hz) and 24 (7000 Hz).
bool whole_periods(std::int16_t tone, double length_ms, double rate_hz)
{
    const double samples = std::round(length_ms * 1e-3 * rate_hz);
    const double periods = samples * frequency(tone) / rate_hz;
    return std::fabs(periods - std::round(periods)) < 1e-9;
}

// Samples deleted at the end of tone 40 leave what zeros in their place
// leave, the ladder's last tone cut short: the dropout is reported as
// zeros, the timeline as it was.
bool read_as_zeros(Kind kind, std::int16_t tone, Place place)
{
    return kind == Kind::deletion && tone == tone_count && place == Place::end;
}

// The cases left out of the table, and why.  A repeat or a deletion
// re-times the tones after it.  In the first and last groups of four tones
// (1, 2, 37 to 40) the edges cannot show that on both sides: the group's
// outer edge does, borne out by a splice inside a tone, by a switch between
// two tones inside the group moved as far, or by the outer tone's own phase
// moved as far.  Left out because no capture can tell them: samples deleted
// at tone 1's onset (a late start), whole periods deleted from tone 1 (the
// same, its first periods gone) or from tone 40 (zeros at its end).  At
// 48 kHz the first group's edge holds only to 5 samples, and tone 1's phase
// bears it out within as much; in the last group tone 40 lies 78 dB down
// the resampler's transition band and its fall says nothing, so the switch
// from tone 39 to 40 stands in for it (see below for what that leaves
// out).  At 48 kHz, 50 ms of zeros in tone 40 leaves its level 0.12 dB off.
bool covered(Kind kind, std::int16_t tone, Place place, double length_ms, double rate_hz)
{
    constexpr double most_ms = 50.0;
    const bool outer_tone = tone == 1 || tone == tone_count;
    if (kind == Kind::zeros)
        return tone != tone_count || rate_hz == sample_rate_hz ||
               !(length_ms == most_ms && place == Place::middle);
    if (tone == 12 || tone == 24)
        return true;
    // At 48 kHz tones 38 to 40 lie in the resampler's transition band
    // (5.5, 22.6 and 78 dB down).  Tone 40 holds nothing a step inside it
    // could move.  Samples deleted at the end of tone 39 leave no splice,
    // only the fall into tone 40, which the low-pass rings through: it
    // reads the step up to 34 samples off, by the phase at which tone 39
    // was cut, and no tone after it has a phase to size the step by.  Those
    // are left out.
    const bool resampled = rate_hz != sample_rate_hz;
    if (resampled && tone > 2)
        return tone != tone_count &&
               !(kind == Kind::deletion && tone == tone_count - 1 && place == Place::end);
    return kind != Kind::deletion || !(outer_tone && whole_periods(tone, length_ms, rate_hz) &&
                                       !read_as_zeros(kind, tone, place));
}

}  // namespace

namespace {

// Every run of zeros, repeat or deletion of 2 ms or more is one dropout,
// within 2 ms of its onset, in its tone; that tone is measured (on the part
// the gap left clean, so its level holds to 0.1 dB) and flagged, and no
// other tone is.  The ladder's first samples cut away are a late start, not
// a dropout: no capture can tell them apart, so that case is left out.
struct GapCase {
    double rate_hz;
    Kind kind;
    std::int16_t tone;
    Place place;
    double length_ms;
};

std::vector<GapCase> gaps()
{
    std::vector<GapCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const Kind kind : {Kind::zeros, Kind::repeat, Kind::deletion}) {
            for (const std::int16_t tone :
                 std::initializer_list<std::int16_t>{1, 2, 12, 24, 37, 38, 39, 40}) {
                for (const Place place : {Place::onset, Place::middle, Place::end}) {
                    if (kind == Kind::deletion && tone == 1 && place == Place::onset)
                        continue;
                    for (const double length_ms : {2.0, 3.0, 5.0, 7.0, 10.0, 20.0, 50.0}) {
                        if (covered(kind, tone, place, length_ms, rate_hz))
                            cases.push_back({rate_hz, kind, tone, place, length_ms});
                    }
                }
            }
        }
    }
    return cases;
}

void expect_each_gap_found(const std::vector<GapCase>& cases)
{
    constexpr double time_tolerance_s = 0.002;
    constexpr double level_tolerance_db = 0.1;
    constexpr double retimed_tolerance_samples = 0.5;
    WorstErrors worst;
    for (const GapCase& c : cases) {
        const std::string name = std::string(name_of(c.kind)) + " of " +
                                 std::to_string(c.length_ms) + " ms at the " + name_of(c.place) +
                                 " of tone " + std::to_string(c.tone) + " at " +
                                 std::to_string(c.rate_hz) + " Hz";
        SCOPED_TRACE(name);
        worst.in(std::string(name_of(c.kind)) + " at " + std::to_string(std::lround(c.rate_hz)) +
                     " Hz",
                 name);
        const Degraded d =
            damaged(ladder_at(c.rate_hz), c.kind, c.tone, c.place, c.length_ms * 1e-3);
        const ChannelReport r = as_float_file(d);
        if (!r.found) {
            ADD_FAILURE() << r.reason;
            continue;
        }
        if (r.dropouts.size() != 1) {
            ADD_FAILURE() << described(r.dropouts);
            continue;
        }
        EXPECT_EQ(r.dropouts[0].tone, c.tone) << described(r.dropouts);
        // Whole periods of the tone moved leave it one sine: the dropout is
        // in it, and said to be unplaced.
        const bool as_zeros = read_as_zeros(c.kind, c.tone, c.place);
        const bool in_place = c.kind == Kind::zeros || c.kind == Kind::held;
        const bool unplaceable =
            !in_place && !as_zeros && whole_periods(c.tone, c.length_ms, c.rate_hz);
        EXPECT_EQ(r.dropouts[0].placed, !unplaceable);
        if (!unplaceable) {
            EXPECT_TRUE(
                worst.near("time", "s", r.dropouts[0].time_s, d.gaps[0].time_s, time_tolerance_s));
        }
        // Zeros in place of samples leave the timeline as it was; a repeat
        // or a deletion re-times what follows.
        const std::optional<double> retimed = r.dropouts[0].retimed_samples;
        if (in_place || as_zeros) {
            EXPECT_FALSE(retimed);
        } else {
            const double moved = static_cast<double>(
                std::llround(c.length_ms * 1e-3 * c.rate_hz * (c.kind == Kind::repeat ? 1 : -1)));
            EXPECT_TRUE(worst.near("retimed", "samples", retimed.value_or(0), moved,
                                   retimed_tolerance_samples));
        }
        for (const ToneResult& t : r.tones) {
            EXPECT_EQ(t.dropout, t.tone == c.tone) << "tone " << t.tone;
        }
        const ToneResult& hit = r.tones[static_cast<std::size_t>(c.tone - 1)];
        EXPECT_EQ(hit.state, ToneState::measured);
        const ToneResult& clean = clean_at(c.rate_hz).tones[static_cast<std::size_t>(c.tone - 1)];
        if (hit.level_dbfs && clean.level_dbfs) {
            EXPECT_TRUE(
                worst.near("level", "dB", *hit.level_dbfs, *clean.level_dbfs, level_tolerance_db));
        }
    }
}

}  // namespace

// Both rates, every kind of gap, at each place in the outer tones and in
// a tone whose periods some lengths are whole of, short and long; and the
// rows alone in reaching a path of their own: a splice at the onset of a
// middle group's tone, and steps at the last group's outer switch.
TEST(Dropouts, EveryGapIsFoundAtItsToneAndTime)
{
    const auto is = [](const GapCase& c, double rate_hz, Kind kind, std::int16_t tone,
                       double length_ms) {
        return c.rate_hz == rate_hz && c.kind == kind && c.tone == tone &&
               c.place == Place::onset && c.length_ms == length_ms;
    };
    expect_each_gap_found(slice_of(gaps(), [&](const GapCase& c) {
        return ((c.length_ms == 2 || c.length_ms == 20) &&
                (c.tone == 2 || c.tone == 12 || c.tone == 39 || c.tone == 40)) ||
               is(c, 22050, Kind::repeat, 24, 5) || is(c, 48000, Kind::repeat, 39, 3) ||
               is(c, 48000, Kind::deletion, 37, 2);
    }));
}

TEST(DropoutsAccuracy, EveryGapIsFoundAtItsToneAndTime) { expect_each_gap_found(gaps()); }

// One USB audio frame lost, 1 ms (22 samples at 22050 Hz, 48 at 48 kHz),
// as zeros or as the sample before it held, and half as long again: each
// is one dropout at its tone and time, at the tone's onset, in its middle,
// at its end or across the switch to the next tone of its group (half in
// each: in the tone it begins in, also where each tone holds as much of
// it as the shortest gap inside one), in tones low and high, the first and
// last of a group.
std::vector<GapCase> frame_gaps()
{
    std::vector<GapCase> cases;
    for (const double rate_hz : {22050.0, 48000.0}) {
        for (const Kind kind : {Kind::zeros, Kind::held}) {
            for (const std::int16_t tone : std::initializer_list<std::int16_t>{
                     1, 2, 3, 4, 5, 12, 20, 24, 29, 33, 37, 38, 39, 40}) {
                // At 48 kHz tone 40 lies 78 dB down the resampler's
                // transition band: nothing is there to lose.
                if (rate_hz != sample_rate_hz && tone == tone_count)
                    continue;
                for (const Place place : {Place::onset, Place::middle, Place::end, Place::across}) {
                    // Across the switch into the next tone of the group.
                    if (place == Place::across && tone % tones_per_group == 0)
                        continue;
                    for (const double length_ms : {1.0, 1.5, 3.0}) {
                        // Longer ones inside a tone the table above holds.
                        if (length_ms < 2 || place == Place::across)
                            cases.push_back({rate_hz, kind, tone, place, length_ms});
                    }
                }
            }
        }
    }
    return cases;
}

TEST(Dropouts, OneFrameLostIsFound)
{
    expect_each_gap_found(slice_of(frame_gaps(), [](const GapCase& c) {
        return c.length_ms == 1.0 && (c.tone == 3 || c.tone == 39) &&
               (c.place != Place::end || c.rate_hz == sample_rate_hz) &&
               (c.place != Place::across || c.kind == Kind::held);
    }));
}

TEST(DropoutsAccuracy, OneFrameLostIsFound) { expect_each_gap_found(frame_gaps()); }

// Where no sample is missing none is reported, however the path bends the
// tones: noise 40 dB below them, resamplers whose low-pass fades the top
// tones or whose overshoot takes float samples past full scale, clocks at
// the stated limit, and a notch a tone sits in.
TEST(Dropouts, NoneWhereNoSampleIsMissing)
{
    // The ladder's tones are at -3 dBFS RMS: this is 40 dB below them.
    constexpr double noise_dbfs = -43;
    struct Case {
        std::string name;
        Degraded capture;
    };
    const Degraded ref = reference();
    std::vector<Case> cases = {
        {"noise, seed 1", with_noise(ref, noise_dbfs, 1)},
        {"noise, seed 2", with_noise(ref, noise_dbfs, 2)},
        {"noise at 48 kHz", with_noise(resampled(ref, {48000, 0, 0}), noise_dbfs, 3)},
        {"44.1 kHz, +1000 ppm", resampled(ref, {44100, 1000, 0})},
        {"48 kHz, -1000 ppm", resampled(ref, {48000, -1000, 0.3})},
        {"96 kHz, +1000 ppm", resampled(ref, {96000, 1000, 0})},
        {"16 kHz, -1000 ppm", resampled(ref, {16000, -1000, 0})},
        {"a notch at tone 38", filtered(ref, peaking_eq(sample_rate_hz, 10500, -40, 4))},
        // A codec at a low bit rate: the top of its band late and its phases
        // scrambled moves those tones' edges as samples missing would, but
        // their phases agree on no start.
        {"a codec's garbled band top", with_garbled_top(ref, 9, 12, 0.0025, 1)},
    };
    // The rational resampler whose transition band aliases the top tones
    // onto their images 50 Hz or less away: they beat through deep nulls.
    struct Ratio {
        double rate_hz;
        std::int64_t up;
        std::int64_t down;
    };
    for (const Ratio& q :
         {Ratio{22050, 1000, 1001}, Ratio{22050, 1000, 999}, Ratio{44100, 2000, 1001},
          Ratio{44100, 2000, 999}, Ratio{48000, 2664, 1225}, Ratio{48000, 1144, 525},
          Ratio{96000, 5328, 1225}, Ratio{96000, 2288, 525}}) {
        const Degraded aliased = resampled_poly(ref, q.rate_hz, q.up, q.down);
        const std::string name = "aliasing resampler to " + std::to_string(q.rate_hz) + " Hz, " +
                                 std::to_string(std::lround(aliased.clock_ppm)) + " ppm";
        cases.push_back({name, aliased});
        cases.push_back({name + ", noise 40 dB down",
                         with_noise(aliased, noise_dbfs, static_cast<std::uint64_t>(q.up))});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelReport r = measure::analyse_channel(
            decoded(c.capture.samples), {c.capture.sample_rate_hz, 1.0, -1.0, true},
            reference_at(c.capture.sample_rate_hz));
        ASSERT_TRUE(r.found) << r.reason;
        EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        for (const ToneResult& t : r.tones) {
            EXPECT_FALSE(t.dropout) << "tone " << t.tone;
        }
    }
}

// A gap the noise fills after it (a capture's own noise, 40 dB below the
// tones) is found as in a clean capture.
TEST(Dropouts, GapsUnderNoiseAreFound)
{
    constexpr double noise_dbfs = -43;
    constexpr double time_tolerance_s = 0.002;
    for (const std::int16_t tone : std::initializer_list<std::int16_t>{2, 12, 24, 39, 40}) {
        for (const Place place : {Place::onset, Place::middle, Place::end}) {
            for (const double length_ms : {2.0, 5.0, 10.0, 50.0}) {
                SCOPED_TRACE(std::to_string(length_ms) + " ms at the " + name_of(place) +
                             " of tone " + std::to_string(tone));
                const Degraded d = with_noise(
                    damaged(ladder_at(sample_rate_hz), Kind::zeros, tone, place, length_ms * 1e-3),
                    noise_dbfs, static_cast<std::uint64_t>(tone));
                const ChannelReport r = as_float_file(d);
                ASSERT_TRUE(r.found) << r.reason;
                ASSERT_EQ(r.dropouts.size(), 1U) << described(r.dropouts);
                EXPECT_EQ(r.dropouts[0].tone, tone);
                EXPECT_NEAR(r.dropouts[0].time_s, d.gaps[0].time_s, time_tolerance_s);
                EXPECT_EQ(r.tones[static_cast<std::size_t>(tone - 1)].state, ToneState::measured);
            }
        }
    }
}

// A repeat or a deletion in the first or last group of tones, whose step
// only the group's outer edge and the splice itself can show, is found under
// noise 40 dB below the tones; the same noisy captures without the splice
// report no dropout.  At 22050 Hz no tone of the last group is far enough
// from Nyquist for its phase to count alone, so a step there is sized by
// tone 40's fall, which under noise, near a null of its beat, holds to two
// samples, not to half of one; the phases of the tones it moved together
// then pick the size, and whether the tone it lies in moved with them (the
// step at its onset), stayed (at its end) or, by whole periods, cannot say.
TEST(Dropouts, SplicesUnderNoiseAreFound)
{
    constexpr double noise_dbfs = -43;
    constexpr double time_tolerance_s = 0.002;
    constexpr double retimed_tolerance_samples = 0.5;
    constexpr double last_group_retimed_tolerance_samples = 2.5;
    const Degraded& clean = ladder_at(sample_rate_hz);
    for (const std::int16_t tone : std::initializer_list<std::int16_t>{2, 38, 39}) {
        const auto seed = static_cast<std::uint64_t>(tone);
        {
            SCOPED_TRACE("no splice, noise seed " + std::to_string(seed));
            const ChannelReport r = as_float_file(with_noise(clean, noise_dbfs, seed));
            ASSERT_TRUE(r.found) << r.reason;
            EXPECT_TRUE(r.dropouts.empty()) << described(r.dropouts);
        }
        for (const Kind kind : {Kind::repeat, Kind::deletion}) {
            for (const Place place : {Place::onset, Place::middle, Place::end}) {
                for (const double length_ms : {5.0, 10.0, 20.0}) {
                    if (!covered(kind, tone, place, length_ms, sample_rate_hz))
                        continue;
                    SCOPED_TRACE(std::string(name_of(kind)) + " of " + std::to_string(length_ms) +
                                 " ms at the " + name_of(place) + " of tone " +
                                 std::to_string(tone));
                    const Degraded d = with_noise(
                        damaged(clean, kind, tone, place, length_ms * 1e-3), noise_dbfs, seed);
                    const ChannelReport r = as_float_file(d);
                    ASSERT_TRUE(r.found) << r.reason;
                    if (r.dropouts.size() != 1) {
                        ADD_FAILURE() << described(r.dropouts);
                        continue;
                    }
                    EXPECT_EQ(r.dropouts[0].tone, tone);
                    const bool unplaceable = whole_periods(tone, length_ms, sample_rate_hz);
                    EXPECT_EQ(r.dropouts[0].placed, !unplaceable);
                    if (!unplaceable) {
                        EXPECT_NEAR(r.dropouts[0].time_s, d.gaps[0].time_s, time_tolerance_s);
                    }
                    const double moved = static_cast<double>(std::llround(
                        length_ms * 1e-3 * sample_rate_hz * (kind == Kind::repeat ? 1 : -1)));
                    EXPECT_NEAR(r.dropouts[0].retimed_samples.value_or(0), moved,
                                tone >= 38 ? last_group_retimed_tolerance_samples
                                           : retimed_tolerance_samples);
                    EXPECT_EQ(r.tones[static_cast<std::size_t>(tone - 1)].state,
                              ToneState::measured);
                }
            }
        }
    }
}
