// The pictures, read back by independent readers: cairo's own PNG reader
// for the PNG, expat for the SVG.
#include <cairo.h>
#include <expat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "measure/plot/plot.h"
#include "support.h"

namespace {

using namespace toneladder::measure;
using testing_support::ScratchDir;

constexpr int page_width_px = 1200;
constexpr int page_height_px = 700;

// A found channel with the tones in `missing` not measured.  Its figures
// zigzag from tone to tone: cairo drops the inner points of a straight run,
// and every tone's point is to stay in the picture.
ChannelReport channel_with(int number, const std::set<int>& missing)
{
    ChannelReport c;
    c.channel = number;
    c.found = true;
    c.start_s = 0.5;
    c.start_samples = 11025;
    c.clock_ppm = 12.5;
    for (int t = 1; t <= toneladder::tone_count; ++t) {
        ToneResult& r = c.tones[t - 1];
        r.tone = static_cast<std::int16_t>(t);
        r.nominal_hz = toneladder::frequency(r.tone);
        r.missing = missing.count(t) > 0;
        const double zigzag_db = t % 2 == 0 ? 0.5 : 0.0;
        if (!r.missing) {
            r.frequency_hz = r.nominal_hz;
            r.level_dbfs = -0.1 * t + zigzag_db;
            r.gain_db = -0.1 * t + zigzag_db;
            r.phase_deg = 0;
            r.thd_db = -70.0 + t + zigzag_db;
            r.harmonics = 2;
            r.thdn_db = -60.0 + t + zigzag_db;
        }
    }
    c.summary.noise_dbfs = -85;
    return c;
}

FileReport report_with(const std::set<int>& missing)
{
    FileReport report;
    report.file = "ladder <round trip>.wav";
    report.format = {44100, 1, 441000, "WAV", "PCM_16"};
    report.channels.push_back(channel_with(1, missing));
    return report;
}

// What the test looks at in an SVG: whether it parses, its root's size,
// its <title> and <desc>, and the outline of every path.
struct Svg {
    bool well_formed = false;
    std::string root;
    std::string width, height;
    std::string title, description;
    std::vector<std::string> paths;
};

Svg parse_svg(const std::string& text)
{
    struct State {
        Svg svg;
        std::string* capturing = nullptr;
    } state;
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser{
        XML_ParserCreate("UTF-8"), XML_ParserFree};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto& s = *static_cast<State*>(data);
            const std::string element = name;
            if (s.svg.root.empty()) {
                s.svg.root = element;
            }
            for (int i = 0; attributes[i] != nullptr; i += 2) {
                const std::string key = attributes[i];
                if (element == "svg" && key == "width") {
                    s.svg.width = attributes[i + 1];
                } else if (element == "svg" && key == "height") {
                    s.svg.height = attributes[i + 1];
                } else if (element == "path" && key == "d") {
                    s.svg.paths.emplace_back(attributes[i + 1]);
                }
            }
            s.capturing = element == "title"  ? &s.svg.title
                          : element == "desc" ? &s.svg.description
                                              : nullptr;
        },
        [](void* data, const XML_Char*) { static_cast<State*>(data)->capturing = nullptr; });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* chars, int length) {
        auto& s = *static_cast<State*>(data);
        if (s.capturing != nullptr) {
            s.capturing->append(chars, static_cast<std::size_t>(length));
        }
    });
    state.svg.well_formed =
        XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    return state.svg;
}

// A path drawn only of straight segments, as its runs of joined points:
// "M 1 2 L 3 4 L 5 6 M 7 8 L 9 10" is two runs, of three points and of two.
// Markers (arcs, closed squares) and the frame are not such paths.
std::optional<std::vector<std::vector<double>>> polyline_xs(const std::string& d)
{
    std::istringstream in(d);
    std::vector<std::vector<double>> runs;
    std::string command;
    while (in >> command) {
        double x = 0;
        double y = 0;
        if ((command != "M" && command != "L") || !(in >> x >> y)) {
            return std::nullopt;
        }
        if (command == "M") {
            runs.emplace_back();
        }
        runs.back().push_back(x);
    }
    return runs;
}

// The runs of the curve with the longest run: the gain, THD and THD+N
// curves all follow the tones, so any of them will do.
std::vector<std::vector<double>> longest_curve(const Svg& svg)
{
    std::vector<std::vector<double>> best;
    std::size_t best_points = 0;
    for (const std::string& d : svg.paths) {
        const auto runs = polyline_xs(d);
        if (!runs) {
            continue;
        }
        for (const auto& run : *runs) {
            if (run.size() > best_points) {
                best_points = run.size();
                best = *runs;
            }
        }
    }
    return best;
}

}  // namespace

TEST(Plot, PngIsReadBackAtItsSize)
{
    const ScratchDir dir;
    const auto path = (dir / "gain.PNG").string();
    ASSERT_FALSE(plot(report_with({}), path).has_value());

    const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> png{
        cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy};
    ASSERT_EQ(cairo_surface_status(png.get()), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png.get()), page_width_px);
    EXPECT_EQ(cairo_image_surface_get_height(png.get()), page_height_px);

    // Something is drawn: a good share of the page is not background.
    cairo_surface_flush(png.get());
    const unsigned char* pixels = cairo_image_surface_get_data(png.get());
    const int stride = cairo_image_surface_get_stride(png.get());
    int inked = 0;
    for (int y = 0; y < page_height_px; ++y) {
        for (int x = 0; x < page_width_px; ++x) {
            const auto* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + 4L * x;
            inked += (p[0] & p[1] & p[2]) != 0xFF ? 1 : 0;
        }
    }
    constexpr double least_inked_share = 0.02;
    EXPECT_GT(inked, least_inked_share * page_width_px * page_height_px);
}

TEST(Plot, SvgIsWellFormedAndNamesFileAndChannels)
{
    const ScratchDir dir;
    const auto path = (dir / "gain.svg").string();
    FileReport report = report_with({});
    report.format.channels = 2;
    // A start a hair before the first sample reads as zero, not "-0.000".
    report.channels[0].start_s = -1e-9;
    report.channels[0].start_samples = -2e-5;
    report.channels[0].inverted = true;
    ChannelReport silent;
    silent.channel = 2;
    silent.reason = "no tone found";
    report.channels.push_back(silent);
    ASSERT_FALSE(plot(report, path).has_value());

    const Svg svg = parse_svg(testing_support::read_file(path));
    ASSERT_TRUE(svg.well_formed);
    EXPECT_EQ(svg.root, "svg");
    EXPECT_EQ(svg.width, "1200pt");
    EXPECT_EQ(svg.height, "700pt");
    EXPECT_EQ(svg.title, "ladder <round trip>.wav: WAV PCM_16, 44100 Hz, 2 channels, 441000 frames "
                         "(10.000 s)");
    EXPECT_EQ(svg.description,
              "channel 1: start 0.000000 s (0.000 samples), polarity inverted, clock "
              "+12.500 ppm; channel 2: no ladder found (no tone found)");
}

// Tones that were not measured break the curves where they would lie; a
// zero drawn in their place would join the runs into one.
TEST(Plot, MissingTonesAreGapsNotZeros)
{
    struct Case {
        std::set<int> missing;
        std::vector<std::size_t> run_points;
        std::size_t gap_tones;  // between the runs, in ladder steps
    };
    const std::vector<Case> cases{
        {{}, {40}, 0},
        {{18, 19, 20, 21, 22}, {17, 18}, 6},
        {{1, 2, 3, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40}, {25}, 0},
    };
    const ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.missing));
        const auto path = (dir / "gaps.svg").string();
        ASSERT_FALSE(plot(report_with(c.missing), path).has_value());
        const auto runs = longest_curve(parse_svg(testing_support::read_file(path)));
        std::vector<std::size_t> points;
        points.reserve(runs.size());
        for (const auto& run : runs) {
            points.push_back(run.size());
        }
        ASSERT_EQ(points, c.run_points);
        if (c.gap_tones > 0) {
            const double step_x = runs[0][1] - runs[0][0];
            const double gap_x = runs[1].front() - runs[0].back();
            constexpr double tolerance_steps = 0.01;
            EXPECT_NEAR(gap_x / step_x, static_cast<double>(c.gap_tones), tolerance_steps);
        }
    }
}

TEST(Plot, FormatComesFromTheExtension)
{
    struct Case {
        const char* path;
        std::optional<PlotFormat> format;
    };
    for (const Case& c : std::vector<Case>{{"out.png", PlotFormat::png},
                                           {"OUT.Svg", PlotFormat::svg},
                                           {"dir.svg/out.png", PlotFormat::png},
                                           {"out.pdf", std::nullopt},
                                           {"png", std::nullopt},
                                           {"out.png.txt", std::nullopt},
                                           {"out.", std::nullopt}}) {
        EXPECT_EQ(plot_format(c.path), c.format) << c.path;
    }
}

TEST(Plot, FailuresAreReportedAndLeaveNoPicture)
{
    const ScratchDir dir;
    const FileReport report = report_with({});

    // The line the command prints, and the status it exits with.
    const auto told = [&report](const std::filesystem::path& path) -> std::string {
        const std::optional<Failure> failed = plot(report, path.string());
        if (!failed) {
            return "drawn";
        }
        EXPECT_EQ(failed->status, Status::output_lost);
        return failure_line(*failed);
    };
    const auto wrong_format = dir / "out.pdf";
    EXPECT_EQ(told(wrong_format), "toneladder-measure: plot: " + wrong_format.string() +
                                      ": not a picture format (use .png or .svg)\n");
    EXPECT_FALSE(std::filesystem::exists(wrong_format));

    const auto nowhere = dir / "no such folder" / "out.png";
    EXPECT_EQ(told(nowhere),
              "toneladder-measure: plot: " + nowhere.string() + ": No such file or directory\n");

    // A disk that is full: the failure shows at the write or the close.
    const auto full = dir / "full.svg";
    std::filesystem::create_symlink("/dev/full", full);
    EXPECT_EQ(told(full),
              "toneladder-measure: plot: " + full.string() + ": No space left on device\n");
}

// A path that rings gets a third panel: the silences' decays, one point a
// silence at the frequency of the tone before it (1000 Hz apart, four tone
// steps).  A path that does not ring draws no such curve.
TEST(Plot, DecaysOfARoomGetAPanelOfTheirOwn)
{
    const ScratchDir dir;
    const auto runs_of_ten = [&](const FileReport& report) {
        const auto path = (dir / "room.svg").string();
        EXPECT_FALSE(plot(report, path).has_value());
        std::vector<std::vector<double>> found;
        for (const std::string& d : parse_svg(testing_support::read_file(path)).paths) {
            if (const auto runs = polyline_xs(d)) {
                for (const auto& run : *runs) {
                    if (run.size() == 10) {
                        found.push_back(run);
                    }
                }
            }
        }
        return found;
    };
    FileReport room = report_with({});
    for (std::size_t g = 0; g < room.channels[0].silences.size(); ++g) {
        SilenceResult& s = room.channels[0].silences[g];
        s.after_tone = static_cast<std::int16_t>((g + 1) * toneladder::tones_per_group);
        s.decay_ms = g % 2 == 0 ? 300.0 : 350.0;  // a zigzag: cairo drops points on a line
    }
    const auto decays = runs_of_ten(room);
    ASSERT_EQ(decays.size(), 1U);
    const auto tone_runs = longest_curve(parse_svg(testing_support::read_file(dir / "room.svg")));
    const double tone_step_x = tone_runs[0][1] - tone_runs[0][0];
    EXPECT_NEAR((decays[0][1] - decays[0][0]) / tone_step_x, 4.0, 0.01);
    EXPECT_TRUE(runs_of_ten(report_with({})).empty());
}

// A speed that strays beyond 20 ppm from its mean gets a panel of its own,
// its track a line broken between tones; a steadier one gets none.
TEST(Plot, AVaryingSpeedGetsItsPanel)
{
    constexpr std::size_t tones = 3;
    constexpr std::size_t points_a_tone = 16;
    const auto runs_of_tones = [&](double depth_ppm) {
        const ScratchDir dir;
        const auto path = (dir / "speed.svg").string();
        FileReport report = report_with({});
        Speed speed;
        speed.mean_ppm = report.channels[0].clock_ppm;
        for (std::size_t t = 0; t < tones; ++t) {
            for (std::size_t i = 0; i < points_a_tone; ++i) {
                // Zigzag, so that cairo keeps every point.
                const double ppm = speed.mean_ppm + (i % 2 == 0 ? depth_ppm : -depth_ppm);
                speed.track.push_back(
                    {0.27 + 0.2 * static_cast<double>(t) + 0.01 * static_cast<double>(i), ppm});
            }
        }
        report.channels[0].speed = speed;
        EXPECT_FALSE(plot(report, path).has_value());
        const Svg svg = parse_svg(testing_support::read_file(path));
        EXPECT_TRUE(svg.well_formed);
        int found = 0;
        for (const std::string& d : svg.paths) {
            const auto runs = polyline_xs(d);
            if (runs && runs->size() == tones &&
                std::all_of(runs->begin(), runs->end(),
                            [&](const auto& run) { return run.size() == points_a_tone; }))
                ++found;
        }
        return found;
    };
    EXPECT_EQ(runs_of_tones(100), 1);
    EXPECT_EQ(runs_of_tones(10), 0);
}
