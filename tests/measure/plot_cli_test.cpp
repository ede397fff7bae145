// --plot as a user meets it: the command run as a real process, its status
// and its lines, and the picture on disk read back by cairo.
#include <cairo.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string usage = "Usage: toneladder-measure [OPTIONS] FILE...\n";

Launch measure(std::vector<std::string> args, const fs::path& cwd)
{
    Launch launch = tool(std::move(args), cwd);
    launch.program = TONELADDER_MEASURE_EXE;
    return launch;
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
    EXPECT_NE(read_file(dir / "ladder.svg").find("<title>ladder.wav: WAV PCM_16, 22050 Hz"),
              std::string::npos);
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
