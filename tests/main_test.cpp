// The tool as a user meets it: a real process, its exit status, exactly what
// it prints, and what is on disk afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"
#include "wav.h"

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

void expect_ladder(const fs::path& path)
{
    std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), 441044U);
    EXPECT_EQ(crc32(bytes), file_crc) << path;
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

TEST(Cli, FullDeviceFailsTheRun)
{
    Result r = run(tool({"/dev/full"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, opening("/dev/full") + done);
    EXPECT_EQ(r.err, failure("write", "/dev/full", ENOSPC));
}

// The file goes out in buffer-sized writes, seven in all, the last one at
// close.  One failure anywhere fails the run, even when the writes after it
// would have succeeded, and nothing is written after it.
TEST(Cli, OneFailedWriteOrCloseFailsTheRun)
{
    struct Case {
        std::string fault;
        std::string step;
        std::size_t bytes_left;
    };
    constexpr std::size_t chunk = toneladder::Output::buffer_bytes;
    const Case cases[] = {
        {"FAULT_WRITE=1", "write", 0},
        {"FAULT_WRITE=3", "write", 2 * chunk},
        {"FAULT_WRITE=7", "write", 6 * chunk},
        {"FAULT_CLOSE=1", "close", 441044},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ScratchDir dir;
        auto path = (dir / "out.wav").string();
        Launch launch = tool({path});
        launch.env = {"LD_PRELOAD=" FAULT_SHIM, c.fault};
        Result r = run(launch);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, opening(path) + done);
        EXPECT_EQ(r.err, failure(c.step, path, EIO));
        EXPECT_EQ(fs::file_size(path), c.bytes_left);
    }
}

TEST(Cli, ClearsTheScreenOnlyOnATerminal)
{
    ScratchDir dir;
    auto path = (dir / "a.wav").string();

    Launch launch = tool({path});
    launch.out = Stream::terminal;
    Result tty = run(launch);
    EXPECT_EQ(tty.status, 0);
    // The terminal itself turns each newline into CR LF.
    EXPECT_EQ(tty.out, "\033[H\033[2JOpening " + path + " for generation\r\nAll done!\r\n");
    expect_ladder(path);

    Result redirected = run(tool({path}));
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(redirected.out, opening(path) + done);
}

// A closed standard stream leaves its descriptor free; the output file must
// not take it, or the messages would be written into the file.
TEST(Cli, ClosedStandardStreamsNeverReachTheFile)
{
    struct Case {
        Stream out;
        Stream err;
        bool close_stdin;
    };
    const Case cases[] = {
        {Stream::closed, Stream::capture, false},
        {Stream::capture, Stream::closed, false},
        {Stream::closed, Stream::closed, true},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        Launch launch = tool({"out.wav"}, dir.path());
        launch.out = c.out;
        launch.err = c.err;
        launch.close_stdin = c.close_stdin;
        Result r = run(launch);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_ladder(dir / "out.wav");
    }
}
