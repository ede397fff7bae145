// --play-record as a user runs it, against a real sound server: a private
// PulseAudio daemon whose null sink carries what is played back to its
// monitor, which is recorded.  Where no daemon can be started, the tests
// that need one say why they were skipped.  Xruns, stalls, failures and
// Ctrl-C come from the tests' fake back end instead, at once and without
// racing a server.
#include <poll.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using testing_support::Launch;
using testing_support::Result;
using testing_support::ScratchDir;
using testing_support::Stream;

constexpr int status_device = 5;
constexpr int status_interrupted = 130;
constexpr double lead_s = 1.0;                // the command's default
constexpr double run_s = 2 * lead_s + 10.0;   // lead, ladder, lead
constexpr std::int32_t sink_rate_hz = 48000;  // the daemon's null sink
// Under LeakSanitizer: what libpulse keeps is not the command's to free.
const std::string lsan_options =
    "LSAN_OPTIONS=print_suppressions=0:suppressions=" LSAN_SUPPRESSIONS;
// Why the device tests skip in a build without RtAudio.
constexpr const char* built_without_devices =
    "built without audio devices: they need librtaudio-dev";
constexpr const char* no_server_message =
    "no sound server answers (PulseAudio, or PipeWire's pulse server)";

Launch measure(std::vector<std::string> args, std::vector<std::string> env = {})
{
    Launch launch;
    launch.program = TONELADDER_MEASURE_EXE;
    launch.args = std::move(args);
    launch.env = std::move(env);
    return launch;
}

struct WavInfo {
    bool opened = false;
    SF_INFO info{};
};

// libsndfile, reading the saved take back as any program would.
WavInfo read_wav(const std::filesystem::path& path)
{
    WavInfo wav;
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &wav.info);
    wav.opened = file != nullptr;
    if (file != nullptr) {
        sf_close(file);
    }
    return wav;
}

// The bytes a 32-bit float WAV header of `frames` mono frames at `rate_hz`
// must hold for every common reader: fmt as WAVEFORMATEX (18 bytes, cbSize
// 0), a fact chunk with the frame count, then data.
std::string float_wav_header(std::uint32_t rate_hz, std::uint32_t frames)
{
    auto le = [](std::uint32_t v, int width) {
        std::string b;
        for (int i = 0; i < width; ++i) {
            b += static_cast<char>((v >> (8 * i)) & 0xFFU);
        }
        return b;
    };
    const std::uint32_t data_bytes = 4 * frames;
    return "RIFF" + le(50 + data_bytes, 4) + "WAVE" + "fmt " + le(18, 4) + le(3, 2) + le(1, 2) +
           le(rate_hz, 4) + le(4 * rate_hz, 4) + le(4, 2) + le(32, 2) + le(0, 2) + "fact" +
           le(4, 4) + le(frames, 4) + "data" + le(data_bytes, 4);
}

// The command started with standard error on a terminal, left running.
testing_support::Child start_on_terminal(Launch launch)
{
    launch.out = Stream::file;
    launch.out_file = "/dev/null";
    launch.err = Stream::terminal;
    return testing_support::start(launch);
}

// The progress line once the lead is recorded and the ladder playing.
const std::regex
    past_the_lead(R"(\rplay-record: +([2-9]|1[0-9])\.[0-9] / 12\.0 s, input +-?[0-9.]+ dBFS)");

// Longer than any run takes to show what a test waits for.
constexpr std::chrono::seconds longest_wait{30};

// Reads what the terminal shows until `wanted` matches it, the command has
// gone, or `longest_wait` has passed.  Returns everything read.
std::string read_until(int terminal, const std::regex& wanted)
{
    const auto deadline = std::chrono::steady_clock::now() + longest_wait;
    std::string shown;
    std::array<char, 256> chunk{};
    while (!std::regex_search(shown, wanted)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{terminal, POLLIN, 0};
        const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            break;
        }
        ssize_t n = read(terminal, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        shown.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return shown;
}

}  // namespace

// One private daemon for the whole suite, started and stopped by the
// project's own script, by its pid file.
class PlayRecord : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!TONELADDER_HAVE_DEVICES) {
            skip_reason_ = new std::string(built_without_devices);
            return;
        }
        daemon_dir_ = new ScratchDir;
        Result started = start_daemon(daemon_dir_->path() / "pulse");
        if (started.status != 0) {
            skip_reason_ = new std::string(
                "no PulseAudio daemon could be started (Debian package pulseaudio): " +
                started.err);
            return;
        }
        server_env_ = new std::string(started.out.substr(0, started.out.find('\n')));
    }

    static void TearDownTestSuite()
    {
        if (daemon_dir_ != nullptr) {
            stop_daemon(daemon_dir_->path() / "pulse");
        }
        delete daemon_dir_;
        delete server_env_;
        delete skip_reason_;
        daemon_dir_ = nullptr;
        server_env_ = nullptr;
        skip_reason_ = nullptr;
    }

    // The project's script; its standard output is the PULSE_SERVER=...
    // line for clients.
    static Result start_daemon(const std::filesystem::path& dir)
    {
        Launch start;
        start.program = PULSE_NULL_SINK;
        start.args = {"start", dir.string()};
        return testing_support::run(start);
    }

    static void stop_daemon(const std::filesystem::path& dir)
    {
        Launch stop;
        stop.program = PULSE_NULL_SINK;
        stop.args = {"stop", dir.string()};
        testing_support::run(stop);
    }

    // A test's own daemon, stopped however the test ends (stopping twice
    // is harmless: the pid file is gone).
    struct OwnDaemon {
        std::filesystem::path dir;
        OwnDaemon(const OwnDaemon&) = delete;
        OwnDaemon& operator=(const OwnDaemon&) = delete;
        ~OwnDaemon() { stop_daemon(dir); }
    };

    void SetUp() override
    {
        if (skip_reason_ != nullptr) {
            GTEST_SKIP() << *skip_reason_;
        }
    }

    static std::vector<std::string> env() { return {*server_env_, lsan_options}; }

    ScratchDir scratch_;

private:
    inline static ScratchDir* daemon_dir_ = nullptr;
    inline static std::string* server_env_ = nullptr;  // PULSE_SERVER=unix:...
    inline static std::string* skip_reason_ = nullptr;
};

// The ladder through the server's null sink: the server resamples it from
// 22050 Hz to the sink's 48 kHz, and the recording is the sink's monitor
// at that rate.  Standard error is not a terminal, so it stays empty: no
// progress line.
TEST_F(PlayRecord, NullSinkCarriesTheLadderAsTheServerResamplesIt)
{
    const auto saved = scratch_ / "take.wav";
    Result r =
        testing_support::run(measure({"--play-record", "--json", "--save", saved.string()}, env()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    nlohmann::json report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["format"]["sample_rate"], sink_rate_hz);
    EXPECT_EQ(report["xruns"], 0);
    const nlohmann::json& channel = report["channels"].at(0);
    ASSERT_TRUE(channel["found"].get<bool>()) << channel.dump();
    // One server clock plays and records: only the fit's own error.
    constexpr double clock_tolerance_ppm = 5;
    EXPECT_NEAR(channel["clock_ppm"].get<double>(), 0, clock_tolerance_ppm);
    // Recording starts before playback; the server's buffering comes between.
    constexpr double start_tolerance_s = 0.050;
    EXPECT_NEAR(channel["start_s"].get<double>(), lead_s, start_tolerance_s);
    // A null sink passes the ladder whole; only the server's resampler
    // shapes it, and not in the lower half of the band.
    constexpr double flat_up_to_hz = 6000;
    constexpr double gain_tolerance_db = 0.1;
    for (const nlohmann::json& tone : channel["tones"]) {
        if (tone["nominal_hz"].get<double>() <= flat_up_to_hz) {
            ASSERT_FALSE(tone["missing"].get<bool>()) << tone.dump();
            EXPECT_NEAR(tone["gain_db"].get<double>(), 0, gain_tolerance_db) << tone.dump();
        }
    }

    WavInfo wav = read_wav(saved);
    ASSERT_TRUE(wav.opened);
    EXPECT_EQ(wav.info.samplerate, sink_rate_hz);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.frames, static_cast<sf_count_t>(run_s * sink_rate_hz));
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

    // The header as the bytes every reader takes without a warning, and sox
    // as one such reader.
    const auto frames = static_cast<std::uint32_t>(run_s * sink_rate_hz);
    const std::string header = float_wav_header(sink_rate_hz, frames);
    const std::string bytes = testing_support::read_file(saved);
    EXPECT_EQ(bytes.size(), header.size() + 4 * std::size_t{frames});
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    if (std::system("command -v soxi >/dev/null 2>&1") == 0) {
        Launch soxi;
        soxi.program = "/bin/sh";
        soxi.args = {"-c", "soxi \"$1\" >/dev/null", "sh", saved.string()};
        const Result read = testing_support::run(soxi);
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(read.err, "");
    }
}

TEST_F(PlayRecord, ListsTheServersDevicesByTheNamesTheOptionsTake)
{
    Result r = testing_support::run(measure({"--list-devices"}, env()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pulse:ladder\t0 in, 2 out, 48000 Hz, default output\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("pulse:Monitor of ladder\t2 in, 0 out, 48000 Hz, default input\n"),
              std::string::npos)
        << r.out;
}

// Each name below is looked up in the server's devices and not found.
TEST_F(PlayRecord, ADeviceThatDoesNotExistIsNamedInOneLine)
{
    struct Case {
        std::string option;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"--output-device", "nosuch"},
        {"--input-device", "pulse:nosuch"},
        {"--output-device", "Monitor of ladder"},  // exists, but records only
    };
    for (const Case& c : cases) {
        const auto saved = scratch_ / "never.wav";
        Result r = testing_support::run(
            measure({"--play-record", c.option, c.name, "--save", saved.string()}, env()));
        EXPECT_EQ(r.status, status_device) << c.name;
        const std::string reason = c.name == "Monitor of ladder"
                                       ? "not an output device"
                                       : "no such device (--list-devices shows them)";
        EXPECT_EQ(r.err, "toneladder-measure: play-record: " + c.name + ": " + reason + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(saved)) << c.name;
    }
}

// The sound server stopped under a running recording: the take has a hole,
// so it is not measured.
TEST_F(PlayRecord, ServerGoingAwayMidRunFailsTheRun)
{
    const auto own = scratch_ / "own-daemon";
    Result started = start_daemon(own);
    ASSERT_EQ(started.status, 0) << started.err;
    const OwnDaemon stopped_however_this_ends{own};
    const std::string server = started.out.substr(0, started.out.find('\n'));
    testing_support::Child run =
        start_on_terminal(measure({"--play-record"}, {server, lsan_options}));
    std::string shown = read_until(run.err, past_the_lead);
    stop_daemon(own);
    shown += read_until(run.err, std::regex("Connection terminated\r?\n"));
    const Result ended = testing_support::finish(run);
    shown = testing_support::without_sanitizer_warnings(shown + ended.err);

    ASSERT_EQ(ended.signal, 0) << shown;
    EXPECT_EQ(ended.status, status_device) << shown;
    EXPECT_TRUE(std::regex_search(
        shown,
        std::regex("\ntoneladder-measure: play-record: default (output|input): audio (write|read) "
                   "error, Connection terminated\r?\n$")))
        << shown;
}

// No daemon at the address the client is given: nothing to play on.
TEST(PlayRecordWithoutServer, SaysSoInOneLine)
{
    ScratchDir scratch;
    const std::string server = "PULSE_SERVER=unix:" + (scratch / "no-server").string();
    const std::string reason =
        TONELADDER_HAVE_DEVICES ? std::string("play-record: default output: ") + no_server_message
                                : "play-record: built without audio devices (install "
                                  "librtaudio-dev and rebuild)";
    Result r = testing_support::run(measure(
        {"--play-record", "--save", (scratch / "never.wav").string()}, {server, lsan_options}));
    EXPECT_EQ(r.status, status_device);
    EXPECT_EQ(r.err, "toneladder-measure: " + reason + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(scratch.names(), std::vector<std::string>{});
}

// A --save path that cannot be written fails before anything is played,
// and leaves its folder as it was: a missing folder, or one that takes no
// new file (where the take would be written before it replaces the old).
TEST(PlayRecordSave, AnUnwritablePathFailsAtOnce)
{
    if (!TONELADDER_HAVE_DEVICES) {
        GTEST_SKIP() << built_without_devices;
    }
    ScratchDir scratch;
    const auto folder = scratch / "read-only";
    std::filesystem::create_directory(folder);
    testing_support::write_file(folder / "take.wav", "an older take");
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    // Root writes through permission bits: it runs as nobody, from a copy
    // of the command and its device module that nobody may run.
    ScratchDir bin;
    Launch launch =
        measure({}, {"PULSE_SERVER=unix:" + (scratch / "no-server").string(), lsan_options});
    if (geteuid() == 0) {
        const std::filesystem::path module = TONELADDER_DEVICES_MODULE;
        std::filesystem::copy_file(launch.program, bin / "toneladder-measure");
        std::filesystem::copy_file(module, bin / module.filename());
        launch.program = (bin / "toneladder-measure").string();
        launch.uid = 65534;
    }
    struct Case {
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {(scratch / "no-such-dir" / "take.wav").string(), "No such file or directory"},
        {(folder / "take.wav").string(), "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        launch.args = {"--play-record", "--save", c.path};
        Result r = testing_support::run(launch);
        EXPECT_EQ(r.status, status_device);
        EXPECT_EQ(r.err, "toneladder-measure: save: " + c.path + ": " + c.reason + "\n");
        EXPECT_EQ(scratch.names(), std::vector<std::string>{"read-only"});
        EXPECT_EQ(testing_support::read_file(folder / "take.wav"), "an older take");
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
}

// A copy of the command without its modules beside it (nor installed where
// it looks) runs as a build without those libraries, line for line.
TEST(Modules, MissingOnesSayWhatABuildWithoutTheirLibrarySays)
{
    ScratchDir scratch;
    const std::filesystem::path alone = scratch / "bin" / "toneladder-measure";
    std::filesystem::create_directories(alone.parent_path());
    std::filesystem::copy_file(TONELADDER_MEASURE_EXE, alone);
    const std::string devices = "built without audio devices (install librtaudio-dev and rebuild)";
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
        {{"--list-devices"}, status_device, "list-devices: " + devices + "\n"},
        {{"--play-record"}, status_device, "play-record: " + devices + "\n"},
        {{"--plot", "p.png", "a.wav"},
         1,
         "--plot: built without pictures: install libcairo2-dev and rebuild\n"
         "Usage: toneladder-measure [OPTIONS] FILE...\n"},
    };
    for (const auto& [args, status, err] : cases) {
        Launch launch = measure(args, {lsan_options});
        launch.program = alone.string();
        launch.cwd = scratch.path();
        Result r = testing_support::run(launch);
        EXPECT_EQ(r.status, status) << args[0];
        EXPECT_EQ(r.err, "toneladder-measure: " + err) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
    }
    EXPECT_EQ(scratch.names(), std::vector<std::string>{"bin"});
}

// The device options belong to --play-record, which stands in for FILE.
TEST(PlayRecordUsage, MisplacedOptionsAreUsageErrors)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--save", "x.wav"}, "--save requires --play-record"},
        {{"--output-device", "pulse:ladder", "a.wav"}, "--output-device requires --play-record"},
        {{"--play-record", "a.wav"}, "FILE excludes --play-record"},
        {{"--play-record", "--list-devices"}, "--play-record excludes --list-devices"},
        {{"--play-record", "--channels", "0"},
         "--channels: '0' is not a whole number from 1 to 1024"},
    };
    for (const auto& [args, what] : cases) {
        Result r = testing_support::run(measure(args));
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, "toneladder-measure: " + what +
                             "\nUsage: toneladder-measure [OPTIONS] FILE...\n");
        EXPECT_EQ(r.out, "");
    }
}

namespace {

// The command copied into a folder of its own with the tests' fake back end
// beside it as its device module (fake_devices.cpp): xruns, stalls and
// failures on demand, with no sound server and no waiting in real time.
class FakeDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::copy_file(TONELADDER_MEASURE_EXE, command_);
        std::filesystem::copy_file(FAKE_DEVICE_MODULE, scratch_ / "toneladder-devices.so");
    }

    // The command with the fake doing `mode` (see fake_devices.cpp).
    Launch fake(std::vector<std::string> args, const std::string& mode) const
    {
        Launch launch = measure(std::move(args), {"TONELADDER_FAKE_DEVICE=" + mode, lsan_options});
        launch.program = command_.string();
        return launch;
    }

    ScratchDir scratch_;
    std::filesystem::path command_ = scratch_ / "toneladder-measure";
};

const std::string xruns_line = "toneladder-measure: play-record: default input: 3 overruns or "
                               "underruns: the recording is not to be trusted\n";

}  // namespace

// Xruns fail the run unless --allow-xruns; the recording is measured and
// reported either way, and the line is said either way.
TEST_F(FakeDevice, XrunsFailTheRunUnlessAllowed)
{
    struct Case {
        std::string mode;
        std::vector<std::string> extra;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"", {}, 0, ""},
        {"xruns", {}, status_device, xruns_line},
        {"xruns", {"--allow-xruns"}, 0, xruns_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode + (c.extra.empty() ? "" : " " + c.extra[0]));
        std::vector<std::string> args = {"--play-record", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = testing_support::run(fake(args, c.mode));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        const nlohmann::json report = nlohmann::json::parse(r.out);
        EXPECT_EQ(report["xruns"], c.mode == "xruns" ? 3 : 0);
        EXPECT_EQ(report["channels"][0]["found"], true) << r.out;
    }
}

// A stall or a device failing mid-run leaves a take with a hole: one line
// naming the step and the device, status 5, no report, nothing saved.
TEST_F(FakeDevice, AStallOrAFailureMidRunFailsTheRun)
{
    struct Case {
        std::string mode;
        std::vector<std::string> args;
        std::string err;
    };
    const auto saved = scratch_ / "never.wav";
    const std::vector<Case> cases = {
        {"stall",
         {"--play-record", "--save", saved.string()},
         "play-record: default input: stopped delivering samples"},
        {"fail",
         {"--play-record", "--save", saved.string()},
         "play-record: default output: audio write error, Connection terminated"},
        {"fail", {"--list-devices"}, "list-devices: fake: the server went away"},
        // A name as typed, escaped so that the line stays one line.
        {"stall",
         {"--play-record", "--input-device", "in\nput\033[31m"},
         "play-record: in\\nput\\033[31m: stopped delivering samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const Result r = testing_support::run(fake(c.args, c.mode));
        EXPECT_EQ(r.status, status_device);
        EXPECT_EQ(r.err, "toneladder-measure: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(saved));
    }
}

// Ctrl-C once the progress line shows the run under way (the handler is in
// place by then): the command stops, keeps what it recorded as a valid WAV,
// and exits as a shell expects of SIGINT.
TEST_F(FakeDevice, InterruptedMidRunLeavesAValidWav)
{
    const auto saved = scratch_ / "partial.wav";
    testing_support::Child run =
        start_on_terminal(fake({"--play-record", "--save", saved.string()}, "wait-stop"));
    std::string shown = read_until(run.err, std::regex(R"(\rplay-record: +0\.0 / 12\.0 s)"));
    kill(run.pid, SIGINT);
    shown += read_until(run.err, std::regex("interrupted\r?\n"));
    const Result ended = testing_support::finish(run);
    shown += ended.err;

    ASSERT_EQ(ended.signal, 0) << shown;
    EXPECT_EQ(ended.status, status_interrupted) << shown;
    EXPECT_NE(shown.find("\ntoneladder-measure: play-record: interrupted\r\n"), std::string::npos)
        << shown;
    WavInfo wav = read_wav(saved);
    ASSERT_TRUE(wav.opened) << shown;
    EXPECT_EQ(wav.info.samplerate, 22050);
    EXPECT_EQ(wav.info.channels, 1);
}

// A recording cut short by the file-size limit (a full disk alike) is not
// kept half written: the take saved before stays byte for byte, with
// nothing beside it, and the run fails as --save failures do.
TEST_F(FakeDevice, ASaveThatCannotBeWrittenWholeLeavesTheOldFile)
{
    constexpr std::uint64_t limit_bytes = 65536;  // a small part of the take
    const auto saved = scratch_ / "take.wav";
    const std::string old_take = "an older take";
    testing_support::write_file(saved, old_take);
    Launch launch = fake({"--play-record", "--save", saved.string()}, "");
    launch.limits = {{RLIMIT_FSIZE, limit_bytes}};
    const Result r = testing_support::run(launch);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, status_device);
    EXPECT_EQ(r.err, "toneladder-measure: save: " + saved.string() + ": File too large\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing_support::read_file(saved), old_take);
    EXPECT_EQ(scratch_.names(), (std::vector<std::string>{"take.wav", "toneladder-devices.so",
                                                          "toneladder-measure"}));
}
