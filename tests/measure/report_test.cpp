// The report's three shapes and the limits, on a measurement made up with
// every kind of figure: present, absent, extreme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measure/files/report.h"
#include "measure/files/verdict.h"
#include "support.h"

using namespace toneladder;
using namespace toneladder::measure;
// Ordered, so that the order of the fields is checked too.
using json = nlohmann::ordered_json;
using testing_support::lines;

namespace {

// A double that only reads back right with all its digits.
constexpr double awkward = 0.1 + 0.2;

// The shared measurement behind nearly every test here. The expected JSON, CSV, text and failure
// strings spell out its figures, so changing one means changing each string that quotes it. Tests
// that need another state take a copy and alter single fields.
ChannelReport found_channel()
{
    ChannelReport c;
    c.channel = 1;
    c.found = true;
    c.ladders_found = 2;
    c.start_s = awkward;
    c.start_samples = 6615.000000000001;
    c.inverted = true;
    // Just inside 1000 in magnitude: a limit of 1000 ppm passes, while a failure message, which
    // prints two decimals, shows -1000.00.
    c.clock_ppm = -999.999;
    c.clock_uncertainty_ppm = 0.0001;
    measure::Speed speed;
    speed.mean_ppm = -999.999;
    speed.drift_ppm_per_s = 2.5;
    speed.wow_flutter_peak_pct = 0.125;
    speed.wow_flutter_rms_pct = std::nullopt;
    speed.dominant_hz = 0.55;
    // The second point has more digits than the track keeps: 1000.0001 comes back from the JSON as
    // 1000.0, while -1000.25 survives unchanged.
    speed.track = {{0.27, -1000.25}, {0.28, 1000.0001}};
    speed.varies = true;
    c.speed = speed;
    c.differing_samples = 220500;
    c.clipped_samples = 123456789;
    c.nonfinite_samples = 0;
    // One dropout in a tone with no re-timing, and one in a silence with a re-timing, so that each
    // optional is once present and once absent. The fourth member is left to its default, which
    // the JSON shows as placed true.
    c.dropouts = {{4.123, std::int16_t{17}, std::nullopt}, {4.9, std::nullopt, -110.25}};
    // Tones are numbered from 1 but stored from 0, so tone 17 is tones[16]. The expectations below
    // index the same way.
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        ToneResult& r = c.tones[static_cast<std::size_t>(t - 1)];
        r.tone = t;
        r.nominal_hz = frequency(t);
        r.missing = t > 38;  // above Nyquist at below_tone_39_hz
        r.state = r.missing ? ToneState::above_nyquist : ToneState::measured;
        // Must agree with the first entry of c.dropouts, which names tone 17. Nothing here derives
        // one from the other.
        r.dropout = t == 17;
        // Tones 39 and 40 keep every figure unset, which is what the null and empty-field
        // expectations for tone 40 rest on.
        if (r.missing) {
            continue;
        }
        // The widest each figure can print.
        r.frequency_hz = frequency(t) * (1 + 999e-6);
        r.level_dbfs = -123.456;
        // Tone 5 holds the lowest gain and tone 1 the highest, -0.25 dB. The other gains fall by
        // 0.25 dB a tone, so a band without tone 5 has a small ripple: tones 6 to 10 run from -1.5
        // to -2.5 dB.
        r.gain_db = t == 5 ? -99.999 : -0.25 * t;
        r.phase_deg = -179.999;
        // THD exists for tones 1 to 4 only, at -10, -20, -30 and -40 dB, so the worst is at tone 1
        // and a band starting at tone 2 has a different worst. From tone 5 on a tone is measured
        // yet has no THD and 0 harmonics, unlike a missing tone, whose harmonics are null.
        r.thd_db = t <= 4 ? std::optional<double>(-10.0 * t) : std::nullopt;
        r.harmonics = t <= 4 ? 9 - t : 0;
        // Tone 7 stands out as the worst THD+N, and is the only positive one: the others run from
        // -99 dB at tone 1 to -62 dB at tone 38.
        r.thdn_db = t == 7 ? 6.5 : -100.0 + t;
    }
    for (std::int16_t s = 1; s <= silence_count; ++s) {
        SilenceResult& r = c.silences[static_cast<std::size_t>(s - 1)];
        // With four tones to a group, silences 1, 2, 3 and 4 follow tones 4, 8, 12 and 16. The
        // product is an int, hence the cast back.
        r.after_tone = static_cast<std::int16_t>(tones_per_group * s);
        // Silence 1 digital silence, 2 a room's that rings on over its
        // floor, 3 measured, the rest not captured.
        r.noise_state = s == 1   ? NoiseState::digital_silence
                        : s == 2 ? NoiseState::masked
                        : s == 3 ? NoiseState::measured
                                 : NoiseState::not_captured;
        r.decay_state = s == 1   ? DecayState::none
                        : s == 2 ? DecayState::unreadable
                        : s == 3 ? DecayState::measured
                                 : DecayState::not_captured;
        // Only silence 3 carries figures, so a noise limit that fails must name tone 12, the tone
        // before it.
        r.noise_dbfs = s == 3 ? std::optional<double>(-55.5) : std::nullopt;
        r.dc_dbfs = s == 3 ? std::optional<double>(-80.25) : std::nullopt;
        r.decay_ms = s == 3 ? std::optional<double>(412.5) : std::nullopt;
    }
    // Written by hand to agree with the tones and silences above. The ripple is half the spread of
    // the gains: (-0.25 + 99.999) / 2 = 49.8745 dB. The list is positional: noise is -55.5 dBFS
    // and the SNR is the awkward double.
    c.summary = {-99.999, -0.25, 49.8745, -10.0, 6.5, -55.5, awkward, NoiseState::measured};
    return c;
}

// A rate whose Nyquist frequency (10500 Hz) lies between tones 38 and 39,
// so that the missing tones are outside every limit.
constexpr double below_tone_39_hz = 21000;
// One at which they would be there to measure.
constexpr double above_every_tone_hz = 48000;

// Sets no more than a number and a reason. The rest stays at its defaults, and the reports must
// turn those into nulls or empty fields rather than print them as measurements.
ChannelReport lost_channel()
{
    ChannelReport c;
    c.channel = 2;
    c.reason = "tones do not follow the schedule";
    return c;
}

// Channel 1 is found and channel 2 is lost, so each report shape has to handle both in one file.
// 480000 frames at 48000 Hz give the 10.000 s the text report shows. The source is among the
// optionals left unset.
FileReport file_report(std::string name)
{
    return {std::move(name),
            {48000, 2, 480000, "WAV", "PCM_24"},
            {found_channel(), lost_channel()},
            std::nullopt,
            std::nullopt};
}

// One list of results per channel, in channel order; the lost channel's is empty. THD (-10 against
// -60 dB) and bit-exactness fail, and two dropouts against a limit of two pass. The rate passed is
// not the report's own 48000 Hz but the lower one, which keeps missing tones 39 and 40 out of the
// THD result.
FileLimits some_limits(const FileReport& report)
{
    Limits l;
    l.max_thd_db = -60;
    l.bit_exact = true;
    l.max_dropouts = 2;
    return {check_limits(report.channels[0], l, below_tone_39_hz), {}};
}

// The order returned is that of the JSON text, because ordered_json keeps insertion order; the
// default nlohmann::json would sort the names and hide a field that moved.
std::vector<std::string> keys(const json& object)
{
    std::vector<std::string> k;
    for (const auto& item : object.items()) {
        k.push_back(item.key());
    }
    return k;
}

}  // namespace

// Scripts parse these names: they are the schema.
TEST(JsonReport, HoldsExactlyTheSchemasFieldsInOrder)
{
    const FileReport report = file_report("a.wav");
    const std::string text = json_report(report, some_limits(report));
    // Together with the next check this allows exactly one newline, at the very end, so a script
    // can read the output line by line.
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one object on one line";
    const json j = json::parse(text);

    EXPECT_EQ(keys(j), (std::vector<std::string>{"file", "format", "channels"}));
    EXPECT_EQ(keys(j["format"]),
              (std::vector<std::string>{"sample_rate", "channels", "frames", "subtype"}));
    // A reference into j, so j has to outlive it. The schema is checked on the found channel,
    // since the lost one has null in place of the nested objects and arrays.
    const json& c = j["channels"][0];
    EXPECT_EQ(keys(c), (std::vector<std::string>{"channel", "found", "ladders_found", "start_s",
                                                 "start_samples", "polarity", "clock_ppm",
                                                 "clock_uncertainty_ppm", "speed", "bit_exact",
                                                 "differing_samples", "clipped_samples",
                                                 "nonfinite_samples", "window_from_ms", "dropouts",
                                                 "tones", "silences", "summary", "limits"}));
    EXPECT_EQ(keys(c["speed"]),
              (std::vector<std::string>{"mean_ppm", "drift_ppm_per_s", "wow_flutter_peak_pct",
                                        "wow_flutter_rms_pct", "dominant_hz", "tracked", "track"}));
    EXPECT_EQ(keys(c["tones"][0]),
              (std::vector<std::string>{"tone", "nominal_hz", "state", "missing", "dropout",
                                        "clipped", "frequency_hz", "level_dbfs", "gain_db",
                                        "phase_deg", "thd_db", "harmonics", "thdn_db"}));
    EXPECT_EQ(keys(c["silences"][0]),
              (std::vector<std::string>{"after_tone", "noise_state", "noise_dbfs", "dc_dbfs",
                                        "decay_state", "decay_ms"}));
    EXPECT_EQ(keys(c["dropouts"][0]),
              (std::vector<std::string>{"time_s", "tone", "retimed_samples", "placed"}));
    EXPECT_EQ(keys(c["summary"]),
              (std::vector<std::string>{"gain_min_db", "gain_max_db", "ripple_db", "worst_thd_db",
                                        "worst_thdn_db", "noise_state", "noise_dbfs", "snr_db"}));
    // A limit on tones, here max-thd, also carries its band and the tones that were missing or
    // clipped. The bit-exact result below has only the four common fields.
    EXPECT_EQ(keys(c["limits"][0]),
              (std::vector<std::string>{"name", "limit", "value", "passed", "band_hz",
                                        "missing_tones", "clipped_tones"}));
    EXPECT_EQ(keys(c["limits"][1]), (std::vector<std::string>{"name", "limit", "value", "passed"}));
}

TEST(JsonReport, CarriesTheValuesAndNullsForWhatIsAbsent)
{
    const FileReport report = file_report("a.wav");
    const json j = json::parse(json_report(report, some_limits(report)));
    EXPECT_EQ(j["file"], "a.wav");
    // The container, WAV, is not among these fields; it appears in the text report only.
    EXPECT_EQ(j["format"], json::parse(R"({"sample_rate":48000,"channels":2,"frames":480000,
                                           "subtype":"PCM_24"})"));
    const json& c = j["channels"][0];
    // get<double>() with an exact comparison: a writer that rounded to 15 or 16 digits would give
    // 0.3 here and fail.
    EXPECT_EQ(c["start_s"].get<double>(), awkward) << "every digit survives";
    EXPECT_EQ(c["start_samples"].get<double>(), 6615.000000000001);
    EXPECT_EQ(c["polarity"], "inverted");
    EXPECT_EQ(c["clock_uncertainty_ppm"].get<double>(), 0.0001);
    EXPECT_EQ(c["ladders_found"], 2);
    EXPECT_EQ(c["bit_exact"], false);
    EXPECT_EQ(c["differing_samples"], 220500);
    EXPECT_EQ(c["clipped_samples"], 123456789);
    EXPECT_EQ(c["nonfinite_samples"], 0);
    EXPECT_EQ(c["window_from_ms"], nullptr);
    // The track to 0.1 ms and 0.001 ppm, the rate to 0.001 Hz.
    EXPECT_EQ(c["speed"], json::parse(R"({"mean_ppm":-999.999,"drift_ppm_per_s":2.5,
        "wow_flutter_peak_pct":0.125,"wow_flutter_rms_pct":null,"dominant_hz":0.55,
        "tracked":true,"track":[[0.27,-1000.25],[0.28,1000.0]]})"));
    EXPECT_EQ(c["dropouts"],
              json::parse(R"([{"time_s":4.123,"tone":17,"retimed_samples":null,"placed":true},
                              {"time_s":4.9,"tone":null,"retimed_samples":-110.25,"placed":true}])"));
    EXPECT_EQ(c["tones"].size(), 40U);
    // Index 16 is tone 17, the tone in which the fixture places its first dropout.
    EXPECT_EQ(c["tones"][16]["dropout"], true);
    EXPECT_EQ(c["tones"][0]["state"], "measured");
    // Numbers compare by value in nlohmann's json, so the integer 11000 written here matches
    // whether the report printed 11000 or 11000.0.
    EXPECT_EQ(c["tones"][39], json::parse(R"({"tone":40,"nominal_hz":11000,
        "state":"above_nyquist","missing":true,"dropout":false,"clipped":false,"frequency_hz":null,"level_dbfs":null,"gain_db":null,"phase_deg":null,"thd_db":null,
        "harmonics":null,"thdn_db":null})"));
    // Tone 5 was measured but has no THD: null for the figure, yet a count of 0 harmonics. Tone 40
    // above was not measured, and there the count is null too.
    EXPECT_EQ(c["tones"][4]["thd_db"], nullptr);
    EXPECT_EQ(c["tones"][4]["harmonics"], 0);
    EXPECT_EQ(c["silences"][0], json::parse(R"({"after_tone":4,"noise_state":"digital_silence",
        "noise_dbfs":null,"dc_dbfs":null,"decay_state":"none","decay_ms":null})"));
    EXPECT_EQ(c["silences"][1], json::parse(R"({"after_tone":8,"noise_state":"masked",
        "noise_dbfs":null,"dc_dbfs":null,"decay_state":"unreadable","decay_ms":null})"));
    EXPECT_EQ(c["silences"][2], json::parse(R"({"after_tone":12,"noise_state":"measured",
        "noise_dbfs":-55.5,"dc_dbfs":-80.25,"decay_state":"measured","decay_ms":412.5})"));
    EXPECT_EQ(c["silences"][3], json::parse(R"({"after_tone":16,"noise_state":"not_captured",
        "noise_dbfs":null,"dc_dbfs":null,"decay_state":"not_captured","decay_ms":null})"));
    EXPECT_EQ(c["summary"]["noise_state"], "measured");
    EXPECT_EQ(c["summary"]["snr_db"].get<double>(), awkward);
    // The limit and the value take the type of what they limit: numbers for THD, booleans for
    // bit-exact, counts for dropouts. A value equal to its limit passes, as 2 against 2 shows.
    EXPECT_EQ(c["limits"], json::parse(R"([
        {"name":"max-thd","limit":-60.0,"value":-10.0,"passed":false,"band_hz":null,
         "missing_tones":[],"clipped_tones":[]},
        {"name":"bit-exact","limit":true,"value":false,"passed":false},
        {"name":"max-dropouts","limit":2,"value":2,"passed":true}])"));

    // A channel without a ladder: its reason, and nothing made up.
    EXPECT_EQ(j["channels"][1], json::parse(R"({"channel":2,"found":false,
        "reason":"tones do not follow the schedule","ladders_found":0,"start_s":null,"start_samples":null,
        "polarity":null,"clock_ppm":null,"clock_uncertainty_ppm":null,"speed":null,"bit_exact":null,"differing_samples":null,
        "clipped_samples":null,"nonfinite_samples":null,"window_from_ms":null,"dropouts":null,"tones":null,"silences":null,"summary":null,
        "limits":[]})"));
}

// The byte 0xE9 alone is not valid UTF-8, and nlohmann's dump() throws on such a string unless
// told to replace or ignore it. The report must replace it, so that an odd file name does not cost
// the user the whole report.
TEST(JsonReport, AFileNameThatIsNotUtf8StillGivesJson)
{
    const json j = json::parse(json_report(file_report("caf\xe9.wav"), {}));
    EXPECT_EQ(j["file"], "caf\xef\xbf\xbd.wav");  // U+FFFD in its place
}

// Columns are found by position as well as by name, so the header is compared as one string: a
// column inserted or moved fails here.
TEST(CsvReport, OneRowPerChannelAndToneUnderTheJsonsNames)
{
    const std::string header = csv_header();
    EXPECT_EQ(header,
              "file,channel,found,reason,start_s,start_samples,polarity,clock_ppm,bit_exact,"
              "differing_samples,clipped_samples,nonfinite_samples,tone,nominal_hz,missing,"
              "frequency_hz,level_dbfs,gain_db,phase_deg,thd_db,harmonics,thdn_db,state,dropout,"
              "ladders_found,clipped\n");

    const std::vector<std::string> rows = lines(csv_rows(file_report("a.wav")));
    // Forty rows for the found channel, one per tone, and a single row for the lost one.
    ASSERT_EQ(rows.size(), 41U);
    // The channel's figures are repeated on every tone's row. Numbers are printed with the digits
    // they need: 1250 Hz raised by 999 ppm is 1251.24875, and a THD of -10 dB is plain -10.
    EXPECT_EQ(rows[0], "a.wav,1,true,,0.30000000000000004,6615.000000000001,inverted,-999.999,"
                       "false,220500,123456789,0,1,1250,false,1251.24875,-123.456,-0.25,"
                       "-179.999,-10,8,-99,measured,false,2,false");
    // A missing tone keeps its row, so rows and tones stay in step. Its seven figures, from
    // frequency to THD+N, are empty fields, while state, dropout, ladders_found and clipped are
    // still filled.
    EXPECT_EQ(rows[39],
              "a.wav,1,true,,0.30000000000000004,6615.000000000001,inverted,-999.999,"
              "false,220500,123456789,0,40,11000,true,,,,,,,,above_nyquist,false,2,false");
    // Without a ladder only file, channel, found, reason and ladders_found hold anything; the
    // empty fields keep the row as wide as the header.
    EXPECT_EQ(rows[40], "a.wav,2,false,tones do not follow the schedule,,,,,,,,,,,,,,,,,,,,,0,");
}

TEST(CsvReport, QuotesAFileNameThatWouldBreakTheRow)
{
    // The usual CSV rule: a field holding a comma or a quote is wrapped in quotes, and quotes
    // inside it are doubled. A plain name must stay unquoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain.wav", "plain.wav"},
        {"a,b.wav", "\"a,b.wav\""},
        {"say \"hi\".wav", "\"say \"\"hi\"\".wav\""},
    };
    for (const auto& [name, field] : cases) {
        SCOPED_TRACE(name);
        const std::string rows = csv_rows(file_report(name));
        // The comma is compared too, to prove the field ends there and that nothing trails the
        // closing quote.
        EXPECT_EQ(rows.substr(0, field.size() + 1), field + ",");
    }
}

// Samples no file held (a browser's decode or recording) say so under the
// name, in both shapes; a file's report has no such line or field.
TEST(Report, SaysWhereSamplesThatNoFileHeldCameFrom)
{
    FileReport report = file_report("a.flac");
    const FileLimits limits = some_limits(report);
    // Checked before source is set. The whole text is searched, so no other line of the report may
    // contain the word "source".
    EXPECT_EQ(text_report(report, limits).find("source"), std::string::npos);
    EXPECT_FALSE(json::parse(json_report(report, limits)).contains("source"));

    report.source = "decoded by the browser at 48000 Hz";
    const std::string text = text_report(report, limits);
    // Takes everything ahead of the format line, so the source must come straight after the name.
    // Were the format line gone, find() would give npos, substr() the whole text, and the
    // comparison would fail.
    EXPECT_EQ(text.substr(0, text.find("  format")),
              "a.flac\n  source     decoded by the browser at 48000 Hz\n");
    const json j = json::parse(json_report(report, limits));
    EXPECT_EQ(j["source"], "decoded by the browser at 48000 Hz");
    // The source sits between format and channels, and the keys around it keep their order.
    EXPECT_EQ(keys(j), (std::vector<std::string>{"file", "format", "source", "channels"}));
}

// The fixture's figures are chosen wide, so that the limit of 80 columns is tested on lines near
// their longest. The snippets below then pin the wording and spacing of single lines.
TEST(TextReport, FitsEightyColumnsAndShowsWhatIsMissing)
{
    const FileReport report = file_report("a.wav");
    const std::string text = text_report(report, some_limits(report));
    for (const std::string& line : lines(text)) {
        // size() counts bytes, which equals columns only while the report's text is ASCII, as it
        // is for this fixture.
        EXPECT_LE(line.size(), 80U) << line;
    }
    // rfind with position 0 can match at the start only, so this asks whether the text begins with
    // these two lines.
    EXPECT_EQ(text.rfind("a.wav\n  format     WAV PCM_24, 48000 Hz, 2 channels, 480000 frames "
                         "(10.000 s)\n",
                         0),
              0U);
    // The step's re-timing is said under its dropout.
    const std::string slip =
        std::string("  dropout    at 4.9000 s, in a silence\n") +
        "             phases after it are against the start re-timed by -110.25 samples\n";
    // Each snippet is searched for on its own, so their order in the report is not checked. In the
    // silences' rows the last figure is the frequency of the tone before the silence: 2000 Hz for
    // tone 4, 3000 Hz for tone 8. slip is a named string because the list holds bare pointers into
    // it.
    for (const char* expected :
         {"  ladders    2 complete in the capture\n", "  polarity   inverted\n",
          "  clock      -999.999 ppm\n", "  bit-exact  no, 220500 samples differ\n",
          "  dropout    at 4.1230 s, in tone 17\n", slip.c_str(),
          "    39    10750     missing: above Nyquist\n",
          "                   4         digital           -         none      2000\n",
          "                   8          masked           -   unreadable      3000\n",
          "                  12          -55.50      -80.25        412.5      4000\n",
          "                  16    not captured           -            -      5000\n",
          "    noise      -55.50 dBFS (the loudest silence; 1 masked), SNR 0.30 dB\n",
          "    worst THD  -10.00 dB at tone 1, THD+N 6.50 dB at tone 7\n",
          "    FAILED  max-thd -60 dB: measured -10.00 dB at tone 1 (1250 Hz)\n",
          "    FAILED  bit-exact: not bit-exact, 220500 samples differ\n",
          "\nchannel 2\n  no ladder found: tones do not follow the schedule\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
}

// A step whose tone stayed one sine is said to lie somewhere in it, in the
// text and in the JSON.
TEST(TextReport, SaysWhereAStepCannotBePlaced)
{
    FileReport report = file_report("a.wav");
    // Replaces both of the fixture's dropouts with one whose fourth member, placed, is false. The
    // tone is known, but not the spot within it.
    report.channels[0].dropouts = {{2.7, std::int16_t{12}, 441.0, false}};
    const std::string text = text_report(report, some_limits(report));
    // The three lines are searched for as one string, so they must follow one another in this
    // order.
    EXPECT_NE(text.find("  dropout    at 2.7000 s, in tone 12\n"
                        "             where in the tone, unknown: whole periods of it moved leave "
                        "no mark\n"
                        "             phases after it are against the start re-timed by 441.00 "
                        "samples\n"),
              std::string::npos)
        << text;
    for (const std::string& line : lines(text)) {
        EXPECT_LE(line.size(), 80U) << line;
    }
    const json j = json::parse(json_report(report, some_limits(report)));
    EXPECT_EQ(j["channels"][0]["dropouts"][0]["placed"], false);
}

// Windows shortened past a path's ringing are said, in the text on a line
// of their own and in the JSON; where they are not, the text says nothing.
TEST(TextReport, SaysWhereTheWindowsWereShortened)
{
    FileReport report = file_report("a.wav");
    const std::string line =
        "  windows    from 40 ms into each slot: the path rings past the 20 ms guard\n";
    // Searched for before window_from_ms is set: an unset value must leave no line at all, not a
    // line with a default.
    EXPECT_EQ(text_report(report, some_limits(report)).find("  windows "), std::string::npos);
    report.channels[0].window_from_ms = 40.0;
    const std::string text = text_report(report, some_limits(report));
    // Joining the clipped line to the expected one checks the place of the new line as well as its
    // words.
    EXPECT_NE(text.find("  clipped    123456789 samples\n" + line), std::string::npos) << text;
    for (const std::string& l : lines(text)) {
        EXPECT_LE(l.size(), 80U) << l;
    }
    const json j = json::parse(json_report(report, some_limits(report)));
    EXPECT_EQ(j["channels"][0]["window_from_ms"], 40.0);
}

// Each case sets limits on the same channel and states the one failure message expected, or none.
// The messages name the tone or silence with the worst figure, so the cases depend on where the
// fixture puts its extremes.
TEST(Limits, EachPassesOrFailsOnItsWorstFigure)
{
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas in the table capture nothing, so they convert to
        // it.
        void (*set)(Limits&);
        bool passed;
        std::string failure;  // describe_failure() when it fails
    };
    // A figure equal to its limit passes, as THD+N of 6.5 dB against 6.5 does. The clock is judged
    // by magnitude, so -999.999 ppm fails 500 and passes 1000. Messages round to two decimals, but
    // the comparison does not: a gain of -99.999 dB prints as -100.00 and still passes a minimum
    // of -100.
    const std::vector<Case> cases = {
        {"ripple within", [](Limits& l) { l.max_ripple_db = 50; }, true, ""},
        {"ripple beyond", [](Limits& l) { l.max_ripple_db = 0.5; }, false,
         "max-ripple 0.5 dB: measured 49.87 dB"},
        {"thd beyond", [](Limits& l) { l.max_thd_db = -20; }, false,
         "max-thd -20 dB: measured -10.00 dB at tone 1 (1250 Hz)"},
        {"thd+n beyond", [](Limits& l) { l.max_thdn_db = 0; }, false,
         "max-thdn 0 dB: measured 6.50 dB at tone 7 (2750 Hz)"},
        {"thd+n within", [](Limits& l) { l.max_thdn_db = 6.5; }, true, ""},
        {"noise beyond", [](Limits& l) { l.max_noise_dbfs = -60; }, false,
         "max-noise -60 dBFS: measured -55.50 dBFS in the silence after tone 12"},
        {"clock beyond, by its magnitude", [](Limits& l) { l.max_clock_ppm = 500; }, false,
         "max-clock 500 ppm: measured -1000.00 ppm"},
        {"clock within", [](Limits& l) { l.max_clock_ppm = 1000; }, true, ""},
        {"gain below", [](Limits& l) { l.min_gain_db = -10; }, false,
         "min-gain -10 dB: measured -100.00 dB at tone 5 (2250 Hz)"},
        {"gain above", [](Limits& l) { l.max_gain_db = -0.5; }, false,
         "max-gain -0.5 dB: measured -0.25 dB at tone 1 (1250 Hz)"},
        {"gain within both",
         [](Limits& l) {
             l.min_gain_db = -100;
             l.max_gain_db = 0;
         },
         true, ""},
        {"bit-exact required", [](Limits& l) { l.bit_exact = true; }, false,
         "bit-exact: not bit-exact, 220500 samples differ"},
        {"dropouts beyond", [](Limits& l) { l.max_dropouts = 1; }, false,
         "max-dropouts 1: measured 2, the first at 4.1230 s in tone 17 (5250 Hz)"},
        {"dropouts by default none",
         [](Limits& l) {
             // With no dropout limit of its own, a check that has any other limit allows no
             // dropouts. The noise limit is there to be that other limit; at 0 dBFS it passes
             // against -55.50, leaving the dropouts as the only failure.
             l.max_dropouts.reset();
             l.max_noise_dbfs = 0;
         },
         false, "max-dropouts 0: measured 2, the first at 4.1230 s in tone 17 (5250 Hz)"},
        {"thd beyond in the band",
         [](Limits& l) {
             // The band leaves out tone 1 at 1250 Hz and its -10 dB, so the worst becomes tone 2
             // at 1500 Hz with -20 dB. The band's lower edge is therefore part of it, and the
             // message names the band.
             l.max_thd_db = -25;
             l.band = Band{1500, 2000};
         },
         false, "max-thd -25 dB over 1500-2000 Hz: measured -20.00 dB at tone 2 (1500 Hz)"},
        {"thd within the band",
         [](Limits& l) {
             // From 2000 Hz up the only THD left is tone 4's -40 dB, which is within -25. The
             // tones above it have none and count for nothing.
             l.max_thd_db = -25;
             l.band = Band{2000, 9000};
         },
         true, ""},
        {"ripple within the band",
         [](Limits& l) {
             // Tones 6 to 10 lie here, with gains from -1.5 to -2.5 dB: half the spread is 0.5 dB,
             // exactly the limit. Tone 5, at 2250 Hz with -99.999 dB, is outside.
             l.max_ripple_db = 0.5;
             l.band = Band{2500, 3500};
         },
         true, ""},
    };
    const ChannelReport channel = found_channel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Limits limits;
        // Set before the case's own limits, so that the fixture's two dropouts do not add a
        // failure to every case, and a case about dropouts can still override it.
        limits.max_dropouts = 2;  // the channel's own
        c.set(limits);
        const std::vector<LimitResult> results = check_limits(channel, limits, below_tone_39_hz);
        // Without this an empty result would pass every case that expects to pass, as the loop
        // below would have nothing to judge.
        ASSERT_FALSE(results.empty());
        bool passed = true;
        std::string failures;
        for (const auto& r : results) {
            passed = passed && r.passed;
            // Failures are joined without a separator, so a second, unexpected one makes the
            // string differ from the case's.
            failures += r.passed ? "" : describe_failure(r);
        }
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(failures, c.failure);
    }
    // The default of no dropouts applies only once some limit is set: this channel has two, and
    // still nothing is checked.
    EXPECT_TRUE(check_limits(channel, Limits{}, below_tone_39_hz).empty())
        << "no limit asked, none checked";
}

// THD with no harmonic below Nyquist, and digital silence, exceed nothing.
TEST(Limits, WhatCouldNotBeMeasuredPasses)
{
    // Both limits below are far stricter than anything the fixture measured, so they can pass only
    // because there is no figure to hold against them.
    ChannelReport channel = found_channel();
    for (auto& t : channel.tones) {
        t.thd_db.reset();
    }
    for (auto& s : channel.silences) {
        s.noise_state = NoiseState::digital_silence;
        s.noise_dbfs.reset();
    }
    // Only the state changes here; the summary's -55.5 dBFS stays behind. A check that judged by
    // that figure would exceed -140 and fail, so the state has to decide.
    channel.summary.noise_state = NoiseState::digital_silence;
    Limits l;
    l.max_thd_db = -100;
    l.max_noise_dbfs = -140;
    l.max_dropouts = 2;
    for (const auto& r : check_limits(channel, l, below_tone_39_hz)) {
        EXPECT_TRUE(r.passed) << r.name;
        // The dropout result carries a count and does have a value, so it is exempt. The THD and
        // noise results must pass with no value, not with an invented one.
        if (!r.count) {
            EXPECT_FALSE(r.value.has_value()) << r.name;
        }
    }
}

// Where the decay masks every silence's floor, nothing bears a noise limit
// out: it fails, and says why.
TEST(Limits, ANoiseLimitFailsWhereTheDecayMasksEveryFloor)
{
    ChannelReport channel = found_channel();
    for (auto& s : channel.silences) {
        s.noise_state = NoiseState::masked;
        s.noise_dbfs.reset();
    }
    channel.summary.noise_state = NoiseState::masked;
    channel.summary.noise_dbfs.reset();
    // 0 dBFS is a limit the fixture's own -55.5 dBFS would meet with ease, so the failure can come
    // only from the masked state.
    Limits l;
    l.max_noise_dbfs = 0;
    const std::vector<LimitResult> results = check_limits(channel, l, below_tone_39_hz);
    // Looked up by name because the list also holds the dropout result, which fails by default
    // here as no dropout limit was set.
    const auto noise = std::find_if(results.begin(), results.end(),
                                    [](const LimitResult& r) { return r.name == "max-noise"; });
    // Has to be an ASSERT: the lines below dereference the iterator.
    ASSERT_NE(noise, results.end());
    EXPECT_FALSE(noise->passed);
    EXPECT_EQ(describe_failure(*noise),
              "max-noise 0 dBFS: measured nothing, the decay masks every silence's floor");
    // The report has one channel and the limits one list, so the two match. The failed result goes
    // into the text along with the masked noise line.
    const std::string text = text_report(
        {"room.wav", {48000, 1, 480000, "WAV", "PCM_24"}, {channel}, std::nullopt, std::nullopt},
        {results});
    EXPECT_NE(text.find("    noise      masked by the decay in every silence, SNR"),
              std::string::npos);
}

// A tone below Nyquist that could not be measured has the worst figure
// there is, for every limit on tones that covers it; above Nyquist, or
// outside the band, it is outside them.
TEST(Limits, AMissingToneBelowNyquistFailsEveryLimitOnTones)
{
    // Every limit here is loose enough for the figures that were measured, so each failure is due
    // to the missing tones alone.
    const ChannelReport channel = found_channel();
    Limits l;
    l.max_ripple_db = 100;
    l.max_thd_db = 100;
    l.max_thdn_db = 100;
    l.min_gain_db = -100;
    l.max_gain_db = 100;
    l.max_noise_dbfs = 0;
    l.max_dropouts = 2;
    const std::string missing = ": 2 tones missing, the first tone 39 (10750 Hz)";
    std::vector<std::string> failures;
    // Only the rate has changed: at 48000 Hz the Nyquist frequency is 24000 Hz, above tones 39 and
    // 40. Their state still reads above_nyquist from the fixture, so the check has to go by the
    // rate it is given.
    for (const auto& r : check_limits(channel, l, above_every_tone_hz)) {
        if (!r.passed) {
            failures.push_back(describe_failure(r));
            EXPECT_EQ(r.missing_tones, (std::vector<std::int16_t>{39, 40}));
        }
    }
    // Five limits concern tones and fail, in this order. The noise and dropout limits do not
    // depend on tones 39 and 40, and must be absent from the list.
    EXPECT_EQ(failures,
              (std::vector<std::string>{"max-ripple 100 dB" + missing, "max-thd 100 dB" + missing,
                                        "max-thdn 100 dB" + missing, "min-gain -100 dB" + missing,
                                        "max-gain 100 dB" + missing}));
    // Nyquist is now 10500 Hz, below tone 39 at 10750 Hz, so the same channel and limits pass.
    for (const auto& r : check_limits(channel, l, below_tone_39_hz)) {
        EXPECT_TRUE(r.passed) << describe_failure(r);
    }
    // The high rate again, but with a band that ends at 10500 Hz: the two missing tones are
    // outside it and no longer count.
    l.band = Band{1250, 10500};
    for (const auto& r : check_limits(channel, l, above_every_tone_hz)) {
        EXPECT_TRUE(r.passed) << describe_failure(r);
    }
}

// A sample that is no sound fails every limit, those its figures pass too.
TEST(Limits, ASampleThatIsNoSoundFailsEveryLimit)
{
    // The clock and dropout limits below are met by the figures, -999.999 ppm within 1000 and two
    // dropouts of two. Only the three bad samples can make them fail, and the reason given must
    // say so instead of quoting a figure that passes.
    ChannelReport channel = found_channel();
    channel.nonfinite_samples = 3;
    Limits l;
    l.max_clock_ppm = 1000;
    l.max_dropouts = 2;
    std::vector<std::string> failures;
    for (const auto& r : check_limits(channel, l, below_tone_39_hz)) {
        EXPECT_FALSE(r.passed) << r.name;
        failures.push_back(describe_failure(r));
    }
    const std::string why = ": 3 samples not a number, infinite or beyond full scale";
    EXPECT_EQ(failures,
              (std::vector<std::string>{"max-clock 1000 ppm" + why, "max-dropouts 2" + why}));
    // A fresh report, whose count is 0, gets no line about it.
    const std::string text = text_report(file_report("a.wav"), {});
    EXPECT_EQ(text.find("non-finite"), std::string::npos) << "none, no line";
}

// A clock a room leaves unresolved is no figure: the text says so, the
// JSON and CSV hold none, and a limit on the clock fails.
TEST(Report, AClockTheRoomLeavesUnresolvedIsSaidSo)
{
    FileReport report = file_report("a.wav");
    // clock_ppm keeps its -999.999, so the test shows that the flag decides and not the absence of
    // a number.
    report.channels[0].clock_resolved = false;
    const std::string text = text_report(report, {});
    EXPECT_NE(text.find("  clock      not resolved: the room rings too long\n"), std::string::npos)
        << text;
    // The speed's mean in the fixture is the same number, so no line may show it either while the
    // clock is unresolved.
    EXPECT_EQ(text.find("-999.999"), std::string::npos) << text;
    const json j = json::parse(json_report(report, {}));
    EXPECT_TRUE(j["channels"][0]["clock_ppm"].is_null());
    EXPECT_TRUE(j["channels"][0]["found"].get<bool>());
    const std::vector<std::string> rows = lines(csv_rows(report));
    ASSERT_FALSE(rows.empty());
    // Matches the start of the row: the field after "inverted" is empty, and bit_exact follows in
    // its usual column.
    EXPECT_EQ(
        rows[0].rfind("a.wav,1,true,,0.30000000000000004,6615.000000000001,inverted,,false,", 0),
        0U)
        << rows[0];
    Limits l;
    l.max_clock_ppm = 1000;
    const std::vector<LimitResult> results = check_limits(report.channels[0], l, below_tone_39_hz);
    ASSERT_FALSE(results.empty());
    // The result list also holds the default dropout check, and the clock's comes first.
    EXPECT_EQ(results[0].name, "max-clock");
    EXPECT_FALSE(results[0].passed);
    // The stored clock would pass a limit of 1000 ppm. An unresolved one fails instead, so a limit
    // is never met by a clock nobody could measure.
    EXPECT_EQ(describe_failure(results[0]), "max-clock 1000 ppm: measured nothing");
}

// A polarity the tones' phases do not tell is no figure: the text says why,
// the JSON and CSV hold none.
TEST(Report, APolarityThePhasesDoNotTellIsSaidSo)
{
    FileReport report = file_report("a.wav");
    // inverted stays true in the fixture, and the checks below make sure it does not show through
    // in any of the three shapes.
    report.channels[0].polarity_resolved = false;
    const std::string text = text_report(report, {});
    EXPECT_NE(text.find("  polarity   not resolved: the tones' phases do not tell it\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("inverted"), std::string::npos) << text;
    const json j = json::parse(json_report(report, {}));
    EXPECT_TRUE(j["channels"][0]["polarity"].is_null());
    EXPECT_TRUE(j["channels"][0]["found"].get<bool>());
    const std::vector<std::string> rows = lines(csv_rows(report));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].rfind("a.wav,1,true,,0.30000000000000004,6615.000000000001,,", 0), 0U)
        << rows[0];
}

// The clock to the decimals its uncertainty leaves, the uncertainty beside
// it where it shows; where the tones disagree, no clock but their spread,
// null in the JSON, and a limit on the clock fails on it as on a clock a
// room leaves unresolved.
TEST(Report, AClockIsGivenWithinTheAccuracyItShows)
{
    struct Case {
        bool resolved;
        double clock_ppm;
        std::optional<double> uncertainty_ppm;
        const char* line;
    };
    // The uncertainty is shown to two significant digits, but to no more than three decimals, and
    // the clock to as many decimals: 0.6 gives -0.72 (+/-0.60), 0.054 gives 0.048 (+/-0.054), and
    // 0.0017 is cut to 0.002. An uncertainty of 0.00004 would print as 0.000 and is left out. For
    // an unresolved clock the same rule turns 2.18 into 2.2 and 33.2 into 33.
    const Case cases[] = {
        {true, -999.999, std::nullopt, "  clock      -999.999 ppm\n"},
        {true, 12.3456, 0.00004, "  clock      12.346 ppm\n"},
        {true, 12.3456, 0.0017, "  clock      12.346 ppm (+/-0.002)\n"},
        {true, 0.0478, 0.054, "  clock      0.048 ppm (+/-0.054)\n"},
        {true, -0.718, 0.6, "  clock      -0.72 ppm (+/-0.60)\n"},
        {false, -3.756, 2.18, "  clock      not resolved: the tones disagree by +/-2.2 ppm\n"},
        {false, 5.2, 33.2, "  clock      not resolved: the tones disagree by +/-33 ppm\n"},
        {false, 5.2, std::nullopt, "  clock      not resolved: the tones disagree\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        FileReport report = file_report("a.wav");
        // A reference, so that the changes reach the report the text and JSON are made from.
        ChannelReport& channel = report.channels[0];
        channel.clock_ppm = c.clock_ppm;
        channel.clock_resolved = c.resolved;
        // Chooses between the two reasons for an unresolved clock: the tones' disagreement here,
        // or the room's ringing, as in the earlier test that leaves this flag alone.
        channel.clock_tones_disagree = !c.resolved;
        channel.clock_uncertainty_ppm = c.uncertainty_ppm;
        const std::string expected = c.line;
        const std::string text = text_report(report, {});
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        // j is a copy of the first channel, so it stays valid after the parsed temporary is gone.
        const json j = json::parse(json_report(report, {}))["channels"][0];
        EXPECT_EQ(j["clock_ppm"].is_null(), !c.resolved);
        // The uncertainty is kept in the JSON even where the clock is null, and with all its
        // digits, not rounded as in the text.
        if (c.uncertainty_ppm) {
            EXPECT_EQ(j["clock_uncertainty_ppm"].get<double>(), *c.uncertainty_ppm);
        } else {
            EXPECT_TRUE(j["clock_uncertainty_ppm"].is_null());
        }
        Limits l;
        l.max_clock_ppm = 1000;
        const std::vector<LimitResult> results = check_limits(channel, l, below_tone_39_hz);
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results[0].passed, c.resolved);
        if (!c.resolved) {
            EXPECT_EQ(describe_failure(results[0]), "max-clock 1000 ppm: measured nothing");
        }
    }
}

// The widest figure each column can hold (a tone near the smallest float's
// level, its phase a hair above -180 degrees, its frequency 3000 ppm above
// the top tone's) stays in its column, apart from the one before it: the
// row reads back as its figures, each ending under its heading.  A gain of
// -128.293 dB once ran into the level before it.
TEST(Report, TheWidestFiguresStayInTheirColumns)
{
    FileReport report = file_report("a.wav");
    // Index 27 is tone 28, nominally 8000 Hz, which the row search below relies on. The fixture
    // gives this tone no THD, so it is set here to fill that column as well.
    ToneResult& t = report.channels[0].tones[27];
    t.frequency_hz = 11033.0;
    t.level_dbfs = -897.14;
    t.gain_db = -897.14;
    t.phase_deg = -179.999;
    t.thd_db = -897.1;
    t.thdn_db = -897.1;
    const std::string text = text_report(report, {});
    const std::size_t heading = text.find("\n  tone  nominal");
    const std::size_t row = text.find("\n    28     8000");
    // Both positions must be real before fields_of() uses them: npos + 1 wraps round to 0 and
    // would quietly read the report's first line.
    ASSERT_NE(heading, std::string::npos) << text;
    ASSERT_NE(row, std::string::npos) << text;
    // Each field as it reads, and the column it ends in.
    const auto fields_of = [&](std::size_t from) {
        // from is the position of the newline before the line, hence the + 1 at the start and the
        // - 1 in the length.
        const std::string line = text.substr(from + 1, text.find('\n', from + 1) - from - 1);
        std::vector<std::pair<std::string, std::size_t>> fields;
        for (std::size_t i = 0; i < line.size();) {
            const std::size_t first = line.find_first_not_of(' ', i);
            if (first == std::string::npos)
                break;
            // The last field has no space after it, and find() then gives npos; min() brings that
            // back to the line's length. end is one past the field's last character, which is
            // where a right-aligned column ends.
            const std::size_t end = std::min(line.find(' ', first), line.size());
            fields.emplace_back(line.substr(first, end - first), end);
            i = end;
        }
        return fields;
    };
    const auto headings = fields_of(heading);
    const auto figures = fields_of(row);
    // The eighth figure is a ratio in percent worked out from the decibels: 10^(-897.1 / 20) x 100
    // is about 1.4e-43. The phase of -179.999 rounds to -180.00, one of the widest it can print.
    const std::vector<std::string> expected = {"28",      "8000",     "11033.0000",
                                               "-897.14", "-897.140", "-180.00",
                                               "-897.1",  "1.4e-43",  "-897.1"};
    // Two figures that ran together would read as one field, so the count catches a lost gap. Both
    // sizes are asserted because the loop indexes all three lists alike.
    ASSERT_EQ(figures.size(), expected.size()) << text;
    ASSERT_EQ(headings.size(), expected.size()) << text;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(figures[i].first, expected[i]);
        // Compares where the figure ends with where its heading ends; a figure too wide for its
        // column would push itself and those after it to the right.
        EXPECT_EQ(figures[i].second, headings[i].second) << headings[i].first;
    }
}
