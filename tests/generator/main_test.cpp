// The tool as a user meets it: a real process, its exit status, exactly what
// it prints, and what is on disk afterwards.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "generator/output.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string usage = "Please specify output filename...\n";
const std::string done = "All done!\n";

std::string opening(const std::string& path) { return "Opening " + path + " for generation\n"; }

std::string failure(const std::string& step, const std::string& path, int err)
{
    return "toneladder: " + step + ": " + path + ": " + std::strerror(err) + "\n";
}

void expect_ladder_bytes(const std::string& bytes)
{
    EXPECT_EQ(bytes.size(), 441044U);
    EXPECT_EQ(crc32(bytes), file_crc);
}

void expect_ladder(const fs::path& path)
{
    SCOPED_TRACE(path);
    expect_ladder_bytes(read_file(path));
}

}  // namespace

TEST(Cli, WithoutArgumentPrintsUsageAndTouchesNothing)
{
    ScratchDir dir;
    Result r = run(tool({}, dir.path()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(dir.names().empty());
}

// The first argument is the path, used as it stands; the rest are ignored.
TEST(Cli, WritesTheLadderToTheFirstArgument)
{
    const std::vector<std::vector<std::string>> cases = {
        {"ladder.wav"},
        {"-x.wav"},
        {"with space.wav"},
        {"\xE9\x9F\xB3.wav"},  // UTF-8
        {"first.wav", "second.wav", "--help"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        ScratchDir dir;
        Result r = run(tool(args, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, opening(args[0]) + done);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(dir.names(), std::vector<std::string>{args[0]});
        expect_ladder(dir / args[0]);
    }
}

TEST(Cli, ReplacesALongerFileAndKeepsItsPermissions)
{
    ScratchDir dir;
    auto path = dir / "old.wav";
    write_file(path, std::string(500000, 'x'));
    fs::permissions(path, fs::perms(0640));

    Result r = run(tool({path.string()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, opening(path.string()) + done);
    expect_ladder(path);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
}

TEST(Cli, OutputThatCannotBeOpenedIsReportedAndNothingIsTouched)
{
    ScratchDir dir;
    fs::create_directory(dir / "folder");
    write_file(dir / "readonly.wav", "keep");
    fs::permissions(dir / "readonly.wav", fs::perms(0444));
    struct Case {
        std::string path;
        int err;
    };
    const Case cases[] = {
        {(dir / "folder").string(), EISDIR},
        {(dir / "missing" / "x.wav").string(), ENOENT},
        {(dir / std::string(300, 'n')).string(), ENAMETOOLONG},
        {(dir / "readonly.wav").string(), EACCES},
    };
    // Root writes through permission bits: there the cases run as nobody,
    // from a copy of the tool that nobody may run.
    ScratchDir bin;
    Launch launch;
    if (geteuid() == 0) {
        fs::copy_file(launch.program, bin / "toneladder");
        launch.program = (bin / "toneladder").string();
        launch.uid = 65534;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        launch.args = {c.path};
        Result r = run(launch);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opening(c.path));
        EXPECT_EQ(r.err, failure("open", c.path, c.err));
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "readonly.wav"}));
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_EQ(read_file(dir / "readonly.wav"), "keep");
}

// "All done!" is said only once every byte has reached the file.  The
// stream's buffer is no burden on the stack: 64 KiB of stack cannot hold it.
TEST(Cli, FullDeviceFailsTheRun)
{
    constexpr std::uint64_t small_stack_bytes = std::uint64_t{64} * 1024;
    const std::vector<std::vector<Limit>> cases = {{}, {{RLIMIT_STACK, small_stack_bytes}}};
    for (const auto& limits : cases) {
        SCOPED_TRACE(limits.size());
        Launch launch = tool({"/dev/full"});
        launch.limits = limits;
        launch.inherit_env = false;  // arguments and environment share the stack
        Result r = run(launch);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opening("/dev/full"));
        EXPECT_EQ(r.err, failure("write", "/dev/full", ENOSPC));
    }
}

// The file goes out in buffer-sized writes, seven in all, the last one
// just before "All done!".  One failure anywhere fails the run, even when
// the writes after it would have succeeded, and nothing is written after
// it.  A close that fails comes after the message, and still fails the run.
TEST(Cli, OneFailedWriteOrCloseFailsTheRun)
{
    struct Case {
        std::string fault;
        std::string step;
        std::size_t bytes_left;
        std::string out_after_opening;
    };
    constexpr std::size_t chunk = toneladder::Output::buffer_bytes;
    const Case cases[] = {
        {"FAULT_WRITE=1", "write", 0, ""},
        {"FAULT_WRITE=3", "write", 2 * chunk, ""},
        {"FAULT_WRITE=7", "write", 6 * chunk, ""},
        {"FAULT_CLOSE=1", "close", 441044, done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDir dir;
        auto path = (dir / "out.wav").string();
        Launch launch = tool({path});
        launch.program = TONELADDER_DYNAMIC_EXE;  // a static program loads no shim
        launch.env = {"LD_PRELOAD=" FAULT_SHIM, c.fault};
        Result r = run(launch);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opening(path) + c.out_after_opening);
        EXPECT_EQ(r.err, failure(c.step, path, EIO));
        EXPECT_EQ(fs::file_size(path), c.bytes_left);
    }
}

// A dumb terminal cannot honour the clearing sequence and gets none.
TEST(Cli, ClearsTheScreenOnlyOnATerminalThatCan)
{
    const std::string clear = "\033[H\033[2J";
    struct Case {
        Stream out;
        std::string term;
        bool cleared;
    };
    const Case cases[] = {
        {Stream::terminal, "TERM=xterm", true},
        {Stream::terminal, "TERM=dumb", false},
        {Stream::capture, "TERM=xterm", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.term);
        ScratchDir dir;
        auto path = (dir / "a.wav").string();
        Launch launch = tool({path});
        launch.out = c.out;
        launch.env = {c.term};
        Result r = run(launch);
        EXPECT_EQ(r.status, 0);
        std::string lines = opening(path) + done;
        if (c.out == Stream::terminal) {
            // The terminal itself turns each newline into CR LF.
            lines = "Opening " + path + " for generation\r\nAll done!\r\n";
        }
        EXPECT_EQ(r.out, (c.cleared ? clear : "") + lines);
        expect_ladder(path);
    }
}

// Exactly --help and --version ask about the tool and write nothing; any
// other spelling, ./--help among them, is a file name.
TEST(Cli, HelpAndVersionWriteNoFile)
{
    const std::string help = "Usage: toneladder FILE\n"
                             "Writes the ten-second tone ladder to FILE, a 16-bit mono WAV file "
                             "at 22050 Hz.\n"
                             "A file named --help or --version is written as ./--help or "
                             "./--version.\n";
    const std::pair<std::string, std::string> asks[] = {
        {"--help", help},
        {"--version", "toneladder " TONELADDER_VERSION "\n"},
    };
    for (const auto& [arg, text] : asks) {
        SCOPED_TRACE(arg);
        ScratchDir dir;
        Result r = run(tool({arg, "out.wav"}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, text);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(dir.names().empty());
    }
    for (const std::string name : {"--help", "--version"}) {
        ScratchDir dir;
        const std::string path = "./" + name;
        Result r = run(tool({path}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, opening(path).append(done));
        expect_ladder(dir / name);
    }
    ScratchDir dir;
    EXPECT_EQ(run(tool({"--helpme"}, dir.path())).status, 0);
    expect_ladder(dir / "--helpme");
}

// Standard output closed at the start leaves /dev/stdout leading to the
// stand-in that keeps its descriptor taken: the file would be lost there,
// so the open fails.  /dev/null named as such is written as asked.
TEST(Cli, StandardOutputClosedAtTheStartIsNoPlaceForTheFile)
{
    for (const std::string path : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
        SCOPED_TRACE(path);
        ScratchDir dir;
        Launch launch = tool({path}, dir.path());
        launch.out = Stream::closed;
        Result r = run(launch);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, opening(path) + failure("open", path, EBADF));
        EXPECT_TRUE(dir.names().empty());
    }
    ScratchDir dir;
    Launch launch = tool({"/dev/null"}, dir.path());
    launch.out = Stream::closed;
    Result r = run(launch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, opening("/dev/null") + done);
}

// A closed standard stream leaves its descriptor free; the output file must
// not take it, or the messages would be written into the file.  Where
// /dev/null cannot be opened to fill the gap, the file still keeps out.
TEST(Cli, ClosedStandardStreamsNeverReachTheFile)
{
    struct Case {
        Stream out;
        Stream err;
        bool close_stdin;
        bool dev_null;
    };
    const Case cases[] = {
        {Stream::closed, Stream::capture, false, true},
        {Stream::capture, Stream::closed, false, true},
        {Stream::closed, Stream::closed, true, true},
        {Stream::closed, Stream::capture, false, false},
        {Stream::capture, Stream::closed, true, false},
        {Stream::closed, Stream::closed, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "stdout " << (c.out == Stream::closed ? "closed" : "open") << ", stderr "
                     << (c.err == Stream::closed ? "closed" : "open") << ", /dev/null "
                     << (c.dev_null ? "there" : "missing"));
        ScratchDir dir;
        Launch launch = tool({"out.wav"}, dir.path());
        launch.out = c.out;
        launch.err = c.err;
        launch.close_stdin = c.close_stdin;
        if (!c.dev_null) {
            launch.program = TONELADDER_DYNAMIC_EXE;  // a static program loads no shim
            launch.env = {"LD_PRELOAD=" FAULT_SHIM, "FAULT_OPEN=/dev/null"};
        }
        Result r = run(launch);
        if (!c.dev_null) {
            // The shim must reach the program, or the case proves nothing.
            launch.env.back() = "FAULT_OPEN=out.wav";
            ASSERT_EQ(run(launch).status, 255) << "the fault shim is not loaded";
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_ladder(dir / "out.wav");
    }
}

// Writing the file to standard output is a real use: the stream then
// carries exactly the file, and the messages go to standard error.
TEST(Cli, OutputThatIsStandardOutputCarriesOnlyTheFile)
{
    struct Case {
        std::string path;
        Stream out;
    };
    const Case cases[] = {
        {"/dev/stdout", Stream::capture},
        {"/dev/stdout", Stream::pipe},
        {"/proc/self/fd/1", Stream::pipe},
        {"same.wav", Stream::file},  // toneladder same.wav > same.wav
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScratchDir dir;
        Launch launch = tool({c.path}, dir.path());
        launch.out = c.out;
        launch.out_file = dir / c.path;
        Result r = run(launch);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, opening(c.path) + done);
        expect_ladder_bytes(c.out == Stream::file ? read_file(dir / c.path) : r.out);
    }
}

// The messages are a courtesy: a reader of standard output that has gone
// costs neither the file nor the status.
TEST(Cli, AReaderThatLeftCostsNeitherTheFileNorTheStatus)
{
    ScratchDir dir;
    write_file(dir / "y.wav", std::string(500000, 'x'));
    Launch launch = tool({"y.wav"}, dir.path());
    launch.out = Stream::broken_pipe;
    Result r = run(launch);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_ladder(dir / "y.wav");
}

// A signal raised by a write to the file itself ends the run as a failed
// write, with its line and status, not as a silent death.
TEST(Cli, SignalsFromWritingTheFileEndAsAFailedWrite)
{
    // Inside the second write: it takes what fits, the third raises the signal.
    constexpr std::uint64_t size_limit_bytes = 100000;
    struct Case {
        std::string what;
        std::string path;
        Stream out;
        std::vector<Limit> limits;
        int err;
        std::optional<std::uint64_t> file_bytes;  // what is on disk afterwards
    };
    const Case cases[] = {
        {"reader gone", "/dev/stdout", Stream::broken_pipe, {}, EPIPE, std::nullopt},
        {"size limit",
         "big.wav",
         Stream::capture,
         {{RLIMIT_FSIZE, size_limit_bytes}},
         EFBIG,
         size_limit_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Launch launch = tool({c.path}, dir.path());
        launch.out = c.out;
        launch.limits = c.limits;
        Result r = run(launch);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 255);
        // With the file on standard output, the messages are on standard error.
        const std::string said = c.out == Stream::broken_pipe ? r.err : r.out + r.err;
        EXPECT_EQ(said, opening(c.path) + failure("write", c.path, c.err));
        if (c.file_bytes) {
            EXPECT_EQ(fs::file_size(dir / c.path), *c.file_bytes);
        }
    }
}

// Both lines stay one line each and reach a terminal as text, the path
// escaped alike in each; the file's bytes are the ladder's whatever its name.
TEST(Cli, ControlCharactersInThePathAreEscapedInEveryLine)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"new\nline", "new\\nline"},
        {"tab\there", "tab\\there"},
        {"\033[2Jclear", "\\033[2Jclear"},
        {"cr\r del\x7f bell\a", "cr\\r del\\177 bell\\007"},
        {"\xE9\x9F\xB3 back\\slash", "\xE9\x9F\xB3 back\\slash"},
        {"csi\xC2\x9B"
         "2J",
         "csi\\302\\233"
         "2J"},  // C1, in UTF-8
        {"csi\x9B"
         "2J",
         "csi\\233"
         "2J"},  // and as a raw byte
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const std::string missing = (dir / "missing").string() + "/";
        Result r = run(tool({missing + c.name}));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opening(missing + c.shown));
        EXPECT_EQ(r.err,
                  "toneladder: open: " + missing + c.shown + ": " + std::strerror(ENOENT) + "\n");

        r = run(tool({c.name}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, opening(c.shown) + done);
        EXPECT_EQ(r.err, "");
        expect_ladder(dir / c.name);
    }
}
