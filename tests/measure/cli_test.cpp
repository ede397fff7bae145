// The measuring command as a user meets it: a real process, its exit
// status, exactly what it prints, and its JSON and CSV read back.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/sine.h"
#include "measure/command.h"
#include "measure/degrade.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

using toneladder::pi;

namespace {

const std::string usage = "Usage: toneladder-measure [OPTIONS] FILE...\n";
const std::string csv_header =
    "file,channel,found,reason,start_s,start_samples,polarity,clock_ppm,bit_exact,"
    "differing_samples,clipped_samples,nonfinite_samples,tone,nominal_hz,missing,frequency_hz,"
    "level_dbfs,gain_db,phase_deg,thd_db,harmonics,thdn_db,state,dropout,ladders_found,clipped\n";

// One line on standard error, as the command prints it.
std::string complaint(std::initializer_list<std::string_view> parts)
{
    std::string line = "toneladder-measure: ";
    for (std::string_view p : parts) {
        line += p;
    }
    line += '\n';
    return line;
}

bool installed(const std::string& command)
{
    return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

// The generator's own file, the input every other one starts from.
fs::path make_ladder(const ScratchDir& dir, const std::string& name = "ladder.wav")
{
    Result r = run(tool({name}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / name;
}

// The generator's samples, read from its file as bytes: 16-bit little-endian
// after the 44-byte header.
std::vector<double> ladder_values(const fs::path& path)
{
    constexpr std::size_t header_bytes = 44;
    constexpr double full_scale = 32768.0;
    const std::string bytes = read_file(path);
    std::vector<double> values;
    for (std::size_t i = header_bytes; i + 1 < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        values.push_back(static_cast<std::int16_t>(low | high << 8) / full_scale);
    }
    return values;
}

// A mono file of these samples in `format`, written by libsndfile.  An
// integer format gets them as ints, which it stores exactly where they fit
// (libsndfile scales doubles to integers by 32767, not 32768).
void write_mono(const fs::path& path, const std::vector<double>& samples, int rate_hz,
                int format = SF_FORMAT_WAV | SF_FORMAT_FLOAT)
{
    constexpr double int_full_scale = 2147483648.0;
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = 1;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto n = static_cast<sf_count_t>(samples.size());
    const int subtype = format & SF_FORMAT_SUBMASK;
    if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
        EXPECT_EQ(sf_writef_double(f, samples.data(), n), n);
    } else {
        std::vector<std::int32_t> ints;
        ints.reserve(samples.size());
        for (double v : samples) {
            ints.push_back(static_cast<std::int32_t>(v * int_full_scale));
        }
        EXPECT_EQ(sf_writef_int(f, ints.data(), n), n);
    }
    EXPECT_EQ(sf_close(f), 0);
}

// What a measurement of the ladder as the generator wrote it must say, in
// the shape of the JSON; `file` and the format as given.
void expect_own_ladder(const json& report, const std::string& file, const std::string& subtype)
{
    EXPECT_EQ(report["file"], file);
    EXPECT_EQ(
        report["format"],
        json({{"sample_rate", 22050}, {"channels", 1}, {"frames", 220500}, {"subtype", subtype}}));
    ASSERT_EQ(report["channels"].size(), 1U);
    const json& c = report["channels"][0];
    EXPECT_EQ(c["channel"], 1);
    EXPECT_EQ(c["found"], true);
    EXPECT_EQ(c["polarity"], "normal");
    EXPECT_EQ(c["bit_exact"], true);
    EXPECT_EQ(c["differing_samples"], 0);
    EXPECT_EQ(c["clipped_samples"], 0);
    ASSERT_EQ(c["tones"].size(), 40U);
    for (const json& t : c["tones"]) {
        // The analysis's accuracy is checked elsewhere; this is the plumbing.
        EXPECT_NEAR(t["gain_db"].get<double>(), 0.0, 0.001) << t;
    }
}

}  // namespace

namespace {

// The optional parts are modules beside the command.  One that is missing
// is a build without the part; one that is there but does not load (a
// library it needs was removed) says the system loader's reason, which
// names that library, never "rebuild".
struct ModuleCase {
    const char* name;
    const char* module_file;  // as the command looks for it beside itself
    bool built;               // whether this build has the part at all
    const char* package;      // what the part needs to be built
    bool module_there;
    std::vector<std::string> args;
    int status;
    std::string first_line;
};

void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

class ModuleLoading : public ::testing::TestWithParam<ModuleCase> {};

const std::string vanished_library_missing =
    "libtoneladder_vanished.so: cannot open shared object file: No such file or directory";

INSTANTIATE_TEST_SUITE_P(
    MeasureCli, ModuleLoading,
    ::testing::Values(
        ModuleCase{"PlotWithoutModule",
                   "toneladder-plot.so",
                   TONELADDER_HAVE_PLOT_MODULE != 0,
                   "libcairo2-dev",
                   false,
                   {"--plot", "x.png", "ladder.wav"},
                   1,
                   "toneladder-measure: --plot: built without pictures: install libcairo2-dev "
                   "and rebuild"},
        // The module opens while the file is read: its failure still comes
        // before anything, the CSV header and the help included.
        ModuleCase{"PlotWithoutModuleAsCsv",
                   "toneladder-plot.so",
                   TONELADDER_HAVE_PLOT_MODULE != 0,
                   "libcairo2-dev",
                   false,
                   {"--csv", "--plot", "x.png", "ladder.wav"},
                   1,
                   "toneladder-measure: --plot: built without pictures: install libcairo2-dev "
                   "and rebuild"},
        ModuleCase{"PlotWithoutModuleBeforeHelp",
                   "toneladder-plot.so",
                   TONELADDER_HAVE_PLOT_MODULE != 0,
                   "libcairo2-dev",
                   false,
                   {"--help", "--plot", "x.png"},
                   1,
                   "toneladder-measure: --plot: built without pictures: install libcairo2-dev "
                   "and rebuild"},
        ModuleCase{"PlotModuleThatDoesNotLoadWithAFileMissing",
                   "toneladder-plot.so",
                   TONELADDER_HAVE_PLOT_MODULE != 0,
                   "libcairo2-dev",
                   true,
                   {"--plot", "x.png", "absent.wav"},
                   1,
                   "toneladder-measure: --plot: the picture module does not load: " +
                       vanished_library_missing},
        ModuleCase{"PlotModuleThatDoesNotLoad",
                   "toneladder-plot.so",
                   TONELADDER_HAVE_PLOT_MODULE != 0,
                   "libcairo2-dev",
                   true,
                   {"--plot", "x.png", "ladder.wav"},
                   1,
                   "toneladder-measure: --plot: the picture module does not load: " +
                       vanished_library_missing},
        ModuleCase{"DevicesWithoutModule",
                   "toneladder-devices.so",
                   TONELADDER_HAVE_DEVICE_MODULE != 0,
                   "librtaudio-dev",
                   false,
                   {"--list-devices"},
                   5,
                   "toneladder-measure: list-devices: built without audio devices (install "
                   "librtaudio-dev and rebuild)"},
        ModuleCase{"DeviceModuleThatDoesNotLoad",
                   "toneladder-devices.so",
                   TONELADDER_HAVE_DEVICE_MODULE != 0,
                   "librtaudio-dev",
                   true,
                   {"--list-devices"},
                   5,
                   "toneladder-measure: list-devices: the device module does not load: " +
                       vanished_library_missing}),
    [](const ::testing::TestParamInfo<ModuleCase>& info) { return info.param.name; });

}  // namespace

TEST_P(ModuleLoading, SaysWhyThePartIsMissing)
{
    const ModuleCase& c = GetParam();
    if (!c.built) {
        GTEST_SKIP() << "built without the module: it needs " << c.package;
    }
    ScratchDir dir;
    make_ladder(dir);
    const fs::path command = dir / "toneladder-measure";
    fs::copy_file(TONELADDER_MEASURE_EXE, command);
    if (c.module_there) {
        fs::copy_file(UNLOADABLE_MODULE, dir / c.module_file);
    }
    Launch launch = measure(c.args, dir.path());
    launch.program = command.string();
    Result r = run(launch);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(lines(r.err).empty());
    EXPECT_EQ(lines(r.err)[0], c.first_line);
    // A usage error's one line is followed by the usage, and nothing else.
    EXPECT_EQ(lines(r.err).size(), c.status == 1 ? 2U : 1U) << r.err;
    EXPECT_FALSE(fs::exists(dir / "x.png"));
}

TEST(MeasureCli, HelpAndVersionGoToStandardOutput)
{
    Result help = run(measure({"--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find(usage), std::string::npos) << help.out;
    for (const char* option : {"--channel N", "--json", "--csv", "--max-ripple DB", "--max-thd DB",
                               "--max-thdn DB", "--max-noise DBFS", "--max-clock PPM",
                               "--min-gain DB", "--max-gain DB", "--bit-exact", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    for (const std::string& line : lines(help.out)) {
        EXPECT_LE(line.size(), 80U) << line;
    }

    Result version = run(measure({"--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("toneladder-measure ") + TONELADDER_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

TEST(MeasureCli, UsageErrorsSayWhatAndShowTheUsage)
{
    // The parser's own words are its to change: for those, the line is held
    // to the command's prefix and the option it names.
    struct Case {
        std::vector<std::string> args;
        std::string what;
        bool ours;  // the command's own words, held exactly
    };
    const std::vector<Case> cases = {
        {{}, "FILE", false},
        {{"--json"}, "FILE", false},
        {{"--bogus", "a.wav"}, "--bogus", false},
        {{"--channel", "0", "a.wav"}, "--channel: '0' is not a whole number from 1 to 1024", true},
        {{"--channel", "x", "a.wav"}, "--channel: 'x' is not a whole number from 1 to 1024", true},
        {{"--take", "0", "a.wav"}, "--take: '0' is not a whole number from 1", true},
        {{"--take", "second", "a.wav"}, "--take: 'second' is not a whole number from 1", true},
        {{"--max-thd", "loud", "a.wav"}, "--max-thd: 'loud' is not a finite number", true},
        {{"--json", "--csv", "a.wav"}, "--json", false},
        {{"-", "a.wav", "-"}, "FILE: standard input (-) can be read only once", true},
        {{"-j", "0", "a.wav"}, "--jobs: '0' is not a whole number from 1 to 1024", true},
        {{"--jobs", "many", "a.wav"}, "--jobs: 'many' is not a whole number from 1 to 1024", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(measure(c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.ours) {
            EXPECT_EQ(r.err, complaint({c.what}) + usage);
            continue;
        }
        const std::vector<std::string> said = lines(r.err);
        ASSERT_EQ(said.size(), 2U) << r.err;
        EXPECT_EQ(said[0].rfind("toneladder-measure: ", 0), 0U) << r.err;
        EXPECT_NE(said[0].find(c.what), std::string::npos) << r.err;
        EXPECT_EQ(said[1] + "\n", usage);
    }
}

// Every numeric option reads its value by one rule, decimal as a person
// types it: no hexadecimal, octal or binary, no '+' or spaces, nothing the
// option's type cannot hold; each refusal is one short line of the same
// shape.
TEST(MeasureCli, NumbersAreReadAsTypedInDecimal)
{
    ScratchDir dir;
    make_ladder(dir);
    const std::string take = "' is not a whole number from 1";
    const std::string up_to_1024 = "' is not a whole number from 1 to 1024";
    const std::string count = "' is not a whole number from 0";
    const std::string finite = "' is not a finite number";
    const std::string length = "' is not a length in seconds above 0";
    struct Case {
        std::vector<std::string> options;  // the last one's value is refused
        std::string why;
    };
    const std::vector<Case> cases = {
        {{"--take", "0"}, take},
        {{"--take", "-1"}, take},
        {{"--take", "99999999999999999999"}, take},  // past 64 bits
        {{"--take", "0x10"}, take},
        {{"--take", "+2"}, take},
        {{"--take", " 2"}, take},
        {{"--take", "1e3"}, take},
        {{"--take", ""}, take},
        {{"--channel", "0x1"}, up_to_1024},
        {{"--channel", "1025"}, up_to_1024},
        {{"--channel", "1.0"}, up_to_1024},
        {{"--jobs", "0b11"}, up_to_1024},
        {{"--jobs", "0o7"}, up_to_1024},
        {{"--max-dropouts", "0x1"}, count},
        {{"--max-dropouts", "99999999999999999999"}, count},
        {{"--max-thd", "0x1p3"}, finite},
        {{"--max-thd", "+3"}, finite},
        {{"--max-clock", "0x10"}, finite + " from 0"},
        {{"--max-clock", "-1"}, finite + " from 0"},  // |clock| is never below it
        {{"--max-ripple", "-0.5"}, finite + " from 0"},
        {{"--max-length", "0x10"}, length},
        {{"--max-length", "+5"}, length},
        {{"--max-length", " 5"}, length},
        {{"--max-length", "infinity"}, length},
        {{"--play-record", "--rate", "0xbb80"}, "' is not a whole number from 8000 to 384000"},
        {{"--play-record", "--channels", "02x"}, up_to_1024},
        {{"--play-record", "--lead", "0x1"}, "' is not a number from 0 to 5"},
    };
    for (const Case& c : cases) {
        const std::string& option = c.options[c.options.size() - 2];
        const std::string& value = c.options.back();
        SCOPED_TRACE(option);
        SCOPED_TRACE("'" + value + "'");
        std::vector<std::string> args = c.options;
        if (c.options.front() != "--play-record") {
            args.emplace_back("ladder.wav");
        }
        Result r = run(measure(args, dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, complaint({option, ": '", value, c.why}) + usage);
    }

    // A leading zero is decimal still, not octal: channel 010 is the tenth.
    Result r = run(measure({"--channel", "010", "ladder.wav"}, dir.path()));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, complaint({"ladder.wav: no channel 10 (the file has 1)"}));
    r = run(measure({"--channel", "01", "--take", "1", "-j", "02", "--max-dropouts", "0",
                     "--max-thd", "-2e1", "--max-length", "20.5", "ladder.wav"},
                    dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Nothing that is not audio gets a report: one line, status 4.
TEST(MeasureCli, UnreadableInputsExitFourWithTheReason)
{
    ScratchDir dir;
    const fs::path ladder = make_ladder(dir);
    const std::string bytes = read_file(ladder);
    write_file(dir / "empty.wav", "");
    write_file(dir / "text.wav", "Notes on the ladder: forty tones, ten silences.\n");
    write_file(dir / "truncated.wav", bytes.substr(0, 20));
    fs::create_directory(dir / "folder.wav");
    // libsndfile's words for what it cannot decode are its own to change:
    // those lines are held to the command's prefix and the path.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.wav", "No such file or directory"},
        {"empty.wav", "empty file"},
        {"text.wav", ""},
        {"truncated.wav", ""},
        {"folder.wav", "Is a directory"},
    };
    for (const auto& [name, reason] : cases) {
        for (const char* shape : {"", "--json", "--csv"}) {
            SCOPED_TRACE(name + " " + shape);
            std::vector<std::string> args = {name};
            if (*shape != '\0') {
                args.insert(args.begin(), shape);
            }
            Result r = run(measure(args, dir.path()));
            EXPECT_EQ(r.status, 4);
            if (reason.empty()) {
                ASSERT_EQ(lines(r.err).size(), 1U) << r.err;
                EXPECT_EQ(r.err.rfind("toneladder-measure: " + name + ": ", 0), 0U) << r.err;
            } else {
                EXPECT_EQ(r.err, complaint({name, ": ", reason}));
            }
            EXPECT_EQ(r.out, std::string(shape) == "--csv" ? csv_header : "");
        }
    }
}

TEST(MeasureCli, MeasuresTheGeneratorsOwnFile)
{
    ScratchDir dir;
    make_ladder(dir);

    Result text = run(measure({"ladder.wav"}, dir.path()));
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> out = lines(text.out);
    ASSERT_GT(out.size(), 2U);
    EXPECT_EQ(out[0], "ladder.wav");
    EXPECT_EQ(out[1], "  format     WAV PCM_16, 22050 Hz, 1 channel, 220500 frames (10.000 s)");
    EXPECT_NE(text.out.find("\n  bit-exact  yes\n"), std::string::npos) << text.out;
    for (const std::string& line : out) {
        EXPECT_LE(line.size(), 80U) << line;
    }

    Result j = run(measure({"--json", "ladder.wav"}, dir.path()));
    EXPECT_EQ(j.status, 0);
    EXPECT_EQ(j.err, "");
    expect_own_ladder(json::parse(j.out), "ladder.wav", "PCM_16");
}

// The same values in a wider or compressed format are still the ladder,
// bit for bit.
TEST(MeasureCli, MeasuresTheSameValuesInOtherFormatsAlike)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, "PCM_24"},
        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, "PCM_32"},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, "FLOAT"},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "PCM_16"},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "PCM_24"},
    };
    ScratchDir dir;
    const std::vector<double> values = ladder_values(make_ladder(dir));
    int n = 0;
    for (const auto& [format, subtype] : cases) {
        const std::string name = "copy" + std::to_string(++n) + "-" + subtype;
        SCOPED_TRACE(name);
        write_mono(dir / name, values, 22050, format);
        Result r = run(measure({"--json", "--bit-exact", name}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_own_ladder(json::parse(r.out), name, subtype);
    }
}

// A 32-bit or double copy that differs from the ladder by less than a
// float step where the samples are loud (the command stores floats) is
// still not bit-exact, by exactly the samples that differ.
TEST(MeasureCli, DifferencesFinerThanAFloatStepStillCount)
{
    const std::vector<std::tuple<int, std::string, double>> cases = {
        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_32, "PCM_32", 1.0 / 2147483648.0},  // one LSB
        {SF_FORMAT_WAV | SF_FORMAT_DOUBLE, "DOUBLE", 1e-12},
    };
    ScratchDir dir;
    const std::vector<double> values = ladder_values(make_ladder(dir));
    for (const auto& [format, subtype, step] : cases) {
        SCOPED_TRACE(subtype);
        // A loud sample in tones 1, 19 and 40.
        std::vector<double> copy = values;
        for (std::size_t at : {1000U, 100000U, 215000U}) {
            while (std::fabs(copy[at]) < 0.5) {
                ++at;
            }
            copy[at] += step;
        }
        write_mono(dir / "copy.wav", copy, 22050, format);
        Result r = run(measure({"--json", "copy.wav"}, dir.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        const json c = json::parse(r.out)["channels"][0];
        EXPECT_EQ(c["bit_exact"], false);
        EXPECT_EQ(c["differing_samples"], 3);
    }
}

// A DC offset in the silences is reported apart from the noise, which it
// leaves digital here; a digital path has no decay to report.
TEST(MeasureCli, SilencesShowTheirDcAndNoDecayOnADigitalPath)
{
    ScratchDir dir;
    std::vector<double> copy = ladder_values(make_ladder(dir));
    for (double& v : copy) {
        v = v / 2 + 0.01;  // -40 dBFS of DC
    }
    write_mono(dir / "dc.wav", copy, 22050, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    Result text = run(measure({"dc.wav"}, dir.path()));
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(
        text.out.find("  silence after tone           noise          DC        decay      tone\n"
                      "                              (dBFS)      (dBFS)         (ms)      (Hz)\n"
                      "                   4         digital      -40.00         none      2000\n"),
        std::string::npos)
        << text.out;
    EXPECT_NE(
        text.out.find("                  40         digital      -40.00         none     11000\n"),
        std::string::npos);
    Result j = run(measure({"--json", "dc.wav"}, dir.path()));
    EXPECT_EQ(j.status, 0) << j.err;
    const json silences = json::parse(j.out)["channels"][0]["silences"];
    ASSERT_EQ(silences.size(), 10U);
    for (const json& s : silences) {
        EXPECT_EQ(s["noise_dbfs"], nullptr);
        EXPECT_NEAR(s["dc_dbfs"].get<double>(), -40, 1e-4);
        EXPECT_EQ(s["decay_ms"], nullptr);
    }
}

// The most positive and the most negative 32-bit codes are clipped, though
// float holds neither the one nor the codes beside the other exactly.
TEST(MeasureCli, ThirtyTwoBitFullScaleIsClipped)
{
    constexpr double lsb = 1.0 / 2147483648.0;
    ScratchDir dir;
    std::vector<double> copy = ladder_values(make_ladder(dir));
    copy[1000] = 1.0 - lsb;   // the most positive code
    copy[1001] = -1.0;        // the most negative code
    copy[1002] = -1.0 + lsb;  // one above it: not clipped
    write_mono(dir / "copy.wav", copy, 22050, SF_FORMAT_WAVEX | SF_FORMAT_PCM_32);
    Result r = run(measure({"--json", "copy.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    const json c = json::parse(r.out)["channels"][0];
    EXPECT_EQ(c["clipped_samples"], 2);
    EXPECT_EQ(c["differing_samples"], 3);
}

TEST(MeasureCli, ChannelPicksOneChannel)
{
    if (!installed("sox")) {
        GTEST_SKIP() << "sox is not installed (Debian package sox): no stereo copy to measure";
    }
    ScratchDir dir;
    make_ladder(dir);
    // Left the ladder, right inverted.
    ASSERT_EQ(shell("sox ladder.wav stereo.wav remix 1 1v-1", dir.path()).status, 0);

    Result both = run(measure({"--json", "stereo.wav"}, dir.path()));
    EXPECT_EQ(both.status, 0) << both.err;
    json j = json::parse(both.out);
    ASSERT_EQ(j["channels"].size(), 2U);
    EXPECT_EQ(j["channels"][0]["polarity"], "normal");
    EXPECT_EQ(j["channels"][1]["channel"], 2);
    EXPECT_EQ(j["channels"][1]["polarity"], "inverted");

    Result second = run(measure({"--json", "--channel", "2", "stereo.wav"}, dir.path()));
    EXPECT_EQ(second.status, 0) << second.err;
    j = json::parse(second.out);
    ASSERT_EQ(j["channels"].size(), 1U);
    EXPECT_EQ(j["channels"][0]["channel"], 2);
    EXPECT_EQ(j["channels"][0]["polarity"], "inverted");

    Result third = run(measure({"--channel", "3", "stereo.wav", "ladder.wav"}, dir.path()));
    EXPECT_EQ(third.status, 4);
    EXPECT_EQ(third.err, complaint({"stereo.wav: no channel 3 (the file has 2)"}) +
                             complaint({"ladder.wav: no channel 3 (the file has 1)"}));
    EXPECT_EQ(third.out, "");
}

// Each file in turn, the status the worst of theirs.
TEST(MeasureCli, ManyFilesExitWithTheWorstStatus)
{
    ScratchDir dir;
    make_ladder(dir);
    make_ladder(dir, "again.wav");
    write_file(dir / "empty.wav", "");

    Result fine = run(measure({"--json", "ladder.wav", "again.wav"}, dir.path()));
    EXPECT_EQ(fine.status, 0);
    EXPECT_EQ(fine.err, "");
    const std::vector<std::string> objects = lines(fine.out);  // JSON Lines
    ASSERT_EQ(objects.size(), 2U);
    expect_own_ladder(json::parse(objects[0]), "ladder.wav", "PCM_16");
    expect_own_ladder(json::parse(objects[1]), "again.wav", "PCM_16");

    Result mixed = run(measure({"ladder.wav", "empty.wav", "again.wav"}, dir.path()));
    EXPECT_EQ(mixed.status, 4);
    EXPECT_EQ(mixed.err, complaint({"empty.wav: empty file"}));
    EXPECT_EQ(mixed.out.rfind("ladder.wav\n", 0), 0U);
    EXPECT_NE(mixed.out.find("\n\nagain.wav\n"), std::string::npos) << "both, a blank line apart";

    Result csv = run(measure({"--csv", "ladder.wav", "again.wav"}, dir.path()));
    EXPECT_EQ(csv.status, 0);
    const std::vector<std::string> rows = lines(csv.out);
    ASSERT_EQ(rows.size(), 1U + 2 * 40);
    EXPECT_EQ(rows[0] + "\n", csv_header);
    EXPECT_EQ(rows[1].rfind("ladder.wav,1,true,,", 0), 0U) << rows[1];
    EXPECT_EQ(rows[41].rfind("again.wav,1,true,,", 0), 0U) << rows[41];
}

// Files measured side by side are told as one by one: each report and each
// line on standard error in the order the files were given, though a file
// that fails fails sooner than a ladder is measured, and the same status.
TEST(MeasureCli, ManyFilesAtOnceAreToldInTheirOrder)
{
    ScratchDir dir;
    make_ladder(dir);
    std::vector<std::string> files;
    for (const char* name : {"a.wav", "b.wav", "empty.wav", "c.wav", "-", "silence.wav", "d.wav",
                             "e.wav", "f.wav", "g.wav"}) {
        files.emplace_back(name);
    }
    const std::string ladder = read_file(dir / "ladder.wav");
    for (const std::string& name : files) {
        if (name != "-") {
            write_file(dir / name, ladder);
        }
    }
    write_file(dir / "empty.wav", "");
    // As long as the ladder, and silent.
    write_file(dir / "silence.wav", ladder.substr(0, 44) + std::string(ladder.size() - 44, '\0'));
    std::string names;
    for (const std::string& name : files) {
        names += " " + name;
    }

    for (const char* shape : {"", "--json", "--csv --max-thdn -200"}) {
        SCOPED_TRACE(shape);
        const auto run_with = [&](const std::string& jobs) {
            std::string command = "\"$MEASURE\" ";
            command += shape;
            command += " " + jobs;
            command += names;
            command += " <ladder.wav";
            return shell(command, dir.path());
        };
        const Result one = run_with("-j 1");
        EXPECT_EQ(one.status, 4);
        const auto empty = one.err.find(complaint({"empty.wav: empty file"}));
        const auto silent =
            one.err.find("toneladder-measure: silence.wav: channel 1: no ladder found");
        ASSERT_NE(silent, std::string::npos) << one.err;
        EXPECT_LT(empty, silent) << one.err;
        EXPECT_NE(one.out.find("a.wav"), std::string::npos);
        EXPECT_LT(one.out.find("f.wav"), one.out.find("g.wav"));
        for (const char* jobs : {"-j 4", "--jobs 10", ""}) {
            SCOPED_TRACE(jobs);
            const Result many = run_with(jobs);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.out, one.out);
            EXPECT_EQ(many.err, one.err);
        }
    }
}

// A file the library refuses, opened beside good ones, takes nothing from
// them: its descriptor is released once (a second close would land on
// another file's), and its reason is its own, not the last one any open
// left.  Three hundred files in one call show what a race would do.
TEST(MeasureCli, RefusedFilesBesideGoodOnesEachGetTheirOwnReason)
{
    ScratchDir dir;
    const std::string ladder = read_file(make_ladder(dir, "good.wav"));
    write_file(dir / "text.wav", "Notes on the ladder: forty tones, ten silences.\n");
    std::string no_rate = ladder;
    no_rate.replace(24, 8, std::string(8, '\0'));  // the sample rate and bytes a second
    write_file(dir / "no-rate.wav", no_rate);

    const Result good = run(measure({"--json", "good.wav"}, dir.path()));
    ASSERT_EQ(good.status, 0) << good.err;
    const Result text = run(measure({"text.wav"}, dir.path()));
    ASSERT_EQ(text.status, 4);
    ASSERT_EQ(lines(text.err).size(), 1U) << text.err;
    constexpr int rounds = 100;
    std::vector<std::string> args = {"--json"};
    std::string out;
    std::string err;
    for (int i = 0; i < rounds; ++i) {
        args.insert(args.end(), {"text.wav", "good.wav", "no-rate.wav"});
        out += good.out;
        err += text.err +
               complaint({"no-rate.wav: its header gives a sample rate of 0 Hz, which no file "
                          "can have"});
    }
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::vector<std::string> with_jobs = args;
        with_jobs.insert(with_jobs.begin(), {"-j", jobs});
        const Result r = run(measure(with_jobs, dir.path()));
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
}

namespace {

// A program a case needs, or the reason it is skipped, naming the Debian
// package that brings it.
std::optional<std::string> missing(const std::string& program, const std::string& package)
{
    if (installed(program)) {
        return std::nullopt;
    }
    return program + " is not installed (Debian package " + package + ")";
}

// A stream is read whole, then decoded as a file is: FLAC too, which
// libsndfile must seek in.
struct PipeCase {
    const char* name;  // cppcheck-suppress unusedStructMember
    const char* tool;
    const char* package;
    std::string pipeline;
    std::string subtype;  // of the stream on the pipe
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name << ": " << c.pipeline; }

class StandardInput : public ::testing::TestWithParam<PipeCase> {};

INSTANTIATE_TEST_SUITE_P(
    MeasureCli, StandardInput,
    ::testing::Values(
        PipeCase{"Cat", "cat", "coreutils", "cat ladder.wav", "PCM_16"},
        PipeCase{"Sox", "sox", "sox", "sox ladder.wav -t wav -", "PCM_16"},
        PipeCase{"SoxFloat", "sox", "sox", "sox ladder.wav -t wav -e floating-point -", "FLOAT"},
        PipeCase{"Ffmpeg", "ffmpeg", "ffmpeg", "ffmpeg -loglevel error -i ladder.wav -f wav -",
                 "PCM_16"},
        PipeCase{"Ffmpeg24", "ffmpeg", "ffmpeg",
                 "ffmpeg -loglevel error -i ladder.wav -f wav -c:a pcm_s24le -", "PCM_24"},
        // Without the seek back to its header that a file would get.
        PipeCase{"Flac", "flac", "flac", "flac --silent -c ladder.wav 2>/dev/null", "PCM_16"}),
    [](const ::testing::TestParamInfo<PipeCase>& info) { return info.param.name; });

}  // namespace

TEST_P(StandardInput, ReadsAPipeAsTheFile)
{
    const PipeCase& c = GetParam();
    if (auto reason = missing(c.tool, c.package)) {
        GTEST_SKIP() << *reason;
    }
    ScratchDir dir;
    make_ladder(dir);
    Result r = shell(c.pipeline + " | \"$MEASURE\" --json -", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_own_ladder(json::parse(r.out), "-", c.subtype);
}

// A pipe on standard input is one stream, whatever name reads it: two names
// of it would split its bytes between them, so naming it twice is a usage
// error before anything is read.  A file redirected there is opened anew
// by each name, and is measured under each.
TEST(MeasureCli, StandardInputNamedTwiceIsAUsageError)
{
    ScratchDir dir;
    make_ladder(dir);
    const std::vector<std::pair<std::string, std::string>> twice = {
        {"-", "/dev/stdin"},         {"-", "/dev/fd/0"},       {"-", "/proc/self/fd/0"},
        {"/dev/stdin", "/dev/fd/0"}, {"/proc/self/fd/0", "-"}, {"/dev/stdin", "/dev/stdin"},
    };
    for (const auto& [first, second] : twice) {
        std::string names = first;
        names += " ladder.wav " + second;
        SCOPED_TRACE(names);
        Result r = shell("cat ladder.wav | \"$MEASURE\" " + names, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, complaint({"FILE: standard input can be read only once: ", first, " and ",
                                    second, " both read it"}) +
                             usage);
    }

    Result r = shell("cat ladder.wav | \"$MEASURE\" --json /dev/stdin ladder.wav", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(lines(r.out).size(), 2U) << r.out;
    expect_own_ladder(json::parse(lines(r.out)[0]), "/dev/stdin", "PCM_16");

    r = shell("\"$MEASURE\" --json - /dev/stdin < ladder.wav", dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(lines(r.out).size(), 2U) << r.out;
    expect_own_ladder(json::parse(lines(r.out)[0]), "-", "PCM_16");
    expect_own_ladder(json::parse(lines(r.out)[1]), "/dev/stdin", "PCM_16");
}

TEST(MeasureCli, ClosedStandardInputIsAnUnreadableFile)
{
    ScratchDir dir;
    Launch closed = measure({"-"}, dir.path());
    closed.close_stdin = true;
    Result r = run(closed);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, complaint({"-: Bad file descriptor"}));
    EXPECT_EQ(r.out, "");
}

// The report is the product: when it cannot be written, the command says so
// and fails, whatever it measured.
TEST(MeasureCli, FailsWhenStandardOutputCannotTakeTheReport)
{
    ScratchDir dir;
    make_ladder(dir);
    const std::string full = complaint({"write: standard output: No space left on device"});
    const std::vector<std::string> commands = {"--help", "--version", "ladder.wav",
                                               "--json ladder.wav", "--csv ladder.wav"};
    for (const std::string& args : commands) {
        SCOPED_TRACE(args);
        Result r = shell("\"$MEASURE\" " + args + " >/dev/full", dir.path());
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, full);
    }

    Launch closed = measure({"ladder.wav"}, dir.path());
    closed.out = Stream::closed;
    Result r = run(closed);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, complaint({"write: standard output: Bad file descriptor"}));

    // Past the file-size limit (ulimit -f) a write fails like any other,
    // rather than the command dying of SIGXFSZ.
    constexpr std::uint64_t limit_bytes = 1024;  // less than any report
    const std::vector<std::vector<std::string>> shapes = {
        {"--help"}, {"ladder.wav"}, {"--json", "ladder.wav"}, {"--csv", "ladder.wav"}};
    for (const auto& args : shapes) {
        SCOPED_TRACE("ulimit -f: " + args[0]);
        Launch limited = measure(args, dir.path());
        limited.out = Stream::file;
        limited.out_file = dir / "report";
        limited.limits = {{RLIMIT_FSIZE, limit_bytes}};
        r = run(limited);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.err, complaint({"write: standard output: File too large"}));
    }
}

// A name is shown escaped wherever a person reads it, so that a newline
// cannot split a line and an escape cannot drive the terminal; JSON and CSV
// carry it as given, in their own quoting.
TEST(MeasureCli, NamesWithControlCharactersAreEscapedForPeopleOnly)
{
    ScratchDir dir;
    const std::string name = "a\nb\033[31m,\"q\".wav";
    const std::string shown = "a\\nb\\033[31m,\"q\".wav";
    fs::copy_file(make_ladder(dir), dir / name);

    Result r = run(measure({"--max-thd", "-200", name}, dir.path()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), shown + "\n");
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    ASSERT_EQ(lines(r.err).size(), 1U) << r.err;
    EXPECT_EQ(r.err.rfind("toneladder-measure: " + shown + ": channel 1: max-thd -200 dB: ", 0), 0U)
        << r.err;

    r = run(measure({"missing" + name}, dir.path()));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, complaint({"missing", shown, ": No such file or directory"}));

    r = run(measure({"--json", name}, dir.path()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(json::parse(r.out)["file"], name);

    // RFC 4180: the field quoted, its quotes doubled, its newline kept.
    r = run(measure({"--csv", name}, dir.path()));
    EXPECT_EQ(r.status, 0);
    const std::string field = "\"a\nb\033[31m,\"\"q\"\".wav\"";
    EXPECT_EQ(r.out.substr(csv_header.size(), field.size() + 8), field + ",1,true,");
}

// C1 controls (CSI, as UTF-8 or as a raw byte) are escaped as C0 ones are,
// in the report and on standard error; other characters pass.  JSON holds
// valid UTF-8 only, so a byte that is not UTF-8 becomes U+FFFD there, while
// CSV keeps the name's bytes.
TEST(MeasureCli, C1ControlsInNamesAreEscapedAndJsonStaysValid)
{
    ScratchDir dir;
    const fs::path ladder = make_ladder(dir);
    struct Case {
        std::string name;
        std::string shown;  // in the text report and the lines on stderr
        std::string json;   // the name as JSON reads it back
    };
    const std::vector<Case> cases = {
        {"csi\xc2\x9b"
         "31m.wav",
         "csi\\302\\233"
         "31m.wav",
         "csi\xc2\x9b"
         "31m.wav"},
        {"csi\x9b"
         "31m.wav",
         "csi\\233"
         "31m.wav",
         "csi\xef\xbf\xbd"
         "31m.wav"},
        {"nel\xc2\x85.wav", "nel\\302\\205.wav", "nel\xc2\x85.wav"},
        {"latin\xe9.wav", "latin\xe9.wav", "latin\xef\xbf\xbd.wav"},
        {"snow\xe2\x9b\x84.wav", "snow\xe2\x9b\x84.wav", "snow\xe2\x9b\x84.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        fs::copy_file(ladder, dir / c.name);
        Result r = run(measure({"--max-thd", "-200", c.name}, dir.path()));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.shown + "\n");
        ASSERT_EQ(lines(r.err).size(), 1U) << r.err;
        EXPECT_EQ(
            r.err.rfind("toneladder-measure: " + c.shown + ": channel 1: max-thd -200 dB: ", 0), 0U)
            << r.err;

        r = run(measure({"--json", c.name}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(json::parse(r.out)["file"], c.json);

        r = run(measure({"--csv", c.name}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(csv_header.size(), c.name.size() + 8), c.name + ",1,true,");
    }
}

// The ladder twice, a second of silence apart: the first is measured and
// both are counted in every shape; --take 2 measures the second, and a take
// the capture does not hold is that channel's ladder not found.
TEST(MeasureCli, TakeChoosesAmongTheLaddersFound)
{
    ScratchDir dir;
    const std::vector<double> one = ladder_values(make_ladder(dir));
    std::vector<double> both = one;
    both.resize(one.size() + toneladder::sample_rate_hz, 0.0);
    both.insert(both.end(), one.begin(), one.end());
    write_mono(dir / "both.wav", both, toneladder::sample_rate_hz,
               SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    constexpr double second_start_s = 11.0;  // one ladder and the second between

    Result r = run(measure({"--json", "both.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    json c = json::parse(r.out)["channels"][0];
    EXPECT_EQ(c["ladders_found"], 2);
    EXPECT_EQ(c["start_s"], 0.0);
    EXPECT_EQ(c["bit_exact"], true);

    r = run(measure({"--json", "--take", "2", "both.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    c = json::parse(r.out)["channels"][0];
    EXPECT_EQ(c["ladders_found"], 2);
    EXPECT_EQ(c["start_s"], second_start_s);
    EXPECT_EQ(c["bit_exact"], true);

    r = run(measure({"--take", "2", "both.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  start      11.000000 s (242550.000 samples)\n"
                         "  ladders    2 complete in the capture\n"),
              std::string::npos)
        << r.out;

    r = run(measure({"--csv", "both.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 1U + toneladder::tone_count);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].substr(rows[i].rfind(",2,")), ",2,false") << rows[i];

    r = run(measure({"--json", "--take", "3", "both.wav"}, dir.path()));
    EXPECT_EQ(r.status, 3);
    c = json::parse(r.out)["channels"][0];
    EXPECT_EQ(c["found"], false);
    EXPECT_EQ(c["ladders_found"], 2);
    EXPECT_EQ(r.err, complaint({"both.wav: channel 1: no ladder found: the capture holds 2 "
                                "complete ladders"}));
}

// A capture whose speed varies has a speed line under the clock, its
// figures those of the JSON report's speed object; a constant one has none,
// and its JSON the object with tracked false.
TEST(MeasureCli, AVaryingSpeedHasItsLineAndItsObject)
{
    constexpr int rate_hz = 22050;
    ScratchDir dir;
    toneladder::degrade::Speed flutter;
    flutter.modulations.push_back({0.001, 7.7, 0.3});
    write_mono(dir / "flutter.wav", toneladder::degrade::warped(flutter, rate_hz, 0.25).samples,
               rate_hz, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_mono(dir / "steady.wav",
               toneladder::degrade::warped(toneladder::degrade::Speed{}, rate_hz, 0.25).samples,
               rate_hz, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

    const Result json_run = run(measure({"--json", "flutter.wav"}, dir.path()));
    ASSERT_EQ(json_run.status, 0) << json_run.err;
    const json c = json::parse(json_run.out)["channels"][0];
    EXPECT_EQ(c["polarity"], "normal");
    const json& speed = c["speed"];
    EXPECT_EQ(speed["mean_ppm"], c["clock_ppm"]);
    EXPECT_EQ(speed["tracked"], true);
    EXPECT_NEAR(speed["wow_flutter_peak_pct"].get<double>(), 0.1, 0.01);
    EXPECT_NEAR(speed["wow_flutter_rms_pct"].get<double>(), 0.1 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(speed["dominant_hz"].get<double>(), 7.7, 0.01);
    ASSERT_TRUE(speed["track"].is_array());
    EXPECT_EQ(speed["track"].size(), 16U * 37) << "every 10 ms of the 37 tones below 0.95 Nyquist";
    EXPECT_EQ(speed["track"][0].size(), 2U);
    // Tones 38 and 39, above 0.95 Nyquist, are followed too and measured
    // right; tone 40, which the resampling onto the time base loses, is
    // said not to be.
    for (const json& t : c["tones"]) {
        if (t["tone"].get<int>() <= 39) {
            EXPECT_EQ(t["state"], "measured") << t["tone"];
            EXPECT_NEAR(t["gain_db"].get<double>(), 0, 0.1) << t["tone"];
        } else {
            EXPECT_EQ(t["state"], "beyond_track");
            EXPECT_EQ(t["gain_db"], nullptr);
        }
    }

    const Result text = run(measure({"flutter.wav"}, dir.path()));
    ASSERT_EQ(text.status, 0) << text.err;
    const auto fixed = [](double v, int decimals) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
        return std::string(buf);
    };
    const double drift = speed["drift_ppm_per_s"].get<double>();
    // The speed's two lines, under the clock's.
    const std::string expected =
        "\n  speed      drift " + std::string(drift < 0 ? "" : "+") + fixed(drift, 3) +
        " ppm/s, wow and flutter " + fixed(speed["wow_flutter_peak_pct"].get<double>(), 4) +
        " % peak, " + fixed(speed["wow_flutter_rms_pct"].get<double>(), 4) + " % RMS\n" +
        "             at 7.70 Hz; tones measured against the tracked time base\n" +
        "  bit-exact  no\n";
    const std::size_t at = text.out.find(expected);
    ASSERT_NE(at, std::string::npos) << text.out;
    EXPECT_EQ(text.out.rfind("\n  clock      ", at), text.out.rfind('\n', at - 1)) << text.out;
    EXPECT_NE(text.out.find("\n    40    11000     missing: beyond the speed track\n"),
              std::string::npos)
        << text.out;
    // A limit on the tones fails on it.
    const Result limited = run(measure({"--min-gain", "-1", "flutter.wav"}, dir.path()));
    EXPECT_EQ(limited.status, 2);
    EXPECT_NE(limited.err.find("tone 40 (11000 Hz) missing"), std::string::npos) << limited.err;

    const Result steady = run(measure({"steady.wav"}, dir.path()));
    ASSERT_EQ(steady.status, 0) << steady.err;
    EXPECT_EQ(steady.out.find("  speed "), std::string::npos) << steady.out;
    const Result steady_json = run(measure({"--json", "steady.wav"}, dir.path()));
    const json s = json::parse(steady_json.out)["channels"][0]["speed"];
    EXPECT_EQ(s["tracked"], false);
    EXPECT_EQ(s["dominant_hz"], nullptr);
}

// Speech, noise, silence, a steady tone or a sweep hold no ladder: status 3
// and the reason, never a made-up table.
TEST(MeasureCli, AFileWithoutTheLadderExitsThreeWithTheReason)
{
    constexpr int rate_hz = 22050;
    constexpr std::size_t frames = std::size_t{10} * rate_hz;
    constexpr double sweep_from_hz = 1000;
    constexpr double sweep_to_hz = 11000;
    constexpr double noise_dbfs = -17;  // RMS 0.1
    constexpr std::uint64_t noise_seed = 20261222;
    std::vector<double> silence(frames, 0.0);
    const std::vector<double> noise =
        toneladder::degrade::white_noise(static_cast<std::int64_t>(frames), noise_dbfs, noise_seed);
    std::vector<double> tone;
    std::vector<double> sweep;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t_s = static_cast<double>(i) / rate_hz;
        tone.push_back(0.9 * std::sin(2 * pi * 1250 * t_s));
        // Linear in frequency, so its phase is the integral of it.
        const double rate_hz_per_s = (sweep_to_hz - sweep_from_hz) / 10;
        sweep.push_back(0.9 * std::sin(2 * pi * (sweep_from_hz + rate_hz_per_s * t_s / 2) * t_s));
    }
    ScratchDir dir;
    const std::vector<std::pair<std::string, const std::vector<double>*>> cases = {
        {"silence.wav", &silence},
        {"noise.wav", &noise},
        {"tone.wav", &tone},
        {"sweep.wav", &sweep}};
    for (const auto& [name, samples] : cases) {
        SCOPED_TRACE(name);
        write_mono(dir / name, *samples, rate_hz);
        Result r = run(measure({"--json", "--max-thd", "-60", name}, dir.path()));
        EXPECT_EQ(r.status, 3);
        const json c = json::parse(r.out)["channels"][0];
        EXPECT_EQ(c["found"], false);
        EXPECT_EQ(c["tones"], nullptr);
        EXPECT_EQ(c["limits"], json::array()) << "nothing to hold a limit against";
        const std::string reason = c["reason"].get<std::string>();
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(r.err, complaint({name, ": channel 1: no ladder found: ", reason}));
    }
}

// Each limit against a file whose truth is known: the ladder itself, and
// the ladder at half its amplitude (-6.02 dB, exactly, in a float file).
TEST(MeasureCli, LimitsExitTwoNamingEachFailure)
{
    ScratchDir dir;
    const fs::path ladder = make_ladder(dir);
    std::vector<double> half = ladder_values(ladder);
    std::size_t nonzero = 0;
    for (double& v : half) {
        nonzero += v != 0 ? 1 : 0;
        v /= 2;
    }
    write_mono(dir / "half.wav", half, 22050);

    const std::string at_a_tone = R"( at tone [0-9]+ \([0-9]+ Hz\))";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> failures;  // regular expressions, one per stderr line
        std::vector<bool> passed;           // the JSON's verdicts, in order, max-dropouts last
    };
    const std::vector<Case> cases = {
        {{"--max-ripple", "0.001", "--max-clock", "0.5", "--max-noise", "-140", "--min-gain",
          "-0.001", "--max-gain", "0.001", "--max-thd", "-90", "--bit-exact", "ladder.wav"},
         0,
         {},
         {true, true, true, true, true, true, true, true}},
        {{"--min-gain", "-3", "half.wav"},
         2,
         {"half.wav: channel 1: min-gain -3 dB: measured -6.02 dB" + at_a_tone},
         {false, true}},
        {{"--max-gain", "-7", "--min-gain", "-6.1", "half.wav"},
         2,
         {"half.wav: channel 1: max-gain -7 dB: measured -6.02 dB" + at_a_tone},
         {true, false, true}},
        {{"--bit-exact", "--max-ripple", "0.01", "half.wav"},
         2,
         {"half.wav: channel 1: bit-exact: not bit-exact, " + std::to_string(nonzero) +
          " samples differ"},
         {true, false, true}},
        {{"--max-ripple", "0.01", "--bit-exact", "--min-gain", "-1", "half.wav"},
         2,
         {"half.wav: channel 1: min-gain -1 dB: measured -6.02 dB" + at_a_tone,
          "half.wav: channel 1: bit-exact: not bit-exact, " + std::to_string(nonzero) +
              " samples differ"},
         {true, false, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        Result r = run(measure(args, dir.path()));
        EXPECT_EQ(r.status, c.status);
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), c.failures.size()) << r.err;
        for (std::size_t i = 0; i < err.size(); ++i) {
            EXPECT_TRUE(
                std::regex_match(err[i], std::regex("toneladder-measure: " + c.failures[i])))
                << err[i];
        }
        const json limits = json::parse(r.out)["channels"][0]["limits"];
        ASSERT_EQ(limits.size(), c.passed.size()) << limits;
        for (std::size_t i = 0; i < limits.size(); ++i) {
            EXPECT_EQ(limits[i]["passed"], c.passed[i]) << limits[i];
        }
    }

    // Over many files, the worst: an unreadable one outranks a limit.
    write_file(dir / "empty.wav", "");
    Result r =
        run(measure({"--min-gain", "-3", "half.wav", "empty.wav", "ladder.wav"}, dir.path()));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(lines(r.err).size(), 2U) << r.err;
}

// A stretch cut out of the ladder is a dropout, not a take started late:
// every limit fails on it, by the max-dropouts each other limit implies.
// A second (samples 66150 to 88199: tones 13 to 16 and their silence), and
// samples 7000 to 99999, which leave a tone and a half before the cut: too
// little for the edges to place, but tone 1 is explained only by a start
// at 0 and a dropout.
TEST(MeasureCli, AStretchLostFailsEveryLimitAsADropout)
{
    struct Cut {
        std::size_t from;
        std::size_t samples;
        const char* where;  // of the failure's dropout
        int first_lost;     // the tones not captured
        int last_lost;
    };
    // The silence before the first cut is the one after it: the cut could
    // begin anywhere in it.
    const std::vector<Cut> cuts = {
        {66150, 22050, "(2\\.[89]|3\\.00)[0-9]* s in a silence", 13, 16},
        {7000, 93000, "0\\.31[0-9]* s in tone 2 \\(1500 Hz\\)", 3, 18},
    };
    ScratchDir dir;
    const std::vector<double> ladder = ladder_values(make_ladder(dir));
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.from);
        std::vector<double> samples = ladder;
        samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(cut.from),
                      samples.begin() + static_cast<std::ptrdiff_t>(cut.from + cut.samples));
        write_mono(dir / "cut.wav", samples, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const std::string failure =
            std::string("toneladder-measure: cut.wav: channel 1: max-dropouts 0: measured "
                        "1, the first at ") +
            cut.where;
        for (const std::vector<std::string>& limit : std::vector<std::vector<std::string>>{
                 {"--max-dropouts", "0"}, {"--max-noise", "-80"}, {"--max-clock", "1"}}) {
            SCOPED_TRACE(limit.front());
            std::vector<std::string> args = limit;
            args.insert(args.begin(), "--json");
            args.emplace_back("cut.wav");
            const Result r = run(measure(args, dir.path()));
            EXPECT_EQ(r.status, 2);
            const std::vector<std::string> err = lines(r.err);
            ASSERT_EQ(err.size(), 1U) << r.err;
            EXPECT_TRUE(std::regex_match(err[0], std::regex(failure))) << err[0];
            const json c = json::parse(r.out)["channels"][0];
            EXPECT_NEAR(c["start_samples"].get<double>(), 0, 0.5);
            ASSERT_EQ(c["dropouts"].size(), 1U) << c["dropouts"];
            EXPECT_NEAR(c["dropouts"][0]["retimed_samples"].get<double>(),
                        -static_cast<double>(cut.samples), 0.5);
            for (const json& t : c["tones"]) {
                const int tone = t["tone"].get<int>();
                EXPECT_EQ(t["state"], tone >= cut.first_lost && tone <= cut.last_lost
                                          ? "not_captured"
                                          : "measured")
                    << "tone " << tone;
            }
        }
    }
}

// Samples 106000 to 106009 (in the silence after tone 20), too few for the
// edges to see, and one sample there: --max-thd alone fails on the dropout
// in that silence, the start is the earlier side's and every tone's phase,
// the later ones' against the re-timed start, is the clean ladder's.
TEST(MeasureCli, AFewSamplesLostInASilenceFailTheLimits)
{
    ScratchDir dir;
    const std::vector<double> ladder = ladder_values(make_ladder(dir));
    for (const std::size_t count : {std::size_t{10}, std::size_t{1}}) {
        SCOPED_TRACE(count);
        std::vector<double> samples = ladder;
        samples.erase(samples.begin() + 106000,
                      samples.begin() + 106000 + static_cast<std::ptrdiff_t>(count));
        write_mono(dir / "cut.wav", samples, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        const Result r = run(measure({"--json", "--max-thd", "-60", "cut.wav"}, dir.path()));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "toneladder-measure: cut.wav: channel 1: max-dropouts 0: measured 1, "
                         "the first at 4.8000 s in a silence\n");
        const json c = json::parse(r.out)["channels"][0];
        EXPECT_NEAR(c["start_samples"].get<double>(), 0, 0.01);
        ASSERT_EQ(c["dropouts"].size(), 1U) << c["dropouts"];
        EXPECT_TRUE(c["dropouts"][0]["tone"].is_null());
        EXPECT_NEAR(c["dropouts"][0]["retimed_samples"].get<double>(), -static_cast<double>(count),
                    0.01);
        for (const json& t : c["tones"])
            EXPECT_NEAR(t["phase_deg"].get<double>(), 0, 0.1) << "tone " << t["tone"];
    }
}

// Crackle in the ladder's last silence (ten clicks of a quarter of full
// scale, 15 ms apart from 30 ms in, each a 16-bit code) is that silence's
// noise, the loudest: a noise limit just below it fails, saying the figure
// the clicks make over the silence's central 160 ms.  It read `masked`
// once, by a decay that was none, and the limit passed with status 0.
TEST(MeasureCli, ClicksInASilenceFailANoiseLimit)
{
    constexpr std::int64_t silence_first = 216090;  // the silence after tone 40
    constexpr std::int64_t window_first = silence_first + 441;
    constexpr std::int64_t window_samples = 3528;
    constexpr double peak = 0.25;
    ScratchDir dir;
    std::vector<double> samples = ladder_values(make_ladder(dir));
    for (int k = 0; k < 10; ++k) {
        samples[static_cast<std::size_t>(
            silence_first + std::lround((0.030 + 0.015 * k) * 22050))] = k % 2 == 0 ? peak : -peak;
    }
    double sum = 0;
    double squares = 0;
    for (std::int64_t i = window_first; i < window_first + window_samples; ++i) {
        sum += samples[static_cast<std::size_t>(i)];
        squares += samples[static_cast<std::size_t>(i)] * samples[static_cast<std::size_t>(i)];
    }
    const double mean = sum / window_samples;
    const double noise_dbfs = 10 * std::log10(2 * (squares / window_samples - mean * mean));
    write_mono(dir / "clicks.wav", samples, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", std::round(10 * (noise_dbfs - 0.5)) / 10);
    const Result r = run(measure({"--json", "--max-noise", limit, "clicks.wav"}, dir.path()));
    EXPECT_EQ(r.status, 2);
    std::smatch measured;
    const std::regex failure(
        std::string("toneladder-measure: clicks\\.wav: channel 1: max-noise ") + limit +
        " dBFS: measured (-[0-9.]+) dBFS in the silence after tone 40\n");
    ASSERT_TRUE(std::regex_match(r.err, measured, failure)) << r.err;
    EXPECT_NEAR(std::stod(measured[1]), noise_dbfs, 0.01);
    const json silence = json::parse(r.out)["channels"][0]["silences"][9];
    EXPECT_EQ(silence["noise_state"], "measured");
    EXPECT_EQ(silence["decay_state"], "none");
    EXPECT_NEAR(silence["noise_dbfs"].get<double>(), noise_dbfs, 0.01);
}

// A long capture is read twice: once for where its ladder lies, once for
// the stretch around it.  A file changed in place between the two (another
// program still writing it, or zeroing it) is unreadable, status 4, however
// it changed: cut short, or its content other than the first pass found.
// The change is made real by a shim that writes the file just before the
// second pass's first read.
TEST(MeasureCli, AFileChangedBetweenItsTwoPassesIsUnreadable)
{
    ScratchDir dir;
    const std::vector<double> ladder = ladder_values(make_ladder(dir));
    constexpr int rate_hz = 22050;
    constexpr std::size_t lead_frames = std::size_t{15} * rate_hz;  // a long capture: over 30 s
    std::vector<double> samples(lead_frames, 0.0);
    samples.insert(samples.end(), ladder.begin(), ladder.end());
    samples.insert(samples.end(), lead_frames, 0.0);
    write_mono(dir / "long.wav", samples, rate_hz, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    write_mono(dir / "long.flac", samples, rate_hz, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const std::string wav = read_file(dir / "long.wav");
    const std::string flac = read_file(dir / "long.flac");
    constexpr std::size_t header_bytes = 44;
    const std::size_t ladder_at = header_bytes + 2 * lead_frames;
    const std::size_t ladder_bytes = 2 * ladder.size();
    struct Case {
        std::string name;
        const std::string* bytes;
        std::string change;  // the shim's setting
    };
    const std::vector<Case> cases = {
        {"zeroed.wav", &wav,
         "REREAD_ZERO=" + std::to_string(ladder_at) + ":" + std::to_string(ladder_bytes)},
        {"a-tone-zeroed.wav", &wav,
         "REREAD_ZERO=" + std::to_string(ladder_at + ladder_bytes / 2) + ":2000"},
        {"cut.wav", &wav, "REREAD_TRUNCATE=" + std::to_string(ladder_at + ladder_bytes / 2)},
        // Most of a FLAC file's bytes are its ladder: silence packs small.
        {"zeroed.flac", &flac,
         "REREAD_ZERO=" + std::to_string(flac.size() / 4) + ":" + std::to_string(flac.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.change);
        write_file(dir / c.name, *c.bytes);
        const Result untouched = run(measure({c.name}, dir.path()));
        ASSERT_EQ(untouched.status, 0) << untouched.err;
        Launch changed = measure({c.name}, dir.path());
        changed.env = {"LD_PRELOAD=" REREAD_SHIM, "REREAD_PATH=" + (dir / c.name).string(),
                       c.change};
        const Result r = run(changed);
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.err, complaint({c.name, ": the file gave other samples when read again"}));
        EXPECT_EQ(r.out, "");
        EXPECT_NE(read_file(dir / c.name), *c.bytes) << "the shim changed nothing";
    }
}

namespace {

// Bytes from the tests' noise: a stretch of a file written over.
std::string noise_bytes(std::size_t n, std::uint64_t seed)
{
    constexpr double byte_values = 128;
    std::string bytes;
    for (double v : toneladder::degrade::uniform_noise(static_cast<std::int64_t>(n), 1.0, seed)) {
        bytes += static_cast<char>(static_cast<int>(std::floor(v * byte_values)));
    }
    return bytes;
}

// The WAV header's 32-bit little-endian field at `at`, set.
std::string with_field(std::string bytes, std::size_t at, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFFU);
    }
    return bytes;
}

}  // namespace

// A damaged or cut take reads the same from its file and from a pipe: a
// take that stops early is measured on what it holds (a FLAC's report says
// where it ended, of the length its header gives), damage is refused with
// where it lies, and a header no file can have says what is wrong with it
// in the command's words, in one line and nothing from the libraries under
// it.
TEST(MeasureCli, DamagedAndCutTakesReadAlikeFromAFileAndAPipe)
{
    ScratchDir dir;
    const fs::path ladder_path = make_ladder(dir);
    const std::string ladder = read_file(ladder_path);
    write_mono(dir / "ladder.flac", ladder_values(ladder_path), toneladder::sample_rate_hz,
               SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    const std::string flac = read_file(dir / "ladder.flac");
    constexpr std::size_t header_bytes = 44;
    constexpr std::size_t rate_field = 24;
    constexpr std::size_t byte_rate_field = 28;
    const std::string data = ladder.substr(header_bytes);
    const std::size_t half = data.size() / 2;
    std::string two_chunks =
        ladder.substr(0, header_bytes - 8) + "data" +
        with_field("    ", 0, static_cast<std::uint32_t>(half)) + data.substr(0, half) + "data" +
        with_field("    ", 0, static_cast<std::uint32_t>(data.size() - half)) + data.substr(half);
    two_chunks = with_field(two_chunks, 4, static_cast<std::uint32_t>(two_chunks.size() - 8));

    struct Case {
        std::string name;
        std::string bytes;
        int status;
        std::string reason;  // of a refusal, after "NAME: "; a regular expression
        std::string ended;   // of a measurement, the line saying where the take ended, or ""
    };
    std::vector<Case> cases = {
        {"rate-0.wav", with_field(with_field(ladder, rate_field, 0), byte_rate_field, 0), 4,
         "its header gives a sample rate of 0 Hz, which no file can have", ""},
        {"rate-4e9.wav", with_field(ladder, rate_field, 4000000000U), 4,
         "its header gives a sample rate of 4000000000 Hz, which no file can have", ""},
        {"two-data-chunks.wav", two_chunks, 4, "it holds 2 data chunks, and a WAV file holds one",
         ""},
        {"cut.wav", ladder.substr(0, ladder.size() * 4 / 10), 0, "", ""},
        {"zeros.flac",
         flac.substr(0, flac.size() / 3) + std::string(5000, '\0') +
             flac.substr(flac.size() / 3 + 5000),
         4, R"(the FLAC stream is damaged [0-9]\.[0-9]{3} s in: a frame does not decode)", ""},
    };
    for (int percent : {30, 50, 90, 99}) {
        cases.push_back(
            {"cut-" + std::to_string(percent) + ".flac",
             flac.substr(0, flac.size() * static_cast<std::size_t>(percent) / 100), 0, "",
             R"(  ended      at [0-9]\.[0-9]{3} s, before the 10\.000 s its header gives)"});
    }
    // Near the stream's end, where a decoder's faults depend on how far it
    // had read ahead: damage with whole frames (or more bytes than a frame
    // can take) after it is refused, a cut inside the last frame measured.
    if (installed("flac")) {
        ASSERT_EQ(shell("flac -s ladder.wav -o tool.flac", dir.path()).status, 0);
        const std::string tool = read_file(dir / "tool.flac");
        const auto at = [&](int percent) {
            return tool.size() * static_cast<std::size_t>(percent) / 100;
        };
        const auto written_over = [&](int percent, const std::string& bytes) {
            std::string damaged = tool;
            damaged.replace(at(percent), std::min(bytes.size(), tool.size() - at(percent)),
                            bytes.substr(0, tool.size() - at(percent)));
            return damaged;
        };
        const std::string damaged_at =
            R"(the FLAC stream is damaged [0-9]\.[0-9]{3} s in: a frame does not decode)";
        for (int percent : {94, 96, 97, 98}) {
            cases.push_back({"noise-" + std::to_string(percent) + ".flac",
                             written_over(percent, noise_bytes(2000, 40 + percent)), 4, damaged_at,
                             ""});
        }
        cases.push_back(
            {"zeros-97.flac", written_over(97, std::string(5000, '\0')), 4, damaged_at, ""});
        for (int percent : {90, 99}) {
            cases.push_back(
                {"tool-cut-" + std::to_string(percent) + ".flac", tool.substr(0, at(percent)), 0,
                 "",
                 R"(  ended      at [0-9]\.[0-9]{3} s, before the 10\.000 s its header gives)"});
        }
    }
    if (installed("lame")) {
        ASSERT_EQ(shell("lame --quiet -b 128 ladder.wav ladder.mp3", dir.path()).status, 0);
        const std::string mp3 = read_file(dir / "ladder.mp3");
        cases.push_back({"cut.mp3", mp3.substr(0, mp3.size() / 2), 0, "", ""});
        cases.push_back({"damaged.mp3",
                         mp3.substr(0, mp3.size() / 2) + noise_bytes(2000, 26) +
                             mp3.substr(mp3.size() / 2 + 2000),
                         4, R"(the MPEG stream is damaged [0-9]\.[0-9]{3} s in)", ""});
    }
    // An Ogg's decoder skips a page that does not check without a word:
    // its pages' own checks tell the damage (the time is where the last
    // good page before it reached), and a cut inside its last page is
    // measured.  A page taken out whole leaves a gap in its stream's page
    // numbers, every page left checking.
    const std::string ogg_damaged_at =
        R"(the OGG stream is damaged [0-9]+\.[0-9]{3} s in: a page does not check)";
    for (const auto& [tool, command] :
         {std::pair<std::string, std::string>{"oggenc", "oggenc -Q -q 5 ladder.wav -o tool.ogg"},
          {"opusenc", "opusenc --quiet ladder.wav tool.opus"}}) {
        if (!installed(tool)) {
            continue;
        }
        const std::string ext = tool == "oggenc" ? ".ogg" : ".opus";
        ASSERT_EQ(shell(command, dir.path()).status, 0);
        const std::string encoded = read_file(dir / ("tool" + ext));
        const auto at = [&](int percent) {
            return encoded.size() * static_cast<std::size_t>(percent) / 100;
        };
        for (int percent : {30, 50, 90}) {
            std::string damaged = encoded;
            const std::size_t n = std::min<std::size_t>(2000, encoded.size() - at(percent));
            damaged.replace(at(percent), n, noise_bytes(n, 60 + percent));
            cases.push_back(
                {"noise-" + std::to_string(percent) + ext, damaged, 4, ogg_damaged_at, ""});
        }
        for (int percent : {50, 99}) {
            cases.push_back({"cut-" + std::to_string(percent) + ext, encoded.substr(0, at(percent)),
                             0, "", ""});
        }
        const std::size_t page = encoded.find("OggS", at(50));
        const std::size_t next = encoded.find("OggS", page + 1);
        ASSERT_NE(next, std::string::npos);
        cases.push_back({"page-missing" + ext, encoded.substr(0, page) + encoded.substr(next), 4,
                         ogg_damaged_at, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        const Result file = run(measure({c.name}, dir.path()));
        const Result pipe = shell("\"$MEASURE\" - <" + c.name, dir.path());
        const Result cat = shell("cat " + c.name + " | \"$MEASURE\" -", dir.path());
        EXPECT_EQ(file.status, c.status);
        if (c.status != 0) {
            EXPECT_TRUE(std::regex_match(
                file.err, std::regex("toneladder-measure: " + c.name + ": " + c.reason + "\n")))
                << file.err;
            EXPECT_EQ(file.out, "");
        } else {
            EXPECT_EQ(file.err, "");
            const std::vector<std::string> told = lines(file.out);
            ASSERT_GT(told.size(), 3U);
            EXPECT_EQ(told[0], c.name);
            if (c.ended.empty()) {
                EXPECT_EQ(told[2], "");
            } else {
                EXPECT_TRUE(std::regex_match(told[2], std::regex(c.ended))) << told[2];
            }
        }
        for (const Result* from : {&pipe, &cat}) {
            EXPECT_EQ(from->status, file.status);
            EXPECT_EQ(from->err,
                      std::regex_replace(file.err, std::regex(" " + c.name + ": "), " -: "));
            EXPECT_EQ(from->out,
                      std::regex_replace(file.out, std::regex("^" + c.name + "\n"), "-\n"));
        }
    }
}
