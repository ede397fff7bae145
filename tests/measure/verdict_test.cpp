// Verdicts on damaged captures, as a user's check meets them: the command
// run as a real process on a float WAV of the ladder with one known fault,
// its status and exactly the lines it prints on standard error.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ladder.h"
#include "measure/command.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double code_scale = 32768.0;
constexpr std::int16_t broken_tone = 12;  // 4000 Hz, well inside every band
constexpr double into_tone_s = 0.06;      // where a fault starts in it
const std::string usage = "Usage: toneladder-measure [OPTIONS] FILE...\n";

// The generator's samples, full scale 1.0.
std::vector<double> ladder()
{
    std::vector<double> x(toneladder::sample_count, 0.0);
    for (const auto& slot : toneladder::schedule) {
        if (slot.is_silence()) {
            continue;
        }
        for (std::int32_t i = 0; i < toneladder::block_samples; ++i) {
            x[static_cast<std::size_t>(slot.first_sample) + static_cast<std::size_t>(i)] =
                toneladder::sample(slot.tone, i) / code_scale;
        }
    }
    return x;
}

std::size_t at(std::int16_t tone, double offset_s)
{
    return static_cast<std::size_t>(toneladder::tone_start(tone) +
                                    std::lround(offset_s * toneladder::sample_rate_hz));
}

// Zeros for `length_s` from `into_tone_s` into the broken tone.
std::vector<double> with_zeros(std::vector<double> x, double length_s)
{
    const std::size_t first = at(broken_tone, into_tone_s);
    const auto n = static_cast<std::size_t>(std::lround(length_s * toneladder::sample_rate_hz));
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(first),
              x.begin() + static_cast<std::ptrdiff_t>(first + n), 0.0);
    return x;
}

// Every tone from `first_tone` on scaled by `gain` (0: gone).
std::vector<double> rolled_off(std::vector<double> x, std::int16_t first_tone, double gain)
{
    for (auto i = static_cast<std::size_t>(toneladder::tone_start(first_tone)); i < x.size(); ++i) {
        x[i] *= gain;
    }
    return x;
}

void write_float(const fs::path& path, const std::vector<double>& samples)
{
    SF_INFO info{};
    info.samplerate = toneladder::sample_rate_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    const auto n = static_cast<sf_count_t>(samples.size());
    EXPECT_EQ(sf_writef_double(f, samples.data(), n), n);
    EXPECT_EQ(sf_close(f), 0);
}

std::string line(const std::string& file, const std::string& what)
{
    return "toneladder-measure: " + file + ": channel 1: " + what + "\n";
}

struct Case {
    const char* file;
    std::vector<std::string> limits;
    int status;
    std::vector<std::string> failures;  // each stderr line after "channel 1: "
};

void expect_verdicts(const ScratchDir& dir, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        std::vector<std::string> args = c.limits;
        args.emplace_back(c.file);
        std::string trace = c.file;
        for (const auto& a : c.limits) {
            trace += " " + a;
        }
        SCOPED_TRACE(trace);
        const Result r = run(measure(args, dir.path()));
        EXPECT_EQ(r.status, c.status);
        std::string expected;
        for (const auto& f : c.failures) {
            expected += line(c.file, f);
        }
        EXPECT_EQ(r.err, expected);
    }
}

// Where with_zeros puts its gap, as the report gives it.
const std::string dropout_line =
    "max-dropouts 0: measured 1, the first at 2.6600 s in tone 12 (4000 Hz)";

const std::vector<std::string> all_eight = {
    "--max-ripple", "0.5", "--max-thd",  "-60", "--max-thdn", "-60", "--max-noise", "-80",
    "--max-clock",  "1",   "--min-gain", "-1",  "--max-gain", "1",   "--bit-exact"};

}  // namespace

// A tone gone from the capture, wholly or for 50 ms, cannot be within a
// limit on tones; a shorter gap is a dropout, which fails a check too.
TEST(VerdictCli, WhatIsNotThereFailsEveryLimitOnIt)
{
    ScratchDir dir;
    write_float(dir / "gap10.wav", with_zeros(ladder(), 0.010));
    write_float(dir / "gap50.wav", with_zeros(ladder(), 0.050));
    const std::vector<double> four = rolled_off(ladder(), 5, 0.0);
    write_float(dir / "four.wav", four);
    const std::vector<double> whole = ladder();
    std::int64_t gone = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        gone += whole[i] != four[i] ? 1 : 0;
    }
    const std::vector<std::string> three = {"--max-thdn", "-60",          "--min-gain",
                                            "-1",         "--max-ripple", "0.5"};
    expect_verdicts(dir,
                    {
                        {"gap10.wav", three, 2, {dropout_line}},
                        {"gap50.wav", three, 2, {dropout_line}},
                        {"four.wav",
                         all_eight,
                         2,
                         {"max-ripple 0.5 dB: 36 tones missing, the first tone 5 (2250 Hz)",
                          "max-thd -60 dB: 36 tones missing, the first tone 5 (2250 Hz)",
                          "max-thdn -60 dB: 36 tones missing, the first tone 5 (2250 Hz)",
                          "min-gain -1 dB: 36 tones missing, the first tone 5 (2250 Hz)",
                          "max-gain 1 dB: 36 tones missing, the first tone 5 (2250 Hz)",
                          "bit-exact: not bit-exact, " + std::to_string(gone) + " samples differ"}},
                    });
}

// Every sample scaled by `gain_db` and clipped at full scale, as a converter
// driven too hard gives it.
std::vector<double> driven(std::vector<double> x, double gain_db)
{
    const double gain = std::pow(10.0, gain_db / 20);
    for (double& v : x) {
        v = std::clamp(v * gain, -1.0, 1.0);
    }
    return x;
}

// A capture driven 4 dB past full scale reads its tones 1.46 dB over the
// ladder with THD -15 dB, within a gain limit of 3 dB and a THD limit of
// -10: its figures are the clipper's, and no limit on a tone holds on them.
// Driven 0.05 dB past it, the few peaks cut change no figure a limit reads.
TEST(VerdictCli, TonesDrivenPastFullScaleFailEveryLimitOnThem)
{
    ScratchDir dir;
    write_float(dir / "hot.wav", driven(ladder(), 4.0));
    write_float(dir / "warm.wav", driven(ladder(), 0.05));
    const std::vector<std::string> two = {"--max-gain", "3", "--max-thd", "-10"};
    const std::string past = ": 40 tones driven past full scale, the first tone 1 (1250 Hz)";
    expect_verdicts(dir, {
                             {"hot.wav", two, 2, {"max-thd -10 dB" + past, "max-gain 3 dB" + past}},
                             {"hot.wav",
                              {"--max-gain", "3", "--band", "9000-9250"},
                              2,
                              {"max-gain 3 dB over 9000-9250 Hz: 2 tones driven past full scale, "
                               "the first tone 32 (9000 Hz)"}},
                             {"warm.wav", two, 0, {}},
                         });

    const Result hot = run(measure({"--json", "--max-gain", "3", "hot.wav"}, dir.path()));
    const json c = json::parse(hot.out)["channels"][0];
    EXPECT_GT(c["clipped_samples"].get<std::int64_t>(), 0);
    for (const json& t : c["tones"]) {
        EXPECT_EQ(t["clipped"], true) << t;
        EXPECT_GT(t["level_dbfs"].get<double>(), 1.0) << t;
    }
    EXPECT_EQ(c["limits"][0]["clipped_tones"].size(), 40U);
    const Result warm = run(measure({"--json", "warm.wav"}, dir.path()));
    const json w = json::parse(warm.out)["channels"][0];
    EXPECT_GT(w["clipped_samples"].get<std::int64_t>(), 0);
    for (const json& t : w["tones"]) {
        EXPECT_EQ(t["clipped"], false) << t;
    }
    const Result text = run(measure({"hot.wav"}, dir.path()));
    EXPECT_NE(text.out.find(", 40 tones driven past full scale, the first tone 1\n"),
              std::string::npos)
        << text.out;
}

// A codec's known roll-off fails a check on every tone, and passes one on
// the band it is held to; the JSON says which band each limit covered.
TEST(VerdictCli, BandLeavesARolledOffTopOutOfTheLimits)
{
    ScratchDir dir;
    // Tones 33 to 36 (9250 Hz up) 20 dB down, 37 to 40 gone.
    write_float(dir / "rolled.wav", rolled_off(rolled_off(ladder(), 33, 0.1), 37, 0.0));
    const std::vector<std::string> limits = {"--min-gain", "-1", "--max-ripple", "0.5"};
    std::vector<std::string> banded = limits;
    banded.insert(banded.end(), {"--band", "1250-9000"});
    expect_verdicts(dir, {
                             {"rolled.wav",
                              limits,
                              2,
                              {"max-ripple 0.5 dB: 4 tones missing, the first tone 37 (10250 Hz)",
                               "min-gain -1 dB: 4 tones missing, the first tone 37 (10250 Hz)"}},
                             {"rolled.wav", banded, 0, {}},
                             {"rolled.wav",
                              {"--min-gain", "-1", "--band", "1250-9250"},
                              2,
                              {"min-gain -1 dB over 1250-9250 Hz: measured -20.00 dB at tone "
                               "33 (9250 Hz)"}},
                         });

    banded.insert(banded.begin(), "--json");
    banded.emplace_back("rolled.wav");
    const Result r = run(measure(banded, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    json verdicts = json::parse(r.out)["channels"][0]["limits"];
    for (json& l : verdicts) {
        EXPECT_NEAR(l["value"].get<double>(), 0.0, 1e-6) << l;  // the ladder's own gains
        l.erase("value");
    }
    EXPECT_EQ(verdicts, json::parse(R"([
        {"name": "max-ripple", "limit": 0.5, "passed": true,
         "band_hz": [1250.0, 9000.0], "missing_tones": [], "clipped_tones": []},
        {"name": "min-gain", "limit": -1.0, "passed": true,
         "band_hz": [1250.0, 9000.0], "missing_tones": [], "clipped_tones": []},
        {"name": "max-dropouts", "limit": 0, "passed": true}])"));

    // Without the band the JSON names what failed it.
    const Result unbanded = run(measure({"--json", "--min-gain", "-1", "rolled.wav"}, dir.path()));
    EXPECT_EQ(unbanded.status, 2);
    const json gain = json::parse(unbanded.out)["channels"][0]["limits"][0];
    EXPECT_EQ(gain["band_hz"], nullptr);
    EXPECT_EQ(gain["missing_tones"], json::parse("[37, 38, 39, 40]"));
    EXPECT_NEAR(gain["value"].get<double>(), -20.0, 0.01) << "the worst tone measured";
}

// A glitch fails a check whose figures all pass, unless the check allows it.
TEST(VerdictCli, ADropoutFailsUnlessAllowed)
{
    ScratchDir dir;
    write_float(dir / "gap10.wav", with_zeros(ladder(), 0.010));
    write_float(dir / "whole.wav", ladder());
    const std::vector<std::string> passing = {"--max-clock", "1", "--max-noise", "-80"};
    std::vector<std::string> allowed = passing;
    allowed.insert(allowed.end(), {"--max-dropouts", "1"});
    expect_verdicts(dir, {
                             {"gap10.wav", passing, 2, {dropout_line}},
                             {"gap10.wav", allowed, 0, {}},
                             {"gap10.wav", {"--max-dropouts", "0"}, 2, {dropout_line}},
                             {"gap10.wav", {}, 0, {}},
                             {"whole.wav", passing, 0, {}},
                         });
}

// One sample that no sound could have made, in a tone or in a silence: it
// is counted, kept out of every figure, and fails every limit.
TEST(VerdictCli, ASampleThatIsNoSoundFailsEveryLimit)
{
    struct Bad {
        const char* name;
        double value;
    };
    const std::vector<Bad> bads = {{"nan", std::numeric_limits<double>::quiet_NaN()},
                                   {"inf", std::numeric_limits<double>::infinity()},
                                   {"huge", 1e30}};
    const std::vector<double> clean = ladder();
    const std::size_t in_tone = at(broken_tone, into_tone_s);
    const std::size_t in_silence = at(broken_tone, 0.3);  // tone 12's silence is after it
    ScratchDir dir;
    Result whole;
    {
        write_float(dir / "whole.wav", clean);
        whole = run(measure({"--json", "whole.wav"}, dir.path()));
        ASSERT_EQ(whole.status, 0) << whole.err;
    }
    const json whole_channel = json::parse(whole.out)["channels"][0];
    for (const Bad& bad : bads) {
        for (const auto& [where, index] :
             {std::pair{"tone", in_tone}, std::pair{"silence", in_silence}}) {
            const std::string file = std::string(bad.name) + "-in-" + where + ".wav";
            SCOPED_TRACE(file);
            std::vector<double> x = clean;
            x[index] = bad.value;
            write_float(dir / file, x);

            const Result r = run(
                measure({"--json", "--max-thdn", "-60", "--max-noise", "-80", file}, dir.path()));
            EXPECT_EQ(r.status, 2);
            const std::string why = ": 1 sample not a number, infinite or beyond full scale";
            EXPECT_EQ(r.err, line(file, "max-thdn -60 dB" + why) +
                                 line(file, "max-noise -80 dBFS" + why) +
                                 line(file, "max-dropouts 0" + why));
            const json c = json::parse(r.out)["channels"][0];
            EXPECT_EQ(c["nonfinite_samples"], 1);
            EXPECT_EQ(c["clipped_samples"], 0);
            EXPECT_EQ(c["bit_exact"], false);
            EXPECT_EQ(c["differing_samples"], 1);
            EXPECT_EQ(c["dropouts"], json::array());
            EXPECT_EQ(c["silences"], whole_channel["silences"]) << "digital silence still";
            for (std::size_t t = 0; t < c["tones"].size(); ++t) {
                const json& tone = c["tones"][t];
                EXPECT_EQ(tone["missing"], false) << tone;
                if (t + 1 != broken_tone || std::string(where) == "silence") {
                    EXPECT_EQ(tone, whole_channel["tones"][t]);
                }
            }
            for (const json& l : c["limits"]) {
                EXPECT_EQ(l["passed"], false) << l;
            }

            const Result text = run(measure({file}, dir.path()));
            EXPECT_EQ(text.status, 0) << "no limit asked, none failed";
            EXPECT_NE(text.out.find("\n  non-finite 1 sample (not a number, infinite or beyond "
                                    "full scale)\n"),
                      std::string::npos)
                << text.out;
            EXPECT_NE(text.out.find("\n    noise      digital silence, SNR n/a\n"),
                      std::string::npos)
                << text.out;
        }
    }
}

// A limit must be a number the check can be held to: empty, not a number
// or infinite is a usage error naming the option, never a silent verdict.
TEST(VerdictCli, LimitsThatAreNotNumbersAreUsageErrors)
{
    ScratchDir dir;
    write_float(dir / "whole.wav", ladder());
    for (const char* option : {"--max-ripple", "--max-thd", "--max-thdn", "--max-noise",
                               "--max-clock", "--min-gain", "--max-gain"}) {
        for (const char* value : {"", "nan", "NaN", "inf", "-inf", "1e400", "-1e400", "6dB"}) {
            SCOPED_TRACE(std::string(option) + " '" + value + "'");
            const Result r = run(measure({option, value, "whole.wav"}, dir.path()));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            // A ripple and a clock's size are never negative: their limits say so.
            std::string expected = "toneladder-measure: " + std::string(option) + ": '" + value +
                                   "' is not a finite number";
            if (option == std::string("--max-ripple") || option == std::string("--max-clock")) {
                expected += " from 0";
            }
            expected += "\n";
            EXPECT_EQ(r.err, expected + usage);
        }
    }
    struct Bad {
        const char* option;
        const char* value;
        std::string why;
    };
    const std::string not_a_count = "' is not a whole number from 0";
    const std::string not_a_band = "' is not LO-HI in Hz, 0 <= LO <= HI";
    for (const Bad& bad : std::vector<Bad>{
             {"--max-dropouts", "", not_a_count},
             {"--max-dropouts", "-1", not_a_count},
             {"--max-dropouts", "1.5", not_a_count},
             {"--max-dropouts", "inf", not_a_count},
             {"--band", "", not_a_band},
             {"--band", "9000", not_a_band},
             {"--band", "9000-1250", not_a_band},
             {"--band", "-5-9000", not_a_band},
             {"--band", "1250-inf", not_a_band},
             {"--band", "nan-9000", not_a_band},
             {"--band", "100-1000", "' holds no tone (the tones lie at 1250 to 11000 Hz)"},
         }) {
        SCOPED_TRACE(std::string(bad.option) + " '" + bad.value + "'");
        const Result r =
            run(measure({bad.option, bad.value, "--max-thd", "-60", "whole.wav"}, dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "toneladder-measure: " + std::string(bad.option) + ": '" + bad.value +
                             bad.why + "\n" + usage);
    }
}
