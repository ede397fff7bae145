// Real codec round trips, run as a user would: the generator writes the
// ladder, an installed encoder encodes it, and the measuring command reads
// the result.  The truth for a lossy codec is measured through that same
// codec: a steady sine at each tone's frequency, and a noise burst whose
// cross-correlation gives the codec's delay, go through the same encoder
// and the same reader, and are measured here with the tests' own fit.
#include "measure/degrade.h"
#include "support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace toneladder;
using namespace toneladder::degrade;
using nlohmann::json;
using testing_support::run;
using testing_support::ScratchDir;

namespace {

// The calibration file: a noise burst, then a steady sine at each tone's
// frequency, at the ladder's own peak.
constexpr double burst_s = 0.5;
constexpr double burst_dbfs = -10.0;
constexpr std::uint64_t burst_seed = 1;
constexpr double sine_s = 1.0;
// Each sine measured on its middle, clear of the codec's transitions.
constexpr double sine_guard_s = 0.2;
constexpr double sine_window_s = 0.6;
constexpr double ladder_peak_codes = 32767.0;
// The delay is searched over this many seconds either way: priming left in
// by a decoder runs to a few thousand samples.  Over this many samples of
// white noise the true peak stands some 45 times above the others.
constexpr double delay_search_s = 0.1;
constexpr std::int64_t correlated_samples = 2048;

// A tone is in the codec's pass band when a steady sine at its frequency
// comes through within this much of its level.
constexpr double pass_band_db = -1.0;

std::optional<fs::path> on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        const std::size_t to = std::min(dirs.find(':', from), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(from, to - from)) / name;
        if (to > from && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        from = to + 1;
    }
    return std::nullopt;
}

struct Decoded {
    double rate_hz = 0;
    Samples samples;  // the first channel
};

Decoded read_audio(const fs::path& path)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
        return {};
    }
    std::vector<double> frames(static_cast<std::size_t>(info.frames * info.channels));
    const sf_count_t got = sf_readf_double(file, frames.data(), info.frames);
    EXPECT_EQ(sf_close(file), 0);
    Decoded out{static_cast<double>(info.samplerate), Samples(static_cast<std::size_t>(got))};
    for (std::size_t i = 0; i < out.samples.size(); ++i) {
        out.samples[i] = frames[i * static_cast<std::size_t>(info.channels)];
    }
    return out;
}

// Samples already on the 16-bit grid, written as their codes: libsndfile
// would scale doubles by 32767 on the way out.
void write_pcm16(const fs::path& path, const Samples& samples)
{
    std::vector<short> codes(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        codes[i] = static_cast<short>(std::clamp(std::lround(samples[i] * full_scale_codes),
                                                 long{INT16_MIN}, long{INT16_MAX}));
    }
    SF_INFO info{};
    info.samplerate = sample_rate_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    const auto count = static_cast<sf_count_t>(codes.size());
    EXPECT_EQ(sf_write_short(file, codes.data(), count), count);
    ASSERT_EQ(sf_close(file), 0);
}

Samples calibration_signal()
{
    constexpr auto burst_samples = static_cast<std::int64_t>(burst_s * sample_rate_hz);
    constexpr auto sine_samples = static_cast<std::int64_t>(sine_s * sample_rate_hz);
    const double peak_dbfs = 20.0 * std::log10(ladder_peak_codes / full_scale_codes);
    Samples out = white_noise(burst_samples, burst_dbfs, burst_seed);
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const Samples sine = steady_sine(sine_samples, sample_rate_hz, frequency(t), peak_dbfs);
        out.insert(out.end(), sine.begin(), sine.end());
    }
    // On the 16-bit grid, as the ladder is: what is sent is what is written.
    for (double& x : out) {
        x = std::round(x * full_scale_codes) / full_scale_codes;
    }
    return out;
}

// Where `original` (at 22050 Hz) lies in `decoded`: the peak of their
// cross-correlation over a stretch from the middle of the burst, refined
// by a parabola through its neighbours.
double delay_samples(const Samples& original, const Decoded& decoded)
{
    const Samples reference = decoded.rate_hz == sample_rate_hz
                                  ? original
                                  : resample(original, sample_rate_hz, {decoded.rate_hz, 0, 0});
    const auto span = static_cast<std::int64_t>(delay_search_s * decoded.rate_hz);
    const auto first = static_cast<std::int64_t>(reference.size() / 2);
    const auto n = static_cast<std::int64_t>(decoded.samples.size());
    const auto correlation = [&](std::int64_t lag) {
        double sum = 0;
        for (std::int64_t i = first; i < first + correlated_samples; ++i) {
            const std::int64_t j = i + lag;
            if (j >= 0 && j < n) {
                sum += reference[static_cast<std::size_t>(i)] *
                       decoded.samples[static_cast<std::size_t>(j)];
            }
        }
        return sum;
    };
    std::int64_t best = -span;
    double best_value = correlation(best);
    for (std::int64_t lag = -span + 1; lag <= span; ++lag) {
        const double value = correlation(lag);
        if (value > best_value) {
            best = lag;
            best_value = value;
        }
    }
    const double before = correlation(best - 1);
    const double after = correlation(best + 1);
    const double curvature = before - 2.0 * best_value + after;
    return static_cast<double>(best) +
           (curvature != 0.0 ? 0.5 * (before - after) / curvature : 0.0);
}

// What the codec does to a steady sine at each tone's frequency, in dB
// against the sine that went in, and the codec's delay in the reader's
// samples.
struct CodecTruth {
    std::array<double, tone_count> gain_db{};
    double delay_samples = 0;
};

CodecTruth through_codec(const Samples& sent, const Decoded& got)
{
    CodecTruth truth;
    constexpr auto burst_samples = static_cast<std::int64_t>(burst_s * sample_rate_hz);
    truth.delay_samples = delay_samples(Samples(sent.begin(), sent.begin() + burst_samples), got);
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const double from_s = burst_s + (t - 1) * sine_s + sine_guard_s;
        const auto level = [&](const Samples& x, double rate_hz, double delay) {
            const auto first = static_cast<std::int64_t>(std::llround(from_s * rate_hz + delay));
            const auto count = static_cast<std::int64_t>(sine_window_s * rate_hz);
            return fit_sine(x, rate_hz, frequency(t), 0, first, count).level_dbfs;
        };
        truth.gain_db[static_cast<std::size_t>(t - 1)] =
            level(got.samples, got.rate_hz, truth.delay_samples) - level(sent, sample_rate_hz, 0);
    }
    return truth;
}

// One program of a round trip, found on PATH; IN and OUT in its arguments
// stand for the paths.
struct Step {
    const char* program;
    std::vector<std::string> args;
    const char* extension;  // of what it writes
    // A format the program must list in its -h to read its input, if any.
    const char* listed_format = nullptr;
};

struct Codec {
    const char* name;
    const char* packages;     // the Debian packages that bring the programs
    std::vector<Step> steps;  // encode, then decode when the reader is not to
    // How closely the ladder's gains must follow the sines' through it.
    double gain_tolerance_db = 0.25;
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

// The first program of the codec that is not installed, if any.
std::optional<std::string> not_installed(const Codec& c)
{
    for (const Step& step : c.steps) {
        const auto path = on_path(step.program);
        if (!path) {
            return step.program;
        }
        if (step.listed_format != nullptr) {
            testing_support::Launch help;
            help.program = path->string();
            help.args = {"-h"};
            const std::string listed = run(help).out;
            if (listed.find(std::string(" ") + step.listed_format + " ") == std::string::npos) {
                return std::string(step.program) + " reading " + step.listed_format;
            }
        }
    }
    return std::nullopt;
}

// `wav` through every step of the codec, beside it in its folder; the path
// of what the last step wrote.
fs::path round_trip(const Codec& c, const fs::path& wav)
{
    fs::path in = wav;
    for (const Step& step : c.steps) {
        fs::path out = in;
        out.replace_filename(in.stem().string() + "-" + step.program + step.extension);
        testing_support::Launch launch;
        launch.program = on_path(step.program).value_or(step.program).string();
        for (const std::string& a : step.args) {
            launch.args.push_back(a == "IN" ? in.string() : a == "OUT" ? out.string() : a);
        }
        const testing_support::Result r = run(launch);
        EXPECT_EQ(r.status, 0) << step.program << ": " << r.err;
        in = out;
    }
    return in;
}

// The measuring command's JSON report of the file's first channel.
json measured(const fs::path& file)
{
    testing_support::Launch launch;
    launch.program = TONELADDER_MEASURE_EXE;
    launch.args = {"--json", file.string()};
    const testing_support::Result r = run(launch);
    EXPECT_EQ(r.status, 0) << r.err;
    const json report = json::parse(r.out, nullptr, false);
    if (report.is_discarded() || !report.contains("channels") || report["channels"].empty()) {
        ADD_FAILURE() << "not a report: " << r.out;
        return json::object();
    }
    return report["channels"][0];
}

fs::path ladder_in(const ScratchDir& dir)
{
    fs::path wav = dir / "ladder.wav";
    const testing_support::Result r = run(testing_support::tool({wav.string()}));
    EXPECT_EQ(r.status, 0) << r.err;
    return wav;
}

}  // namespace

// FLAC is lossless: the ladder comes back bit-exact, at start 0.
TEST(Codec, FlacRoundTripIsBitExact)
{
    const Codec flac{"Flac", "flac", {{"flac", {"-s", "-f", "-o", "OUT", "IN"}, ".flac"}}};
    if (const auto program = not_installed(flac)) {
        GTEST_SKIP() << *program << " is not installed (Debian package " << flac.packages << ")";
    }
    const ScratchDir dir;
    const json ch = measured(round_trip(flac, ladder_in(dir)));
    ASSERT_TRUE(ch.value("found", false)) << ch.dump();
    EXPECT_EQ(ch["bit_exact"], true);
    EXPECT_EQ(ch["differing_samples"], 0);
    EXPECT_EQ(ch["start_samples"], 0);
    EXPECT_EQ(ch["dropouts"], json::array());
}

// Lossy codecs at high bitrates, and real resamplers: found at the system's
// own delay (within a sample at the rate the reader gives), the clock
// within 1 ppm, no dropout, and each tone in the pass band within 0.25 dB
// of what a steady sine at its frequency comes out with through the same
// system.  A resampler, being linear and time-invariant, is held to
// 0.02 dB of its own response.
class RoundTrip : public testing::TestWithParam<Codec> {};

TEST_P(RoundTrip, ReadsWhatTheSystemDoesToASine)
{
    const Codec& codec = GetParam();
    if (const auto program = not_installed(codec)) {
        GTEST_SKIP() << *program << " is not installed (Debian packages " << codec.packages << ")";
    }
    constexpr double start_tolerance_samples = 1.0;
    constexpr double clock_tolerance_ppm = 1.0;  // none of these changes the clock
    const double gain_tolerance_db = codec.gain_tolerance_db;
    const ScratchDir dir;
    const Samples sent = calibration_signal();
    const fs::path sines = dir / "sines.wav";
    write_pcm16(sines, sent);
    const CodecTruth truth = through_codec(sent, read_audio(round_trip(codec, sines)));

    const json ch = measured(round_trip(codec, ladder_in(dir)));
    ASSERT_TRUE(ch.value("found", false)) << ch.dump();
    EXPECT_NEAR(ch["start_samples"].get<double>(), truth.delay_samples, start_tolerance_samples);
    EXPECT_EQ(ch["polarity"], "normal");
    EXPECT_NEAR(ch["clock_ppm"].get<double>(), 0.0, clock_tolerance_ppm);
    EXPECT_EQ(ch["dropouts"], json::array()) << ch["dropouts"].dump();
    int in_band = 0;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const double truth_db = truth.gain_db[static_cast<std::size_t>(t - 1)];
        if (truth_db < pass_band_db) {
            continue;
        }
        SCOPED_TRACE("tone " + std::to_string(t));
        ++in_band;
        const json& tone = ch["tones"][t - 1];
        ASSERT_EQ(tone["missing"], false);
        EXPECT_NEAR(tone["gain_db"].get<double>(), truth_db, gain_tolerance_db);
    }
    // Each of these codecs passes at least the lower three quarters.
    EXPECT_GE(in_band, 3 * tone_count / 4);
}

// The reader decodes MP3, Opus and Vorbis itself and trims their priming;
// sox decoding MP3 leaves the priming in, so there the codec's delay is
// thousands of samples.
namespace {
const Step lame_160{"lame", {"--quiet", "-b", "160", "IN", "OUT"}, ".mp3"};
}  // namespace
INSTANTIATE_TEST_SUITE_P(
    HighBitrate, RoundTrip,
    testing::Values(
        Codec{"Mp3", "lame", {lame_160}},
        Codec{"Mp3At320", "lame", {{"lame", {"--quiet", "-b", "320", "IN", "OUT"}, ".mp3"}}},
        Codec{"Mp3DecodedBySox",
              "lame, sox and libsox-fmt-mp3",
              {lame_160, {"sox", {"-V1", "IN", "OUT"}, ".wav", "mp3"}}},
        Codec{"Opus",
              "opus-tools",
              {{"opusenc", {"--quiet", "--bitrate", "128", "IN", "OUT"}, ".opus"}}},
        Codec{"OpusAt256",
              "opus-tools",
              {{"opusenc", {"--quiet", "--bitrate", "256", "IN", "OUT"}, ".opus"}}},
        Codec{
            "Vorbis", "vorbis-tools", {{"oggenc", {"-Q", "-q", "8", "-o", "OUT", "IN"}, ".ogg"}}}),
    [](const testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

constexpr double resampler_tolerance_db = 0.02;
INSTANTIATE_TEST_SUITE_P(Resampler, RoundTrip,
                         testing::Values(Codec{"SoxTo44k1",
                                               "sox",
                                               {{"sox", {"IN", "-r", "44100", "OUT"}, ".wav"}},
                                               resampler_tolerance_db},
                                         Codec{"SoxTo48k",
                                               "sox",
                                               {{"sox", {"IN", "-r", "48000", "OUT"}, ".wav"}},
                                               resampler_tolerance_db},
                                         Codec{"SoxTo96k",
                                               "sox",
                                               {{"sox", {"IN", "-r", "96000", "OUT"}, ".wav"}},
                                               resampler_tolerance_db}),
                         [](const testing::TestParamInfo<Codec>& info) {
                             return std::string(info.param.name);
                         });

// Opus at 6 kbit/s scatters the tones' phases and smears each onset a
// frame early into the silence before it: the start is in the period where
// the tones begin (the reader trims the priming, leaving well under a
// millisecond), not at the smear a period (4 ms) early.
TEST(Codec, LowBitrateOpusStartsWhereTheTonesDo)
{
    const Codec opus{
        "Opus", "opus-tools", {{"opusenc", {"--quiet", "--bitrate", "6", "IN", "OUT"}, ".opus"}}};
    if (const auto program = not_installed(opus)) {
        GTEST_SKIP() << *program << " is not installed (Debian package " << opus.packages << ")";
    }
    constexpr double start_tolerance_s = 0.001;
    const ScratchDir dir;
    const json ch = measured(round_trip(opus, ladder_in(dir)));
    ASSERT_TRUE(ch.value("found", false)) << ch.dump();
    EXPECT_NEAR(ch["start_s"].get<double>(), 0.0, start_tolerance_s);
}

// A low-bitrate MP3 shows its roll-off: the top tone far down or gone.
TEST(Codec, LowBitrateMp3RollsOffTheTop)
{
    const Codec mp3{"Mp3", "lame", {{"lame", {"--quiet", "-b", "32", "IN", "OUT"}, ".mp3"}}};
    if (const auto program = not_installed(mp3)) {
        GTEST_SKIP() << *program << " is not installed (Debian package " << mp3.packages << ")";
    }
    constexpr double rolled_off_db = -6.0;
    const ScratchDir dir;
    const json ch = measured(round_trip(mp3, ladder_in(dir)));
    ASSERT_TRUE(ch.value("found", false)) << ch.dump();
    const json& top = ch["tones"][tone_count - 1];
    if (top["missing"] == false) {
        EXPECT_LT(top["gain_db"].get<double>(), rolled_off_db);
    }
    EXPECT_EQ(ch["tones"][0]["missing"], false);
}

namespace {

// Each tone's relative frequency as the decoded file holds it, by the
// tests' own least-squares fit: the phase at the nominal frequency over the
// two halves of the tone's measuring window (placed at the command's start,
// clear of the tone's edges), advanced by f * r * (the halves' distance);
// weighed, as the clock weighs it, by f^2 times the whole window's SNR.  A
// tone 10 dB or more above what its fit leaves counts.
struct ToneFrequency {
    double relative_ppm = 0;
    double weight = 0;
};

std::vector<ToneFrequency> tone_frequencies(const Decoded& d, double start_samples)
{
    constexpr double guard_s = 0.020;
    constexpr double window_s = 0.160;
    constexpr double min_snr_db = 10;
    std::vector<ToneFrequency> tones;
    const auto count = static_cast<std::int64_t>(std::llround(window_s * d.rate_hz));
    const std::int64_t half = count / 2;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        if (frequency(t) >= d.rate_hz / 2 * 0.95) {
            continue;
        }
        const auto first = static_cast<std::int64_t>(std::llround(
            start_samples +
            (tone_start(t) / static_cast<double>(sample_rate_hz) + guard_s) * d.rate_hz));
        const SineFit whole = fit_sine(d.samples, d.rate_hz, frequency(t), 0, first, count);
        const double snr_db =
            whole.level_dbfs - 20 * std::log10(std::sqrt(2.0) * whole.residual_rms);
        if (snr_db < min_snr_db) {
            continue;
        }
        const SineFit early = fit_sine(d.samples, d.rate_hz, frequency(t), 0, first, half);
        const SineFit late = fit_sine(d.samples, d.rate_hz, frequency(t), 0, first + half, half);
        const double turn_deg = std::remainder(late.phase_deg - early.phase_deg, 360.0);
        const double distance_s = static_cast<double>(half) / d.rate_hz;
        tones.push_back({turn_deg / 360 / (frequency(t) * distance_s) * 1e6,
                         frequency(t) * frequency(t) * std::pow(10.0, snr_db / 10)});
    }
    return tones;
}

// Their weighted mean, and its standard uncertainty from their scatter.
std::pair<double, double> mean_and_uncertainty(const std::vector<ToneFrequency>& tones)
{
    double weights = 0;
    double sum = 0;
    for (const ToneFrequency& t : tones) {
        weights += t.weight;
        sum += t.weight * t.relative_ppm;
    }
    const double mean = sum / weights;
    double scatter = 0;
    for (const ToneFrequency& t : tones) {
        scatter += t.weight * (t.relative_ppm - mean) * (t.relative_ppm - mean);
    }
    return {mean, std::sqrt(scatter / (static_cast<double>(tones.size() - 1) * weights))};
}

}  // namespace

// A speech codec at a low rate leaves each tone's frequency off in its own
// direction, by tens of ppm: the tones' scatter, read by the tests' own
// fit, puts the clock no nearer than a ppm and more.  The command then
// gives no clock (it read -14.81 ppm for GSM 06.10 and -3.76 ppm for
// G.723.1 where the clock is exact, and --max-clock 10 failed GSM on it),
// says the tones disagree, by a spread of its own beyond a ppm, and a
// limit on the clock fails on it.  (The two fits differ tone by tone by tens
// of ppm on GSM, whose tones are no steady sines within a window: each
// reads the scatter, not the same figures.)  ffmpeg
// encodes both, the same bits every run (sox dithers at random on the way
// to GSM).
TEST(Codec, ASpeechCodecsTonesDoNotResolveTheClock)
{
    struct SpeechCodec {
        const char* encoder;  // as ffmpeg -encoders lists it
        std::vector<std::string> options;
        const char* extension;
    };
    const SpeechCodec codecs[] = {
        {"libgsm", {"-c:a", "libgsm", "-f", "gsm"}, ".gsm"},
        {"g723_1", {"-c:a", "g723_1", "-b:a", "6300"}, ".wav"},
    };
    if (!on_path("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    }
    testing_support::Launch listing;
    listing.program = on_path("ffmpeg")->string();
    listing.args = {"-hide_banner", "-encoders"};
    const std::string encoders = run(listing).out;
    constexpr double resolved_within_ppm = 1;
    for (const SpeechCodec& speech : codecs) {
        SCOPED_TRACE(speech.encoder);
        if (encoders.find(std::string(" ") + speech.encoder + " ") == std::string::npos) {
            ADD_FAILURE() << "ffmpeg has no " << speech.encoder << " encoder";
            continue;
        }
        std::vector<std::string> encode = {"-loglevel", "error", "-y",  "-i", "IN",
                                           "-ar",       "8000",  "-ac", "1"};
        encode.insert(encode.end(), speech.options.begin(), speech.options.end());
        encode.emplace_back("OUT");
        const Codec codec{speech.encoder,
                          "ffmpeg",
                          {{"ffmpeg", encode, speech.extension},
                           {"ffmpeg",
                            {"-loglevel", "error", "-y", "-i", "IN", "-c:a", "pcm_s16le", "OUT"},
                            ".wav"}}};
        const ScratchDir dir;
        const fs::path decoded = round_trip(codec, ladder_in(dir));
        testing_support::Launch launch;
        launch.program = TONELADDER_MEASURE_EXE;
        launch.args = {"--json", "--max-clock", "10", decoded.string()};
        const testing_support::Result r = run(launch);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("max-clock 10 ppm: measured nothing"), std::string::npos) << r.err;
        const json ch = json::parse(r.out)["channels"][0];
        ASSERT_TRUE(ch.value("found", false)) << ch.dump();

        const std::vector<ToneFrequency> tones =
            tone_frequencies(read_audio(decoded), ch["start_samples"].get<double>());
        ASSERT_GE(tones.size(), 2U);
        const auto [mean_ppm, uncertainty_ppm] = mean_and_uncertainty(tones);
        EXPECT_GT(uncertainty_ppm, resolved_within_ppm) << "mean " << mean_ppm << " ppm";
        EXPECT_TRUE(ch["clock_ppm"].is_null()) << ch["clock_ppm"];
        ASSERT_TRUE(ch["clock_uncertainty_ppm"].is_number());
        EXPECT_GT(ch["clock_uncertainty_ppm"].get<double>(), resolved_within_ppm);
    }
}

// Opus at 12 kbit/s in its low-delay mode codes the lower tones and fills
// the band above with noise at their level: fewer than 60 % of the tones
// standing out hold their frequency, and it read "tones do not follow the
// schedule".  It is measured on what it holds: two groups of tones and
// more measured, each within 0.25 dB of the tests' own least-squares fit
// of the decoded file at that tone's frequency over its measuring window
// (the decoder trims the codec's delay).
TEST(Codec, ALowRateOpusIsMeasuredOnTheTonesItHolds)
{
    if (!on_path("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
    }
    testing_support::Launch listing;
    listing.program = on_path("ffmpeg")->string();
    listing.args = {"-hide_banner", "-encoders"};
    if (run(listing).out.find(" libopus ") == std::string::npos) {
        GTEST_SKIP() << "ffmpeg has no libopus encoder";
    }
    const Codec opus{
        "Opus12k",
        "ffmpeg",
        {{"ffmpeg",
          {"-loglevel", "error", "-y", "-i", "IN", "-c:a", "libopus", "-b:a", "12k", "-application",
           "lowdelay", "OUT"},
          ".opus"},
         {"ffmpeg", {"-loglevel", "error", "-y", "-i", "IN", "-c:a", "pcm_s16le", "OUT"}, ".wav"}}};
    constexpr double guard_s = 0.020;
    constexpr double window_s = 0.160;
    constexpr double gain_tolerance_db = 0.25;
    const double reference_db = 20 * std::log10(ladder_peak_codes / full_scale_codes);
    const ScratchDir dir;
    const fs::path decoded = round_trip(opus, ladder_in(dir));
    const json ch = measured(decoded);
    ASSERT_TRUE(ch.value("found", false)) << ch.dump();
    const Decoded d = read_audio(decoded);
    int measured_tones = 0;
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        const json& tone = ch["tones"][t - 1];
        if (tone["state"] != "measured") {
            continue;
        }
        SCOPED_TRACE("tone " + std::to_string(t));
        ++measured_tones;
        const auto first = static_cast<std::int64_t>(std::llround(
            (tone_start(t) / static_cast<double>(sample_rate_hz) + guard_s) * d.rate_hz));
        const auto count = static_cast<std::int64_t>(std::llround(window_s * d.rate_hz));
        const double truth_db =
            fit_sine(d.samples, d.rate_hz, frequency(t), 0, first, count).level_dbfs - reference_db;
        EXPECT_NEAR(tone["gain_db"].get<double>(), truth_db, gain_tolerance_db);
    }
    EXPECT_GE(measured_tones, 2 * tones_per_group);
}

namespace {

// The ladder as `d` holds it at its rate: the generator's file, resampled
// by the tests' own linear-phase resampler where the decoder wrote 48 kHz.
Samples ladder_at(const ScratchDir& dir, double rate_hz)
{
    const Decoded ladder = read_audio(ladder_in(dir));
    return rate_hz == sample_rate_hz ? ladder.samples
                                     : resample(ladder.samples, sample_rate_hz, {rate_hz, 0, 0});
}

// The decoded file's correlation with the ladder, unshifted (the decoders
// trim the codec's delay), over the measuring windows of the first
// `tones`, normalised: near +1 where the codec passes the polarity
// unchanged, near -1 where it inverts it.
double correlation_with_ladder(const Decoded& d, const Samples& ladder, std::int16_t tones)
{
    constexpr double guard_s = 0.020;
    constexpr double window_s = 0.160;
    double cross = 0;
    double own = 0;
    double theirs = 0;
    for (std::int16_t t = 1; t <= tones; ++t) {
        const auto first = static_cast<std::size_t>(std::llround(
            (tone_start(t) / static_cast<double>(sample_rate_hz) + guard_s) * d.rate_hz));
        const auto count = static_cast<std::size_t>(std::llround(window_s * d.rate_hz));
        for (std::size_t i = first; i < first + count && i < d.samples.size(); ++i) {
            cross += d.samples[i] * ladder[i];
            own += d.samples[i] * d.samples[i];
            theirs += ladder[i] * ladder[i];
        }
    }
    return cross / std::sqrt(own * theirs);
}

// Where the decoded tones begin, in seconds from where the ladder puts
// them: over the tones after the first three silences, the median of the
// first 0.5 ms from 8 ms before each tone whose energy reaches a quarter of
// the tone's steady energy.
double decoded_onset_s(const Decoded& d)
{
    constexpr double bin_s = 0.0005;
    constexpr double search_s = 0.008;
    constexpr double reached = 0.25;
    const auto energy = [&](double from_s, double to_s) {
        const auto a = static_cast<std::size_t>(std::llround(from_s * d.rate_hz));
        const auto b = static_cast<std::size_t>(std::llround(to_s * d.rate_hz));
        double sum = 0;
        for (std::size_t i = a; i < b; ++i) {
            sum += d.samples[i] * d.samples[i];
        }
        return sum / static_cast<double>(b - a);
    };
    std::vector<double> onsets_s;
    constexpr auto bins = static_cast<int>(2 * search_s / bin_s);
    for (const std::int16_t t : {std::int16_t{5}, std::int16_t{9}, std::int16_t{13}}) {
        const double nominal_s = tone_start(t) / static_cast<double>(sample_rate_hz);
        const double steady = energy(nominal_s + 0.05, nominal_s + 0.15);
        for (int i = 0; i < bins; ++i) {
            const double at_s = nominal_s - search_s + i * bin_s;
            if (energy(at_s, at_s + bin_s) >= reached * steady) {
                onsets_s.push_back(at_s - nominal_s);
                break;
            }
        }
    }
    if (onsets_s.empty()) {
        ADD_FAILURE() << "no onset in the decoded file";
        return 0;
    }
    std::sort(onsets_s.begin(), onsets_s.end());
    return onsets_s[onsets_s.size() / 2];
}

struct LowRateCase {
    const char* name;
    Codec codec;
    // The tones whose windows the truth's correlation spans: those the
    // codec carries.
    std::int16_t carried_tones;
};

void PrintTo(const LowRateCase& c, std::ostream* os) { *os << c.name; }

class LowRate : public testing::TestWithParam<LowRateCase> {};

const Step ffmpeg_to_wav{
    "ffmpeg", {"-loglevel", "error", "-y", "-i", "IN", "-c:a", "pcm_s16le", "OUT"}, ".wav"};

}  // namespace

// A low-rate codec's report never gives a wrong polarity or a start a
// period off: against the tests' own correlation of the decoded file with
// the ladder (every case here passes the polarity unchanged), the polarity
// is that or not resolved, and the start is within 1 ms of where the
// decoded tones' energy rises.  Opus at 6 kbit/s read "inverted" (its
// phases agree about as well either way), Opus at 12 kbit/s in low-delay
// mode a start 4 ms early, where its frames' smear begins.
TEST_P(LowRate, ThePolarityIsRightOrNotResolvedAndTheStartIsTheTones)
{
    const LowRateCase& c = GetParam();
    if (const auto program = not_installed(c.codec)) {
        GTEST_SKIP() << *program << " is not installed (Debian packages " << c.codec.packages
                     << ")";
    }
    if (c.codec.steps.front().program == std::string("ffmpeg")) {
        testing_support::Launch listing;
        listing.program = on_path("ffmpeg")->string();
        listing.args = {"-hide_banner", "-encoders"};
        if (run(listing).out.find(" libopus ") == std::string::npos) {
            GTEST_SKIP() << "ffmpeg has no libopus encoder";
        }
    }
    constexpr double polarity_truth_margin = 0.3;
    constexpr double start_tolerance_s = 0.001;
    const ScratchDir dir;
    const fs::path decoded = round_trip(c.codec, ladder_in(dir));
    const Decoded d = read_audio(decoded);
    const double correlation =
        correlation_with_ladder(d, ladder_at(dir, d.rate_hz), c.carried_tones);
    ASSERT_GT(std::fabs(correlation), polarity_truth_margin) << "the truth itself is unclear";
    const std::string truth = correlation > 0 ? "normal" : "inverted";
    const double onset_s = decoded_onset_s(d);
    ASSERT_NEAR(onset_s, 0.0, start_tolerance_s) << "the decoder left the codec's delay in";

    const json ch = measured(decoded);
    ASSERT_TRUE(ch.value("found", false)) << ch.dump();
    if (!ch["polarity"].is_null()) {
        EXPECT_EQ(ch["polarity"], truth);
    }
    EXPECT_NEAR(ch["start_s"].get<double>(), onset_s, start_tolerance_s);
}

INSTANTIATE_TEST_SUITE_P(
    Opus, LowRate,
    testing::Values(LowRateCase{"OpusAt6k",
                                {"OpusAt6k",
                                 "opus-tools",
                                 {{"opusenc", {"--quiet", "--bitrate", "6", "IN", "OUT"}, ".opus"},
                                  {"opusdec", {"--quiet", "IN", "OUT"}, ".wav"}}},
                                4},
                    LowRateCase{
                        "OpusAt6kDecodedAt48k",
                        {"OpusAt6kDecodedAt48k",
                         "opus-tools",
                         {{"opusenc", {"--quiet", "--bitrate", "6", "IN", "OUT"}, ".opus"},
                          {"opusdec", {"--quiet", "--rate", "48000", "IN", "OUT"}, ".wav"}}},
                        4},
                    LowRateCase{"OpusAt12kLowDelay",
                                {"OpusAt12kLowDelay",
                                 "ffmpeg",
                                 {{"ffmpeg",
                                   {"-loglevel", "error", "-y", "-i", "IN", "-c:a", "libopus",
                                    "-b:a", "12k", "-application", "lowdelay", "OUT"},
                                   ".opus"},
                                  ffmpeg_to_wav}},
                                8},
                    LowRateCase{"OpusAt12kVoip",
                                {"OpusAt12kVoip",
                                 "ffmpeg",
                                 {{"ffmpeg",
                                   {"-loglevel", "error", "-y", "-i", "IN", "-c:a", "libopus",
                                    "-b:a", "12k", "-application", "voip", "OUT"},
                                   ".opus"},
                                  ffmpeg_to_wav}},
                                8},
                    LowRateCase{"OpusAt16k",
                                {"OpusAt16k",
                                 "opus-tools",
                                 {{"opusenc", {"--quiet", "--bitrate", "16", "IN", "OUT"}, ".opus"},
                                  {"opusdec", {"--quiet", "IN", "OUT"}, ".wav"}}},
                                8}),
    [](const testing::TestParamInfo<LowRateCase>& info) { return std::string(info.param.name); });
