// --plot as a user meets it: the command run as a real process, its status
// and its lines, and the picture on disk read back by cairo.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "measure/command.h"
#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string usage = "Usage: toneladder-measure [OPTIONS] FILE...\n";

// Root writes through permission bits: a run that must meet them goes as
// nobody, from a copy of the command and its picture module that nobody may
// run, wherever the build lies (nobody may read anything under /root).
struct AsNobody {
    ScratchDir bin;
    void apply(Launch& launch) const
    {
        if (geteuid() != 0) {
            return;
        }
        const fs::path module = TONELADDER_PLOT_MODULE;
        fs::copy_file(launch.program, bin / "toneladder-measure");
        fs::copy_file(module, bin / module.filename());
        launch.program = (bin / "toneladder-measure").string();
        launch.uid = nobody_uid;
        // A sanitizer's suppressions too: its runtime reads them before the
        // command starts, and ends the run where it cannot.
        if (const char* lsan = std::getenv("LSAN_OPTIONS")) {
            std::string options = lsan;
            const std::string key = "suppressions=";
            if (const std::size_t at = options.find(key); at != std::string::npos) {
                const std::size_t from = at + key.size();
                const std::size_t end = std::min(options.find(':', from), options.size());
                const fs::path file = options.substr(from, end - from);
                fs::copy_file(file, bin / file.filename());
                options.replace(from, end - from, (bin / file.filename()).string());
            }
            launch.env.push_back("LSAN_OPTIONS=" + options);
        }
    }
    static constexpr unsigned nobody_uid = 65534;
};

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct PngSize {
    int width_px = 0;
    int height_px = 0;
};

std::optional<PngSize> png_size(const fs::path& path)
{
    const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> png{
        cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy};
    if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) {
        return std::nullopt;
    }
    return PngSize{cairo_image_surface_get_width(png.get()),
                   cairo_image_surface_get_height(png.get())};
}

}  // namespace

TEST(PlotCli, DrawsThePictureAndPrintsTheSameReport)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    const Result plain = run(measure({"ladder.wav"}, dir.path()));
    ASSERT_EQ(plain.status, 0) << plain.err;

    for (const std::string picture : {"ladder.png", "ladder.svg"}) {
        SCOPED_TRACE(picture);
        const Result r = run(measure({"--plot", picture, "ladder.wav"}, dir.path()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, plain.out);
        ASSERT_TRUE(fs::exists(dir / picture));
    }
    const auto size = png_size(dir / "ladder.png");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width_px, 1200);
    EXPECT_EQ(size->height_px, 700);
    const std::string svg = read_file(dir / "ladder.svg");
    EXPECT_NE(svg.find("<title>ladder.wav: WAV PCM_16, 22050 Hz"), std::string::npos);
    // An SVG names its parts by how many surfaces the process made before
    // it: the fonts readied for it beforehand made none, so that a report
    // draws the same bytes however the run was prepared.
    EXPECT_NE(svg.find("<g id=\"surface1\">"), std::string::npos);
}

// The lettering is opened from its font files: a font configuration that
// cannot be read (here, one that is not there) neither slows the picture
// nor has fontconfig complain on standard error, and the pixels are the
// ones the configuration would give.
TEST(PlotCli, DrawsItsLetteringWithoutTheFontConfiguration)
{
    if (!fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")) {
        GTEST_SKIP() << "the font is not in its usual place: fontconfig finds it here";
    }
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    const Result configured = run(measure({"--plot", "configured.png", "ladder.wav"}, dir.path()));
    ASSERT_EQ(configured.status, 0) << configured.err;

    Launch unconfigured = measure({"--plot", "unconfigured.png", "ladder.wav"}, dir.path());
    unconfigured.env = {"FONTCONFIG_FILE=" + (dir / "no-such.conf").string()};
    const Result r = run(unconfigured);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, configured.out);
    EXPECT_EQ(read_file(dir / "unconfigured.png"), read_file(dir / "configured.png"));
}

// Told before anything is measured: nothing is printed or drawn.
TEST(PlotCli, PicturesItCannotDrawAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
    };
    const std::vector<Case> cases{
        {{"--plot", "ladder.pdf", "ladder.wav"},
         "toneladder-measure: --plot: not a picture format (use .png or .svg)\n"},
        {{"--plot", "ladder", "ladder.wav"},
         "toneladder-measure: --plot: not a picture format (use .png or .svg)\n"},
        {{"--plot", "ladder.png", "ladder.wav", "ladder.wav"},
         "toneladder-measure: --plot: draws one file's report: name one FILE\n"},
    };
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Result r = run(measure(c.args, dir.path()));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.complaint + usage);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"ladder.wav"});
    }
}

// A pipe, a named pipe or standard output, which no extension names, takes
// a PNG, the same one a file would get, so that a viewer can read it from a
// pipe.  On standard output the picture stands alone: the report is not
// printed, and a report asked for in JSON or CSV would mix with it.
TEST(PlotCli, APipeOrStandardOutputTakesAPng)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    const Result plain = run(measure({"ladder.wav"}, dir.path()));
    ASSERT_EQ(run(measure({"--plot", "file.png", "ladder.wav"}, dir.path())).status, 0);
    const std::string png = read_file(dir / "file.png");
    ASSERT_EQ(png.rfind("\x89PNG\r\n", 0), 0U);

    struct Case {
        std::string script;  // leaves the picture in picture.bin
        std::string out;     // the rest of what reached standard output
    };
    const std::vector<Case> cases = {
        {"{ \"$MEASURE\" --plot /dev/stdout ladder.wav; echo $? >status; } | cat >picture.bin", ""},
        {"\"$MEASURE\" --plot /dev/fd/1 ladder.wav >picture.bin; echo $? >status", ""},
        {"mkfifo fifo && { cat fifo >picture.bin & } && "
         "\"$MEASURE\" --plot fifo ladder.wav >report; echo $? >status; wait; rm fifo",
         plain.out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const Result r = shell(c.script, dir.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / "status"), "0\n");
        EXPECT_TRUE(read_file(dir / "picture.bin") == png);
        if (!c.out.empty()) {
            EXPECT_EQ(read_file(dir / "report"), c.out);
        }
    }

    for (const char* shape : {"json", "csv"}) {
        SCOPED_TRACE(shape);
        const Result r = shell(std::string("\"$MEASURE\" --plot /dev/stdout --") + shape +
                                   " ladder.wav >refused.bin",
                               dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "refused.bin"), "");
        EXPECT_EQ(r.err, "toneladder-measure: --plot: the picture takes standard output, where --" +
                             std::string(shape) + " would write the report\n" + usage);
    }
}

// The report still reaches standard output; the lost picture fails the run.
TEST(PlotCli, PictureThatCannotBeWrittenFailsTheRun)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    const Result plain = run(measure({"ladder.wav"}, dir.path()));
    fs::create_symlink("/dev/full", dir / "full.png");

    struct Case {
        std::string picture;
        std::string reason;
    };
    for (const Case& c : std::vector<Case>{{"missing/ladder.png", "No such file or directory"},
                                           {"full.png", "No space left on device"}}) {
        SCOPED_TRACE(c.picture);
        const Result r = run(measure({"--plot", c.picture, "ladder.wav"}, dir.path()));
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, "toneladder-measure: plot: " + c.picture + ": " + c.reason + "\n");
    }
}

// The picture needs room of its own in the address space: its module's
// libraries mapped, its surface drawn.  Under limits from what the report
// alone needs up to where the module maps, a picture that found no room
// fails the run in a line of its own after the report, never as a usage
// error that measures nothing; or the file, having found none itself, is
// named.  The scan ends at the first limit where the picture is made, or
// where its libraries end the run themselves (fontconfig, short of memory,
// prints line by line that it ran out as it reads its configuration, and
// may crash): what they do then is theirs, and their lines are not the
// command's.
TEST(PlotCli, APictureWithoutRoomFailsOnlyThePicture)
{
    if (under_address_sanitizer) {
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any RLIMIT_AS allows";
    }
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    const Result plain = run(measure({"ladder.wav"}, dir.path()));
    // fontconfig, short of memory, may take a font folder for empty and
    // write a cache that says so where it writes caches, the system's own
    // for root: it is given a configuration whose caches are the test's.
    const std::filesystem::path fonts_conf = dir / "fonts.conf";
    std::ofstream(fonts_conf)
        << "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>/usr/share/fonts</dir>\n"
           "<cachedir>"
        << (dir / "font-cache").string() << "</cachedir>\n</fontconfig>\n";
    const auto under = [&](std::vector<std::string> args, std::uint64_t address_space) {
        Launch launch = measure(std::move(args), dir.path());
        launch.limits.push_back({RLIMIT_AS, address_space});
        launch.env = {"FONTCONFIG_FILE=" + fonts_conf.string()};
        return run(launch);
    };
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    constexpr std::uint64_t coarse_step = 4 * mib;
    constexpr std::uint64_t step = mib;
    std::uint64_t floor = coarse_step;
    while (under({"ladder.wav"}, floor).status != 0) {
        floor += coarse_step;
        ASSERT_LT(floor, 512 * mib) << "the file alone never measured";
    }
    // The floor is found in coarse steps: start below it, where the file
    // itself may find no room.
    const std::string lost = "toneladder-measure: plot: ladder.png: ";
    int pictures_lost = 0;
    for (std::uint64_t limit = floor - coarse_step + step; limit <= floor + 64 * mib;
         limit += step) {
        SCOPED_TRACE("RLIMIT_AS " + std::to_string(limit / mib) + " MiB");
        const Result r = under({"--plot", "ladder.png", "ladder.wav"}, limit);
        // The picture's libraries start beside the file's reading, and may
        // say they ran out whichever part did: only the command's lines are
        // held to its rules.
        std::vector<std::string> ours;
        for (const std::string& line : lines(r.err)) {
            if (line.rfind("toneladder-measure: ", 0) == 0) {
                ours.push_back(line);
            }
        }
        if (r.status == 4) {
            EXPECT_EQ(r.out, "");
            ASSERT_EQ(ours.size(), 1U) << r.err;
            EXPECT_TRUE(ours[0] == "toneladder-measure: ladder.wav: out of memory" ||
                        ours[0] == "toneladder-measure: reference: ladder.wav: out of memory" ||
                        ours[0] == "toneladder-measure: ladder.wav: too long to decode in memory")
                << r.err;
            continue;
        }
        if (r.status != 6) {
            break;  // the picture found room, or its libraries ended the run
        }
        EXPECT_EQ(r.out, plain.out);
        ASSERT_EQ(ours.size(), 1U) << r.err;
        EXPECT_EQ(ours[0].substr(0, lost.size()), lost);
        ++pictures_lost;
    }
    EXPECT_GT(pictures_lost, 0) << "no limit left the report room and not the picture";
}

// A picture that cannot be written whole leaves the one already there byte
// for byte, and nothing else in its folder: past the file-size limit (a full
// disk alike), or where the folder takes no new file.
TEST(PlotCli, AFailedPictureLeavesTheOldOneAndNoTemporary)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    const Result plain = run(measure({"ladder.wav"}, dir.path()));
    const std::string old_picture = "an older picture";
    fs::create_directory(dir / "pictures");
    write_file(dir / "pictures" / "ladder.png", old_picture);
    constexpr std::uint64_t limit_bytes = 16384;  // a third of the picture

    struct Case {
        std::string why;
        std::vector<Limit> limits;
        bool read_only_folder;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"ulimit -f", {{RLIMIT_FSIZE, limit_bytes}}, false, "File too large"},
        {"read-only folder", {}, true, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::permissions(dir / "pictures", c.read_only_folder ? fs::perms(0555) : fs::perms(0777));
        Launch launch = measure({"--plot", "pictures/ladder.png", "ladder.wav"}, dir.path());
        launch.out = Stream::pipe;  // out of reach of the limit
        launch.limits = c.limits;
        const AsNobody nobody;
        if (c.read_only_folder) {
            nobody.apply(launch);
        }
        const Result r = run(launch);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.out, plain.out);
        EXPECT_EQ(r.err, "toneladder-measure: plot: pictures/ladder.png: " + c.reason + "\n");
        EXPECT_EQ(read_file(dir / "pictures" / "ladder.png"), old_picture);
        fs::permissions(dir / "pictures", fs::perms(0777));
        EXPECT_EQ(names_in(dir / "pictures"), std::vector<std::string>{"ladder.png"});
    }
}

// The picture replaces the file a link leads to, keeping the link a link and
// the file's permissions.
TEST(PlotCli, ReplacesThePictureALinkLeadsTo)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    write_file(dir / "kept.png", "an older picture");
    fs::permissions(dir / "kept.png", fs::perms(0640));
    fs::create_symlink("kept.png", dir / "link.png");

    const Result r = run(measure({"--plot", "link.png", "ladder.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_TRUE(png_size(dir / "kept.png").has_value());
    EXPECT_EQ(fs::status(dir / "kept.png").permissions(), fs::perms(0640));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"kept.png", "ladder.wav", "link.png"}));
}

// The picture is drawn and renamed into place before the report goes out:
// a reader that leaves early (| head -c 10) ends the command by SIGPIPE, as
// it ends any filter, with the new picture whole and no temporary left.
TEST(PlotCli, AReaderLeavingEarlyFindsThePictureWhole)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.wav"}, dir.path())).status, 0);
    write_file(dir / "ladder.png", "an older picture");
    Launch launch = measure({"--plot", "ladder.png", "ladder.wav"}, dir.path());
    launch.out = Stream::broken_pipe;
    const Result r = run(launch);
    EXPECT_EQ(r.signal, SIGPIPE);
    EXPECT_EQ(r.err, "");
    const auto size = png_size(dir / "ladder.png");
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width_px, 1200);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"ladder.png", "ladder.wav"}));
}

// A picture path that leads to the file being measured, or to the recording
// being kept, by any name, would destroy it: a usage error, the file
// untouched.
TEST(PlotCli, APictureOverTheInputIsRefused)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"ladder.png"}, dir.path())).status, 0);  // a WAV by another name
    const std::string ladder = read_file(dir / "ladder.png");
    fs::create_hard_link(dir / "ladder.png", dir / "linked.png");
    struct Case {
        std::string command;
        std::string complaint;
    };
    const std::vector<Case> cases = {
        {"--plot ladder.png ladder.png", "--plot: would overwrite the input ladder.png"},
        {"--plot ./ladder.png ladder.png", "--plot: would overwrite the input ladder.png"},
        {"--plot linked.png ladder.png", "--plot: would overwrite the input ladder.png"},
        {"--plot ladder.png - < ladder.png", "--plot: would overwrite standard input"},
        {"--play-record --save new.png --plot new.png",
         "--plot: would overwrite the recording --save keeps"},
        {"--play-record --save ladder.png --plot linked.png",
         "--plot: would overwrite the recording --save keeps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = shell("\"$MEASURE\" " + c.command, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "toneladder-measure: " + c.complaint + "\n" + usage);
        EXPECT_EQ(read_file(dir / "ladder.png"), ladder);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"ladder.png", "linked.png"}));
    }
}

// The title names the file as the text report does, escaped: a raw control
// character would not even be XML.
TEST(PlotCli, TheTitleShowsAControlCharacterEscaped)
{
    const ScratchDir dir;
    ASSERT_EQ(run(tool({"a\nb\033.wav"}, dir.path())).status, 0);
    const Result r = run(measure({"--plot", "ladder.svg", "a\nb\033.wav"}, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(dir / "ladder.svg").find("<title>a\\nb\\033.wav: WAV PCM_16"),
              std::string::npos);
}
