// What the measuring command holds in memory, as a user meets it: how much
// of an input it decodes at most, streams read whole before decoding, and
// memory that runs out for one file of many.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "measure/command.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* sanitizer_reason =
    "AddressSanitizer reserves more address space than any RLIMIT_AS allows";

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::string complaint(const std::string& line) { return "toneladder-measure: " + line + "\n"; }

// The address space the command may take, where a limit can be set at all.
void limit_address_space(Launch& launch, std::uint64_t bytes)
{
    if (!under_address_sanitizer) {
        launch.limits.push_back({RLIMIT_AS, bytes});
    }
}

bool installed(const std::string& command)
{
    return std::system(("command -v " + command + " >/dev/null 2>&1").c_str()) == 0;
}

void put_le(std::string& to, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        to += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A PCM WAV header whose data chunk claims `data_bytes` (at most what its
// 32 bits hold, as a stream that does not know its length writes).
std::string wav_header(int channels, int rate_hz, int bits, std::uint64_t data_bytes)
{
    constexpr std::uint64_t most = 0xFFFFFFFF;
    const int block = channels * bits / 8;
    std::string h = "RIFF";
    put_le(h, std::min(most, data_bytes + 36), 4);
    h += "WAVEfmt ";
    put_le(h, 16, 4);
    put_le(h, 1, 2);  // PCM
    put_le(h, static_cast<std::uint64_t>(channels), 2);
    put_le(h, static_cast<std::uint64_t>(rate_hz), 4);
    put_le(h, static_cast<std::uint64_t>(rate_hz) * static_cast<std::uint64_t>(block), 4);
    put_le(h, static_cast<std::uint64_t>(block), 2);
    put_le(h, static_cast<std::uint64_t>(bits), 2);
    h += "data";
    put_le(h, std::min(most, data_bytes), 4);
    return h;
}

// The generator's own file, the input every other one starts from.
void make_ladder(const ScratchDir& dir, const std::string& name = "ladder.wav")
{
    Result r = run(tool({name}, dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
}

}  // namespace

// A file says how long it is: one longer than the limit, an hour at its own
// rate unless --max-length says otherwise, is refused before a sample is
// decoded, and one exactly as long is measured.
TEST(MeasureMemory, AFileLongerThanTheLimitIsRefusedUpFront)
{
    ScratchDir dir;
    make_ladder(dir);
    // An hour at 1 Hz is 3600 frames.
    write_file(dir / "hour.wav", wav_header(1, 1, 16, 7200) + std::string(7200, '\0'));
    write_file(dir / "longer.wav", wav_header(1, 1, 16, 7202) + std::string(7202, '\0'));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--json", "hour.wav"},
         3,
         complaint("hour.wav: channel 1: no ladder found: no tone found")},
        {{"--json", "longer.wav"},
         4,
         complaint("longer.wav: longer than the 3600 s limit (--max-length raises it)")},
        {{"--json", "--max-length", "3601", "longer.wav"},
         3,
         complaint("longer.wav: channel 1: no ladder found: no tone found")},
        // The ladder is 220500 frames at 22050 Hz.
        {{"--json", "--max-length", "10", "ladder.wav"}, 0, ""},
        {{"--json", "--max-length", "9.99", "ladder.wav"},
         4,
         complaint("ladder.wav: longer than the 9.99 s limit (--max-length raises it)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args[1]);
        Result r = run(measure(c.args, dir.path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.empty(), c.status == 4) << r.out;
    }

    // 12 hours of 48 kHz, in a sparse file that costs no disk: refused
    // within an address space that could not hold a tenth of it decoded.
    const std::uint64_t data_bytes = 0xFFFFFFFF - 36 - 1;
    write_file(dir / "huge.wav", wav_header(1, 48000, 16, data_bytes));
    fs::resize_file(dir / "huge.wav", 44 + data_bytes);
    Launch huge = measure({"huge.wav"}, dir.path());
    limit_address_space(huge, 256 * mib);
    Result r = run(huge);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, complaint("huge.wav: longer than the 3600 s limit (--max-length raises it)"));
    EXPECT_EQ(r.out, "");
}

// A stream does not say how long it is: one that never ends (a header
// claiming the most it can, then zeros) is decoded up to the limit and no
// further, then refused in one line, within memory the limit bounds.  A
// stream is held whole before it is decoded, at most 384000 bytes a second
// of the limit and 1 MiB more: one whose bytes run past that, yet not its
// frames, says so.
TEST(MeasureMemory, AnEndlessStreamStopsAtTheLimit)
{
    ScratchDir dir;
    make_ladder(dir);
    write_file(dir / "stereo.wav", wav_header(2, 48000, 16, 0xFFFFFFFF));
    write_file(dir / "eight.wav", wav_header(8, 48000, 16, 0xFFFFFFFF));
    struct Case {
        std::string pipeline;
        std::uint64_t address_space;  // bytes
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"cat stereo.wav /dev/zero | \"$MEASURE\" -", 2048 * mib, 4,
         complaint("-: longer than the 3600 s limit (--max-length raises it)")},
        {"cat stereo.wav /dev/zero | \"$MEASURE\" --max-length 2 -", 256 * mib, 4,
         complaint("-: longer than the 2 s limit (--max-length raises it)")},
        // 768000 bytes a second.
        {"cat eight.wav /dev/zero | \"$MEASURE\" --max-length 10 -", 256 * mib, 4,
         complaint("-: more than 4888576 bytes, the most read from a stream for the 10 s limit "
                   "(--max-length raises it)")},
        {"cat ladder.wav | \"$MEASURE\" --max-length 9.99 -", 256 * mib, 4,
         complaint("-: longer than the 9.99 s limit (--max-length raises it)")},
        {"cat ladder.wav | \"$MEASURE\" --max-length 10 --json - >/dev/null", 256 * mib, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        Launch launch = in_shell(c.pipeline, dir.path());
        limit_address_space(launch, c.address_space);
        Result r = run(launch);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

// --max-length takes a length in seconds above zero, and nothing else.
TEST(MeasureMemory, MaxLengthThatIsNoLengthIsAUsageError)
{
    ScratchDir dir;
    make_ladder(dir);
    for (const char* bad : {"", "abc", "10s", "-1", "0", "nan", "inf", "1e400"}) {
        SCOPED_TRACE(bad);
        Result r = run(measure({"--max-length", bad, "ladder.wav"}, dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, complaint(std::string("--max-length: '") + bad +
                                   "' is not a length in seconds above 0") +
                             "Usage: toneladder-measure [OPTIONS] FILE...\n");
        EXPECT_EQ(r.out, "");
    }
}

namespace {

// How the lines on standard error may tell memory that ran out for a file:
// decoding it, measuring it, fitting the reference it is measured against,
// or, in libsndfile's words, opening it.
const std::vector<std::string> out_of_memory_forms = {
    "FILE: too long to decode in memory", "FILE: out of memory", "reference: FILE: out of memory",
    "FILE: Internal malloc () failed"};

// The file a line on standard error names as having run out of memory, of
// those given; "" where it names none of them in one of those forms.
std::string named(const std::string& line, const std::vector<std::string>& files)
{
    for (const std::string& file : files) {
        for (std::string form : out_of_memory_forms) {
            form.replace(form.find("FILE"), 4, file);
            if (line + "\n" == complaint(form)) {
                return file;
            }
        }
    }
    return "";
}

// Each of `files` either reported (a JSON line) or named as having run out
// of memory (one line), in the order given, and the status to match.
void expect_each_told_once(const Result& r, const std::vector<std::string>& files)
{
    std::vector<std::string> failed;
    for (const std::string& line : lines(r.err)) {
        failed.push_back(named(line, files));
        EXPECT_NE(failed.back(), "") << line;
    }
    std::vector<std::string> reported;
    for (const std::string& line : lines(r.out)) {
        reported.push_back(json::parse(line)["file"]);
    }
    EXPECT_EQ(r.status, failed.empty() ? 0 : 4) << r.err;
    std::vector<std::string> told = failed;
    told.insert(told.end(), reported.begin(), reported.end());
    std::sort(told.begin(), told.end());
    std::vector<std::string> each = files;
    std::sort(each.begin(), each.end());
    EXPECT_EQ(told, each) << r.err << r.out;
    // In their turn: the files failed and the files reported each in the
    // order given (the lines of the two streams are not interleaved here).
    for (const auto* in : {&failed, &reported}) {
        std::vector<std::size_t> at;
        for (const std::string& file : *in) {
            at.push_back(static_cast<std::size_t>(std::find(files.begin(), files.end(), file) -
                                                  files.begin()));
        }
        EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << r.err << r.out;
    }
}

}  // namespace

// Memory that runs out is one file's failure: a big file, then the
// generator's own, under address-space limits from what the small one needs
// to far more.  Where the memory runs out (decoding, measuring, the
// reference, or a worker's thread) depends on the limit, the machine's cores
// and how the two files measured at once interleave; at every limit each
// file is either reported or named in one line, in its turn, and the run
// goes on to the next.  One file at a time, at a limit that holds what the
// small one needs with a margin but not the big one's samples, only the big
// one fails.
TEST(MeasureMemory, RunningOutOfMemoryFailsOnlyThatFile)
{
    if (under_address_sanitizer) {
        GTEST_SKIP() << sanitizer_reason;
    }
    ScratchDir dir;
    make_ladder(dir, "small.wav");
    // Half a minute, short enough to be decoded whole, of 32 channels: the
    // ladder in the first, zeros in the rest.
    constexpr std::size_t big_channels = 32;
    constexpr std::uint64_t big_frames = std::uint64_t{30} * 22050;
    constexpr std::uint64_t big_data_bytes = big_frames * 2 * big_channels;
    constexpr std::uint64_t big_decoded_bytes = big_frames * big_channels * sizeof(float);
    const std::string ladder = read_file(dir / "small.wav").substr(44);
    std::string big(big_data_bytes, '\0');
    for (std::size_t i = 0; 2 * i + 1 < ladder.size(); ++i) {
        big[2 * big_channels * i] = ladder[2 * i];
        big[2 * big_channels * i + 1] = ladder[2 * i + 1];
    }
    write_file(dir / "big.wav", wav_header(big_channels, 22050, 16, big_data_bytes) + big);

    const auto under = [&](std::vector<std::string> args, std::uint64_t address_space) {
        Launch launch = measure(std::move(args), dir.path());
        launch.limits.push_back({RLIMIT_AS, address_space});
        return run(launch);
    };
    // What the small file needs alone moves from run to run with the
    // threads each manages to make (a stack of 1 MiB each): it is the
    // lowest limit from which it is measured at three steps running, and a
    // margin above that holds the most those threads take.
    constexpr std::uint64_t step = 4 * mib;
    constexpr int steps_running = 3;
    constexpr std::uint64_t margin = 32 * mib;
    std::uint64_t floor = step;
    for (;;) {
        ASSERT_LT(floor, 512 * mib) << "the small file alone never measured";
        int running = 0;
        while (running < steps_running &&
               under({"small.wav"}, floor + static_cast<std::uint64_t>(running) * step).status ==
                   0) {
            ++running;
        }
        if (running == steps_running) {
            break;
        }
        floor += static_cast<std::uint64_t>(running + 1) * step;
    }
    for (std::uint64_t limit = floor; limit <= floor + 128 * mib; limit += step) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit / mib) + " MiB");
        expect_each_told_once(under({"--json", "--channel", "1", "big.wav", "small.wav"}, limit),
                              {"big.wav", "small.wav"});
    }

    const std::uint64_t limit = floor + margin;
    ASSERT_LT(limit, big_decoded_bytes) << "the small file needs more than the test allows for";
    Result r = under({"--json", "-j", "1", "--channel", "1", "big.wav", "small.wav"}, limit);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, complaint("big.wav: too long to decode in memory"));
    ASSERT_EQ(lines(r.out).size(), 1U) << r.out;
    EXPECT_EQ(json::parse(r.out)["file"], "small.wav");
}

// Memory that runs out anywhere in a run, as the preloaded shim makes it:
// one allocation that fails alone, and every allocation from one on.  No
// out-of-memory loses a file that did not need the memory: the run makes
// fewer threads, or takes the few bytes that tell a failure from a reserve,
// and each file is reported or named in its turn.  The allocations chosen
// are spread over the whole run, from the command line's parsing to the
// last report.
TEST(MeasureMemory, MemoryRunningOutAnywhereLosesOnlyTheFilesThatNeededIt)
{
    if (under_address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer must come first among the libraries, before the shim";
    }
    ScratchDir dir;
    const std::vector<std::string> files = {"a.wav", "b.wav", "c.wav"};
    for (const std::string& file : files) {
        make_ladder(dir, file);
    }
    const auto faulted = [&](std::vector<std::string> env) {
        Launch launch = measure({"--json", "a.wav", "b.wav", "c.wav"}, dir.path());
        launch.env = std::move(env);
        launch.env.push_back("LD_PRELOAD=" ALLOC_FAULT_SHIM);
        return run(launch);
    };
    Result counted = faulted({"ALLOC_FAULT_TALLY=tally"});
    ASSERT_EQ(counted.status, 0) << counted.err;
    const unsigned long allocations = std::stoul(read_file(dir / "tally"));
    ASSERT_GT(allocations, 1000U) << "the shim is not loaded";

    constexpr unsigned long chosen = 40;
    for (const char* count : {"1", "4000000000"}) {
        int failed_any = 0;
        for (unsigned long k = 0; k < chosen; ++k) {
            const unsigned long at = 1 + k * allocations / chosen;
            SCOPED_TRACE("allocations from " + std::to_string(at) + ", " + count + " of them");
            Result r = faulted({"ALLOC_FAULT_AT=" + std::to_string(at),
                                std::string("ALLOC_FAULT_COUNT=") + count});
            expect_each_told_once(r, files);
            failed_any += r.status != 0 ? 1 : 0;
        }
        if (std::string(count) != "1") {
            EXPECT_GT(failed_any, 0) << "memory that never came back failed no file";
        }
    }
}

namespace {

// An encoder's file, made from the ladder.
struct Encoded {
    const char* name;
    const char* program;
    const char* package;  // Debian's
    std::string command;  // makes `file` from ladder.wav
    std::string file;
};

void PrintTo(const Encoded& e, std::ostream* os) { *os << e.name; }

class FromAPipe : public testing::TestWithParam<Encoded> {};

}  // namespace

// A stream is decoded as it comes where libsndfile reads its format front
// to back (WAV, W64, AIFF, AU, CAF, FLAC, Ogg), and read whole first
// otherwise, so that every format decodes from a pipe as from a file and
// the MP3 decoder never sees a pipe (it read before its buffer on one).
// The same report, but for the name.
TEST_P(FromAPipe, DecodesAsFromAFile)
{
    const Encoded& e = GetParam();
    if (!installed(e.program)) {
        GTEST_SKIP() << e.program << " is not installed (Debian package " << e.package << ")";
    }
    ScratchDir dir;
    make_ladder(dir);
    Result made = run(in_shell(e.command, dir.path()));
    ASSERT_EQ(made.status, 0) << made.err;

    Result file = run(measure({"--json", e.file}, dir.path()));
    ASSERT_EQ(file.status, 0) << file.err;
    json expected = json::parse(file.out);
    expected["file"] = "-";
    for (const std::string& pipeline :
         {"cat " + e.file + " | \"$MEASURE\" --json -",
          // A named pipe is a stream, whatever its name.
          "mkfifo fifo && { cat " + e.file + " >fifo & \"$MEASURE\" --json fifo; }"}) {
        SCOPED_TRACE(pipeline);
        Result piped = run(in_shell(pipeline, dir.path()));
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.err, "");
        json report = json::parse(piped.out);
        if (report["file"] == "fifo") {
            report["file"] = "-";
        }
        EXPECT_EQ(report, expected);
        std::error_code ignored;
        fs::remove(dir / "fifo", ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FromAPipe,
    testing::Values(
        Encoded{"LameMp3", "lame", "lame", "lame --quiet -b 128 ladder.wav out.mp3", "out.mp3"},
        Encoded{"FfmpegMp3", "ffmpeg", "ffmpeg",
                "ffmpeg -loglevel error -i ladder.wav -c:a libmp3lame -b:a 128k out.mp3",
                "out.mp3"},
        Encoded{"Flac", "flac", "flac", "flac --silent -o out.flac ladder.wav", "out.flac"},
        Encoded{"Caf", "sox", "sox", "sox ladder.wav out.caf", "out.caf"},
        Encoded{"W64", "sox", "sox", "sox ladder.wav out.w64", "out.w64"},
        Encoded{"Aiff", "sox", "sox", "sox ladder.wav out.aiff", "out.aiff"},
        Encoded{"Au", "sox", "sox", "sox ladder.wav out.au", "out.au"},
        Encoded{"FloatWav", "sox", "sox", "sox ladder.wav -e floating-point -b 32 out.wav",
                "out.wav"},
        Encoded{"Vorbis", "oggenc", "vorbis-tools", "oggenc -Q -o out.ogg ladder.wav", "out.ogg"},
        Encoded{"Opus", "opusenc", "opus-tools", "opusenc --quiet ladder.wav out.opus",
                "out.opus"}),
    [](const testing::TestParamInfo<Encoded>& info) { return std::string(info.param.name); });

namespace {

constexpr int long_channels = 4;
constexpr int ladder_rate_hz = 22050;

// The ladder in every one of `channels` channels, `at_s` seconds into
// `length_s` seconds of zeros (the ladder alone when both are 0).
std::string ladder_within(const std::string& ladder_wav, int channels, int length_s, int at_s)
{
    const std::string ladder = ladder_wav.substr(44);
    const std::size_t frame_bytes = 2 * static_cast<std::size_t>(channels);
    const std::size_t frames =
        length_s == 0 ? ladder.size() / 2 : static_cast<std::size_t>(length_s) * ladder_rate_hz;
    std::string data(frames * frame_bytes, '\0');
    const std::size_t first = static_cast<std::size_t>(at_s) * ladder_rate_hz;
    for (std::size_t i = 0; 2 * i + 1 < ladder.size(); ++i) {
        for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
            data[(first + i) * frame_bytes + 2 * c] = ladder[2 * i];
            data[(first + i) * frame_bytes + 2 * c + 1] = ladder[2 * i + 1];
        }
    }
    return wav_header(channels, ladder_rate_hz, 16, data.size()) + data;
}

// Whether two reports' figures agree to the last digits that the
// position of a window in the file moves (a phase of omega x n is summed
// in double at every n), the ladder's start apart.  The speed's track is
// in the file's time, its pieces where the file's samples fall: it moves
// with the start.
void expect_same_figures(const json& a, const json& b, const std::string& where = "")
{
    constexpr double close = 1e-3;
    if (a.is_object()) {
        ASSERT_TRUE(b.is_object()) << where;
        for (const auto& [key, value] : a.items()) {
            if (key != "start_s" && key != "start_samples" && key != "track") {
                ASSERT_TRUE(b.contains(key)) << where << "." << key;
                std::string inside = where;
                inside += '.';
                inside += key;
                expect_same_figures(value, b[key], inside);
            }
        }
    } else if (a.is_array()) {
        ASSERT_TRUE(b.is_array() && a.size() == b.size()) << where;
        for (std::size_t i = 0; i < a.size(); ++i) {
            expect_same_figures(a[i], b[i], where + "[" + std::to_string(i) + "]");
        }
    } else if (a.is_number_float() && b.is_number()) {
        EXPECT_NEAR(a.get<double>(), b.get<double>(), close) << where;
    } else {
        EXPECT_EQ(a, b) << where;
    }
}

// The least address space, in steps of 4 MiB, the command needs to measure
// `file` in `dir`.
std::uint64_t address_space_floor(const ScratchDir& dir, const std::string& file)
{
    constexpr std::uint64_t step = 4 * mib;
    for (std::uint64_t floor = step; floor < 512 * mib; floor += step) {
        Launch alone = measure({file}, dir.path());
        alone.limits.push_back({RLIMIT_AS, floor});
        if (run(alone).status == 0) {
            return floor;
        }
    }
    ADD_FAILURE() << file << " never measured";
    return 0;
}

}  // namespace

// A long capture is decoded only around its ladder: two minutes of four
// channels with the ladder at the first minute measure as the ladder alone
// does, 60 s later, in an address space that holds the ladder and a few
// seconds more but not the 42 MB the whole capture decodes to.
TEST(MeasureMemory, ALongCaptureIsDecodedOnlyAroundItsLadder)
{
    if (under_address_sanitizer) {
        GTEST_SKIP() << sanitizer_reason;
    }
    ScratchDir dir;
    make_ladder(dir);
    const std::string ladder = read_file(dir / "ladder.wav");
    write_file(dir / "alone.wav", ladder_within(ladder, long_channels, 0, 0));
    write_file(dir / "long.wav", ladder_within(ladder, long_channels, 120, 60));

    Result alone = run(measure({"--json", "alone.wav"}, dir.path()));
    ASSERT_EQ(alone.status, 0) << alone.err;
    const json expected = json::parse(alone.out);
    const std::uint64_t floor = address_space_floor(dir, "alone.wav");
    constexpr std::uint64_t room = 32 * mib;
    constexpr double at_s = 60;
    {
        Launch launch = measure({"--json", "long.wav"}, dir.path());
        launch.limits.push_back({RLIMIT_AS, floor + room});
        Result r = run(launch);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const json got = json::parse(r.out);
        EXPECT_EQ(got["format"]["frames"], 120 * ladder_rate_hz);
        expect_same_figures(expected["channels"], got["channels"]);
        for (const json& channel : got["channels"]) {
            EXPECT_EQ(channel["start_s"], at_s);
            EXPECT_EQ(channel["start_samples"], at_s * ladder_rate_hz);
        }
    }
}

// Standard input cannot be read again: a stream keeps the last seconds it
// decoded and copies the first ladder's stretch out of them, so that ten
// minutes of stereo with the ladder at the fifth (53 MB of bytes, 106 MB
// decoded) measure from a pipe, in room for little more than the ladder,
// exactly as the file does but for its name.
TEST(MeasureMemory, AStreamKeepsOnlyTheRecentPastAndItsLadder)
{
    if (under_address_sanitizer) {
        GTEST_SKIP() << sanitizer_reason;
    }
    ScratchDir dir;
    make_ladder(dir);
    const std::string ladder = read_file(dir / "ladder.wav");
    write_file(dir / "long.wav", ladder_within(ladder, 2, 600, 300));
    constexpr std::uint64_t address_space = 48 * mib;
    for (const std::string& option : {std::string(""), std::string("--json ")}) {
        SCOPED_TRACE(option);
        Result file = run(measure(option.empty() ? std::vector<std::string>{"long.wav"}
                                                 : std::vector<std::string>{"--json", "long.wav"},
                                  dir.path()));
        ASSERT_EQ(file.status, 0) << file.err;
        Launch piped = in_shell("ulimit -v " + std::to_string(address_space / 1024) +
                                    " && cat long.wav | \"$MEASURE\" " + option + "-",
                                dir.path());
        Result r = run(piped);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected = file.out;
        const std::string name = option.empty() ? "long.wav\n" : "\"long.wav\"";
        expected.replace(expected.find(name), name.size(), option.empty() ? "-\n" : "\"-\"");
        EXPECT_EQ(r.out, expected);
    }
}

// What a stream keeps of the ladder's search does not grow with its
// length: an hour of stereo on a pipe (318 MB of bytes, made as it is read)
// with the ladder at its first minute measures in the address space that
// ten minutes need, and as the ladder alone does, a minute later.
TEST(MeasureMemory, AnHourOnAPipeNeedsNoMoreRoomThanTenMinutes)
{
    if (under_address_sanitizer) {
        GTEST_SKIP() << sanitizer_reason;
    }
    ScratchDir dir;
    make_ladder(dir);
    constexpr int channels = 2;
    constexpr std::uint64_t hour_s = 3600;
    constexpr std::uint64_t at_s = 60;
    constexpr std::uint64_t frame_bytes = std::uint64_t{2} * channels;
    const std::string alone_wav = ladder_within(read_file(dir / "ladder.wav"), channels, 0, 0);
    write_file(dir / "alone.wav", alone_wav);
    const std::string ladder_data = alone_wav.substr(44);
    write_file(dir / "ladder.raw", ladder_data);
    const std::uint64_t data_bytes = hour_s * ladder_rate_hz * frame_bytes;
    write_file(dir / "head.wav", wav_header(channels, ladder_rate_hz, 16, data_bytes));
    const std::uint64_t before = at_s * ladder_rate_hz * frame_bytes;
    const std::uint64_t after = data_bytes - before - ladder_data.size();

    Result alone = run(measure({"--json", "alone.wav"}, dir.path()));
    ASSERT_EQ(alone.status, 0) << alone.err;
    constexpr std::uint64_t address_space = 48 * mib;
    Launch piped = in_shell("ulimit -v " + std::to_string(address_space / 1024) +
                                " && { cat head.wav; head -c " + std::to_string(before) +
                                " /dev/zero; cat ladder.raw; head -c " + std::to_string(after) +
                                " /dev/zero; } | \"$MEASURE\" --json -",
                            dir.path());
    Result r = run(piped);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json got = json::parse(r.out);
    EXPECT_EQ(got["format"]["frames"], hour_s * ladder_rate_hz);
    expect_same_figures(json::parse(alone.out)["channels"], got["channels"]);
    for (const json& channel : got["channels"]) {
        EXPECT_EQ(channel["start_s"], at_s);
    }
}
