// The pictures, drawn with cairo: a title block naming the file and each
// channel's start, polarity and clock, then panels over the ladder's
// frequencies, gain above and distortion below, with the legends beside them,
// and where the path rings (a room) the silences' decay against frequency.
#include "measure/plot/plot.h"

#include <cairo-ft.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "core/shown_name_string.h"
#include "core/sine.h"
#include "measure/files/whole_file.h"
#include "platform/huge_pages.h"
#include "platform/threads.h"

namespace toneladder::measure {

namespace {

// The page, in pixels (PNG) or points (SVG): wide enough for 40 tones side
// by side, and at 1200 x 700 both a screen and a printed page hold it.
constexpr int page_width_px = 1200;
constexpr int page_height_px = 700;
constexpr double margin_px = 16;
constexpr double plot_left_px = 86;    // room for the y tick labels and axis name
constexpr double plot_right_px = 930;  // the legends lie to the right of this
constexpr double legend_left_px = 950;
constexpr double panel_gap_px = 46;     // the upper panel's frequency labels
constexpr double plot_bottom_px = 640;  // below: frequency labels and axis name

// The frequency axis runs a quarter of a ladder step beyond the lowest and
// the highest tone, so that neither end's marker sits on the frame.
constexpr double axis_low_hz = 1000;
constexpr double axis_high_hz = 11250;
constexpr double frequency_tick_hz = 1000;

// The gain panel never spans less than this, so that the tool's own file
// draws a flat line at 0 dB rather than magnified rounding.
constexpr double gain_min_span_db = 1;
constexpr double distortion_min_span_db = 20;
constexpr double decay_min_span_ms = 100;
// A channel whose speed track strays further than this from its mean gets
// the speed panel; it spans at least twice that.
constexpr double speed_panel_ppm = 20;
constexpr double speed_min_span_ppm = 2 * speed_panel_ppm;
// Points of a track further apart than this lie in different tones: the
// line breaks there, as the track does.
constexpr double track_break_s = 0.015;
constexpr double time_tick_s = 1;
constexpr double range_padding = 0.08;  // of the span, above and below the data
constexpr int ticks_wanted = 5;

constexpr double title_size_px = 19;
constexpr double info_size_px = 14;
constexpr double info_line_px = 19;
constexpr double label_size_px = 15;
constexpr double tick_size_px = 13;
constexpr double legend_size_px = 13;
constexpr double legend_line_px = 20;
constexpr double legend_swatch_px = 30;
constexpr int info_channels_shown = 4;  // more channels than this share one line

constexpr double curve_width_px = 2;
constexpr double frame_width_px = 1;
constexpr double grid_width_px = 0.6;
constexpr double marker_radius_px = 3;
constexpr std::array<double, 2> dashed_px{6, 4};
constexpr std::array<double, 2> dotted_px{2, 3};

struct Rgb {
    double r, g, b;
};
// Hues far apart on screen; in grey print the dashes and markers still
// tell the lines apart.
constexpr std::array<Rgb, 8> palette{{{0.122, 0.467, 0.706},
                                      {0.902, 0.424, 0.000},
                                      {0.173, 0.627, 0.173},
                                      {0.839, 0.153, 0.157},
                                      {0.580, 0.404, 0.741},
                                      {0.549, 0.337, 0.294},
                                      {0.890, 0.467, 0.761},
                                      {0.498, 0.498, 0.498}}};
constexpr Rgb ink{0.1, 0.1, 0.1};
constexpr Rgb grid_ink{0.85, 0.85, 0.85};
constexpr Rgb nyquist_ink{0.45, 0.45, 0.45};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// One value per tone, absent where the tone was not measured (or a figure
// does not exist for it, as THD where no harmonic lies below Nyquist).
using Series = std::array<std::optional<double>, tone_count>;

enum class Quantity { gain, thd, thdn, noise, decay };

struct Range {
    double low = 0;
    double high = 0;
    double step = 0;
};

struct Panel {
    double left, top, right, bottom;
    Range range;
    double x(double hz) const
    {
        return left + (right - left) * (hz - axis_low_hz) / (axis_high_hz - axis_low_hz);
    }
    double y(double db) const
    {
        return bottom - (bottom - top) * (db - range.low) / (range.high - range.low);
    }
};

std::string format(const char* pattern, double value)
{
    std::array<char, 64> formatted{};
    std::snprintf(formatted.data(), formatted.size(), pattern, value);
    // A start a hair before zero reads as zero, not "-0.000".
    if (std::string(formatted.data()).find_first_of("123456789") == std::string::npos) {
        std::snprintf(formatted.data(), formatted.size(), pattern, 0.0);
    }
    return formatted.data();
}

Series series(const ChannelReport& channel, Quantity quantity)
{
    Series values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const ToneResult& tone = channel.tones[i];
        if (tone.missing) {
            continue;
        }
        const std::optional<double>& value = quantity == Quantity::gain  ? tone.gain_db
                                             : quantity == Quantity::thd ? tone.thd_db
                                                                         : tone.thdn_db;
        if (value && std::isfinite(*value)) {
            values[i] = value;
        }
    }
    return values;
}

std::optional<double> noise_floor_dbfs(const ChannelReport& channel)
{
    const auto& noise = channel.summary.noise_dbfs;
    return noise && std::isfinite(*noise) ? noise : std::nullopt;
}

// The step between ticks: 1, 2 or 5 times a power of ten, the nearest to
// `raw` (by ratio).
double nice_step(double raw)
{
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    const double nice = fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10;
    return nice * power;
}

// A range that holds every value with some room, at least `min_span_db`
// wide, its ends on whole ticks.
Range range_of(const std::vector<double>& values, double min_span_db, double fallback_db)
{
    double low = fallback_db;
    double high = fallback_db;
    if (!values.empty()) {
        low = *std::min_element(values.begin(), values.end());
        high = *std::max_element(values.begin(), values.end());
    }
    if (high - low < min_span_db) {
        const double middle = (low + high) / 2;
        low = middle - min_span_db / 2;
        high = middle + min_span_db / 2;
    }
    const double padding = range_padding * (high - low);
    const double step = nice_step((high - low + 2 * padding) / ticks_wanted);
    return {std::floor((low - padding) / step) * step, std::ceil((high + padding) / step) * step,
            step};
}

enum class Align { left, centre, right };

using FontFace = std::unique_ptr<cairo_font_face_t, decltype(&cairo_font_face_destroy)>;
using ScaledFont = std::unique_ptr<cairo_scaled_font_t, decltype(&cairo_scaled_font_destroy)>;
using FontOptions = std::unique_ptr<cairo_font_options_t, decltype(&cairo_font_options_destroy)>;

// `face` at `size_px`, on a device of no transform.
ScaledFont scaled_font(cairo_font_face_t* face, double size_px, const cairo_font_options_t* options)
{
    cairo_matrix_t size{};
    cairo_matrix_init_scale(&size, size_px, size_px);
    cairo_matrix_t device{};
    cairo_matrix_init_identity(&device);
    return {cairo_scaled_font_create(face, &size, &device, options), cairo_scaled_font_destroy};
}

// The font the stock font configuration gives "sans-serif" where it is
// installed, opened from its files: asking fontconfig for it reads the
// system's whole configuration first, which costs as much as drawing the
// page.
constexpr const char* regular_font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* bold_font_file = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// A face of the font in `file`, rendered as the stock configuration renders
// it (grey antialiasing, slight hinting, the default LCD filter, embedded
// bitmaps allowed, no autohinter), so that its glyphs have the pixels
// fontconfig's match would give them; nothing where the file will not open.
FontFace face_from_file(const char* file)
{
    FontFace none{nullptr, cairo_font_face_destroy};
    using Pattern = std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)>;
    const Pattern pattern{FcPatternCreate(), FcPatternDestroy};
    if (!pattern ||
        !FcPatternAddString(pattern.get(), FC_FILE, reinterpret_cast<const FcChar8*>(file)) ||
        !FcPatternAddInteger(pattern.get(), FC_INDEX, 0) ||
        !FcPatternAddBool(pattern.get(), FC_ANTIALIAS, FcTrue) ||
        !FcPatternAddBool(pattern.get(), FC_HINTING, FcTrue) ||
        !FcPatternAddInteger(pattern.get(), FC_HINT_STYLE, FC_HINT_SLIGHT) ||
        !FcPatternAddInteger(pattern.get(), FC_LCD_FILTER, FC_LCD_DEFAULT) ||
        !FcPatternAddBool(pattern.get(), FC_EMBEDDED_BITMAP, FcTrue) ||
        !FcPatternAddBool(pattern.get(), FC_AUTOHINT, FcFalse)) {
        return none;
    }
    FontFace face{cairo_ft_font_face_create_for_pattern(pattern.get()), cairo_font_face_destroy};
    // cairo opens the file for the first metrics asked of the face: a file
    // that is not there, or not a font, fails them.
    const FontOptions options{cairo_font_options_create(), cairo_font_options_destroy};
    const ScaledFont scaled = scaled_font(face.get(), 1, options.get());
    cairo_font_extents_t extents{};
    cairo_scaled_font_extents(scaled.get(), &extents);
    if (cairo_scaled_font_status(scaled.get()) != CAIRO_STATUS_SUCCESS) {
        return none;
    }
    return face;
}

struct PageFaces {
    FontFace regular{face_from_file(regular_font_file)};
    FontFace bold{face_from_file(bold_font_file)};
    bool opened() const { return regular && bold; }
};

// Opened once, by the first to ask (the warm-up, as a rule); where either
// file is missing, both weights are left to fontconfig, so that they match.
const PageFaces& page_faces()
{
    static const PageFaces faces;
    return faces;
}

void use_font(cairo_t* cr, double size_px, bool bold)
{
    if (const PageFaces& faces = page_faces(); faces.opened()) {
        cairo_set_font_face(cr, bold ? faces.bold.get() : faces.regular.get());
    } else {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                               bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    }
    cairo_set_font_size(cr, size_px);
}

// How far the line moves the pen, in the font set last.
double advance_px(cairo_t* cr, const std::string& line)
{
    cairo_text_extents_t extents{};
    cairo_text_extents(cr, line.c_str(), &extents);
    return extents.x_advance;
}

void text(cairo_t* cr, double x, double y, const std::string& line, double size_px,
          Align align = Align::left, bool bold = false)
{
    use_font(cr, size_px, bold);
    const double width_px = advance_px(cr, line);
    const double shift_px = align == Align::left     ? 0
                            : align == Align::centre ? width_px / 2
                                                     : width_px;
    cairo_move_to(cr, x - shift_px, y);
    cairo_show_text(cr, line.c_str());
}

void colour(cairo_t* cr, const Rgb& c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void dash(cairo_t* cr, const std::array<double, 2>* pattern)
{
    cairo_set_dash(cr, pattern != nullptr ? pattern->data() : nullptr,
                   pattern != nullptr ? static_cast<int>(pattern->size()) : 0, 0);
}

enum class Marker { none, round, square };

// How a quantity is drawn, so that its lines stay apart in grey print too.
struct Style {
    const std::array<double, 2>* dashes;
    Marker marker;
};

Style style_of(Quantity quantity)
{
    switch (quantity) {
    case Quantity::thdn:
        return {&dashed_px, Marker::square};
    case Quantity::noise:
        return {&dotted_px, Marker::none};
    default:
        return {nullptr, Marker::round};
    }
}

// Adds a marker at (x, y) to the current path, to be filled.
void add_marker(cairo_t* cr, double x, double y, Marker marker)
{
    cairo_new_sub_path(cr);
    if (marker == Marker::square) {
        cairo_rectangle(cr, x - marker_radius_px, y - marker_radius_px, 2 * marker_radius_px,
                        2 * marker_radius_px);
    } else if (marker == Marker::round) {
        cairo_arc(cr, x, y, marker_radius_px, 0, 2 * pi);
    }
}

std::string format_line(const FileReport& report)
{
    const FileFormat& f = report.format;
    std::string line = f.container + " " + f.subtype + ", " + std::to_string(f.sample_rate) +
                       " Hz, " + std::to_string(f.channels) +
                       (f.channels == 1 ? " channel, " : " channels, ") + std::to_string(f.frames) +
                       " frames";
    if (f.sample_rate > 0) {
        line += format(" (%.3f s)", static_cast<double>(f.frames) / f.sample_rate);
    }
    return line;
}

std::string channel_line(const ChannelReport& channel)
{
    const std::string name = "channel " + std::to_string(channel.channel) + ": ";
    if (!channel.found) {
        return name + "no ladder found (" + channel.reason + ")";
    }
    return name + "start " + format("%.6f s", channel.start_s) +
           format(" (%.3f samples)", channel.start_samples) + ", polarity " +
           (!channel.polarity_resolved ? "not resolved"
            : channel.inverted         ? "inverted"
                                       : "normal") +
           ", clock " +
           (channel.clock_resolved ? format("%+.3f ppm", channel.clock_ppm)
                                   : std::string("not resolved")) +
           (channel.bit_exact ? ", bit-exact" : "");
}

std::vector<std::string> info_lines(const FileReport& report)
{
    std::vector<std::string> lines;
    const auto& channels = report.channels;
    const bool all_fit = channels.size() <= static_cast<std::size_t>(info_channels_shown);
    const std::size_t shown = all_fit ? channels.size() : info_channels_shown - 1;
    for (std::size_t i = 0; i < shown; ++i) {
        lines.push_back(channel_line(channels[i]));
    }
    if (!all_fit) {
        lines.push_back("and " + std::to_string(channels.size() - shown) +
                        " more channels: see the report");
    }
    return lines;
}

// The title block; returns where the panels may begin.
double draw_title(cairo_t* cr, const FileReport& report)
{
    colour(cr, ink);
    double y = margin_px + title_size_px;
    const std::string name = shown_name(report.file);
    text(cr, margin_px, y, name, title_size_px, Align::left, true);
    const double after_name_px = advance_px(cr, name);
    text(cr, margin_px + after_name_px, y, "   " + format_line(report), info_size_px);
    for (const std::string& line : info_lines(report)) {
        y += info_line_px;
        text(cr, margin_px, y, line, info_size_px);
    }
    return y + margin_px;
}

std::string tick_label(double value_db, double step_db)
{
    return format(step_db >= 1 ? "%.0f" : step_db >= 0.1 ? "%.1f" : "%.2f", value_db);
}

std::vector<double> frequency_ticks_hz()
{
    std::vector<double> ticks;
    for (int i = 1; i * frequency_tick_hz <= axis_high_hz; ++i) {
        ticks.push_back(i * frequency_tick_hz);
    }
    return ticks;
}

std::vector<double> ticks_db(const Range& range)
{
    std::vector<double> ticks;
    const auto count = std::lround((range.high - range.low) / range.step);
    for (long i = 0; i <= count; ++i) {
        ticks.push_back(range.low + static_cast<double>(i) * range.step);
    }
    return ticks;
}

void draw_frame(cairo_t* cr, const Panel& p, const std::string& y_name, double nyquist_hz)
{
    cairo_set_line_width(cr, grid_width_px);
    colour(cr, grid_ink);
    dash(cr, nullptr);
    for (const double hz : frequency_ticks_hz()) {
        cairo_move_to(cr, p.x(hz), p.top);
        cairo_line_to(cr, p.x(hz), p.bottom);
    }
    for (const double db : ticks_db(p.range)) {
        cairo_move_to(cr, p.left, p.y(db));
        cairo_line_to(cr, p.right, p.y(db));
    }
    cairo_stroke(cr);

    if (nyquist_hz < axis_high_hz) {
        colour(cr, nyquist_ink);
        cairo_set_line_width(cr, frame_width_px);
        dash(cr, &dashed_px);
        cairo_move_to(cr, p.x(nyquist_hz), p.top);
        cairo_line_to(cr, p.x(nyquist_hz), p.bottom);
        cairo_stroke(cr);
        dash(cr, nullptr);
        text(cr, p.x(nyquist_hz) - 4, p.top + tick_size_px + 2, "Nyquist", tick_size_px,
             Align::right);
    }

    colour(cr, ink);
    cairo_set_line_width(cr, frame_width_px);
    cairo_rectangle(cr, p.left, p.top, p.right - p.left, p.bottom - p.top);
    cairo_stroke(cr);
    for (const double hz : frequency_ticks_hz()) {
        text(cr, p.x(hz), p.bottom + tick_size_px + 4, format("%.0f", hz), tick_size_px,
             Align::centre);
    }
    for (const double db : ticks_db(p.range)) {
        text(cr, p.left - 6, p.y(db) + tick_size_px / 3, tick_label(db, p.range.step), tick_size_px,
             Align::right);
    }
    cairo_save(cr);
    cairo_translate(cr, margin_px + label_size_px, (p.top + p.bottom) / 2);
    cairo_rotate(cr, -pi / 2);
    text(cr, 0, 0, y_name, label_size_px, Align::centre);
    cairo_restore(cr);
}

// A line through the points in order, broken where a value is absent:
// a gap, never a zero.
struct Point {
    double hz = 0;
    std::optional<double> value;
};

void draw_curve(cairo_t* cr, const Panel& p, const std::vector<Point>& points, const Rgb& c,
                Style style)
{
    colour(cr, c);
    cairo_set_line_width(cr, curve_width_px);
    dash(cr, style.dashes);
    bool drawing = false;
    for (const Point& point : points) {
        if (!point.value) {
            drawing = false;
            continue;
        }
        if (drawing) {
            cairo_line_to(cr, p.x(point.hz), p.y(*point.value));
        } else {
            cairo_move_to(cr, p.x(point.hz), p.y(*point.value));
        }
        drawing = true;
    }
    cairo_stroke(cr);
    dash(cr, nullptr);
    for (const Point& point : points) {
        if (point.value) {
            add_marker(cr, p.x(point.hz), p.y(*point.value), style.marker);
        }
    }
    cairo_fill(cr);
}

// A tone's line runs through the tones measured beside it and breaks at a
// missing one.
void draw_series(cairo_t* cr, const Panel& p, const Series& values, const Rgb& c, Style style)
{
    std::vector<Point> points;
    for (std::size_t i = 0; i < values.size(); ++i) {
        points.push_back(
            {static_cast<double>(frequency(static_cast<std::int16_t>(i + 1))), values[i]});
    }
    draw_curve(cr, p, points, c, style);
}

// Each silence's decay, at the frequency of the tone it follows; absent
// where the path does not ring.
std::vector<Point> decay_points(const ChannelReport& channel)
{
    std::vector<Point> points;
    for (const SilenceResult& silence : channel.silences) {
        Point point{static_cast<double>(frequency(silence.after_tone)), std::nullopt};
        if (silence.decay_ms && std::isfinite(*silence.decay_ms)) {
            point.value = silence.decay_ms;
        }
        points.push_back(point);
    }
    return points;
}

void draw_level(cairo_t* cr, const Panel& p, double value_db, const Rgb& c)
{
    colour(cr, c);
    cairo_set_line_width(cr, curve_width_px);
    dash(cr, &dotted_px);
    cairo_move_to(cr, p.left, p.y(value_db));
    cairo_line_to(cr, p.right, p.y(value_db));
    cairo_stroke(cr);
    dash(cr, nullptr);
}

struct LegendEntry {
    std::string name;
    Rgb colour;
    Quantity quantity;
    bool has_line;
};

void draw_legend(cairo_t* cr, double top, const std::vector<LegendEntry>& entries)
{
    double y = top + legend_line_px / 2;
    for (const LegendEntry& e : entries) {
        if (e.has_line) {
            const Style style = style_of(e.quantity);
            colour(cr, e.colour);
            cairo_set_line_width(cr, curve_width_px);
            dash(cr, style.dashes);
            cairo_move_to(cr, legend_left_px, y);
            cairo_line_to(cr, legend_left_px + legend_swatch_px, y);
            cairo_stroke(cr);
            dash(cr, nullptr);
            add_marker(cr, legend_left_px + legend_swatch_px / 2, y, style.marker);
            cairo_fill(cr);
        }
        colour(cr, ink);
        text(cr, legend_left_px + legend_swatch_px + 8, y + legend_size_px / 3, e.name,
             legend_size_px);
        y += legend_line_px;
    }
}

// Whether the channel's speed strays from its mean beyond speed_panel_ppm.
bool speed_strays(const ChannelReport& channel)
{
    if (!channel.speed)
        return false;
    return std::any_of(channel.speed->track.begin(), channel.speed->track.end(),
                       [&](const SpeedTrackPoint& p) {
                           return std::fabs(p.ppm - channel.speed->mean_ppm) > speed_panel_ppm;
                       });
}

// The speed panel: its own axis of time (seconds, from 0 to `end_s`), each
// channel's track a line broken between tones.
void draw_speed(cairo_t* cr, const Panel& p, double end_s,
                const std::vector<const ChannelReport*>& channels, const std::vector<Rgb>& colours)
{
    const auto x = [&](double t_s) { return p.left + (p.right - p.left) * t_s / end_s; };
    cairo_set_line_width(cr, grid_width_px);
    colour(cr, grid_ink);
    const auto ticks = static_cast<int>(std::lround(end_s / time_tick_s));
    for (int i = 0; i <= ticks; ++i) {
        const double t = i * time_tick_s;
        cairo_move_to(cr, x(t), p.top);
        cairo_line_to(cr, x(t), p.bottom);
    }
    for (const double v : ticks_db(p.range)) {
        cairo_move_to(cr, p.left, p.y(v));
        cairo_line_to(cr, p.right, p.y(v));
    }
    cairo_stroke(cr);
    colour(cr, ink);
    cairo_set_line_width(cr, frame_width_px);
    cairo_rectangle(cr, p.left, p.top, p.right - p.left, p.bottom - p.top);
    cairo_stroke(cr);
    for (int i = 0; i <= ticks; ++i) {
        text(cr, x(i * time_tick_s), p.bottom + tick_size_px + 4, format("%.0f", i * time_tick_s),
             tick_size_px, Align::centre);
    }
    for (const double v : ticks_db(p.range)) {
        text(cr, p.left - 6, p.y(v) + tick_size_px / 3, tick_label(v, p.range.step), tick_size_px,
             Align::right);
    }
    cairo_save(cr);
    cairo_translate(cr, margin_px + label_size_px, (p.top + p.bottom) / 2);
    cairo_rotate(cr, -pi / 2);
    text(cr, 0, 0, "speed (ppm)", label_size_px, Align::centre);
    cairo_restore(cr);
    text(cr, (p.left + p.right) / 2, page_height_px - margin_px, "time (s)", label_size_px,
         Align::centre);

    cairo_save(cr);
    cairo_rectangle(cr, p.left, p.top, p.right - p.left, p.bottom - p.top);
    cairo_clip(cr);
    for (std::size_t i = 0; i < channels.size(); ++i) {
        colour(cr, colours[i]);
        cairo_set_line_width(cr, curve_width_px);
        const std::vector<SpeedTrackPoint>& track = channels[i]->speed->track;
        for (std::size_t j = 0; j < track.size(); ++j) {
            const double px = x(track[j].time_s);
            const double py = p.y(track[j].ppm);
            if (j == 0 || track[j].time_s - track[j - 1].time_s > track_break_s)
                cairo_move_to(cr, px, py);
            else
                cairo_line_to(cr, px, py);
        }
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

// The whole page onto `cr`.
void draw(cairo_t* cr, const FileReport& report)
{
    colour(cr, {1, 1, 1});
    cairo_paint(cr);
    const double panels_top = draw_title(cr, report);

    std::vector<const ChannelReport*> measured;
    for (const ChannelReport& channel : report.channels) {
        if (channel.found) {
            measured.push_back(&channel);
        }
    }
    // One channel: a colour per quantity.  Several: a colour per channel,
    // and the quantities told apart by their lines.
    const bool one = measured.size() == 1;
    auto colour_of = [&](std::size_t index, Quantity quantity) {
        return palette[(one ? static_cast<std::size_t>(quantity) : index) % palette.size()];
    };
    auto name_of = [&](const ChannelReport& channel, const std::string& what) {
        return one ? what : "ch " + std::to_string(channel.channel) + " " + what;
    };

    std::vector<double> gains;
    std::vector<double> distortions;
    for (const ChannelReport* channel : measured) {
        for (Quantity q : {Quantity::gain, Quantity::thd, Quantity::thdn}) {
            for (const auto& value : series(*channel, q)) {
                if (value) {
                    (q == Quantity::gain ? gains : distortions).push_back(*value);
                }
            }
        }
        if (const auto noise = noise_floor_dbfs(*channel)) {
            distortions.push_back(*noise);
        }
    }
    // A path that rings (a room) adds a third panel: each silence's decay.
    std::vector<double> decays;
    for (const ChannelReport* channel : measured) {
        for (const Point& point : decay_points(*channel)) {
            if (point.value) {
                decays.push_back(*point.value);
            }
        }
    }
    const bool rings = !decays.empty();
    // A speed that varies adds a panel at the foot, on an axis of time: each
    // channel's track, where one strays beyond speed_panel_ppm.
    std::vector<const ChannelReport*> tracked;
    std::vector<double> speeds;
    double end_s = 0;
    for (const ChannelReport* channel : measured) {
        if (!speed_strays(*channel))
            continue;
        tracked.push_back(channel);
        for (const SpeedTrackPoint& p : channel->speed->track) {
            speeds.push_back(p.ppm);
            end_s = std::max(end_s, std::ceil(p.time_s / time_tick_s) * time_tick_s);
        }
    }
    const bool speed_panel = !tracked.empty();
    // Under the frequency panels then: their axis name, and the speed
    // panel's own tick labels' gap.
    const double speed_gap_px = panel_gap_px + label_size_px + 10;
    constexpr double gain_fallback_db = 0;
    constexpr double distortion_fallback_db = -60;
    const int frequency_panels = rings ? 3 : 2;
    const int panels = frequency_panels + (speed_panel ? 1 : 0);
    const double panel_height_px =
        (plot_bottom_px - panels_top - (frequency_panels - 1) * panel_gap_px -
         (speed_panel ? speed_gap_px : 0)) /
        panels;
    const double frequency_bottom_px =
        speed_panel ? plot_bottom_px - panel_height_px - speed_gap_px : plot_bottom_px;
    const Panel gain_panel{plot_left_px, panels_top, plot_right_px, panels_top + panel_height_px,
                           range_of(gains, gain_min_span_db, gain_fallback_db)};
    const double distortion_top = gain_panel.bottom + panel_gap_px;
    const Panel distortion_panel{
        plot_left_px, distortion_top, plot_right_px,
        rings ? distortion_top + panel_height_px : frequency_bottom_px,
        range_of(distortions, distortion_min_span_db, distortion_fallback_db)};
    // Decays start from nothing: the panel's floor is 0 ms.
    decays.push_back(0);
    Range decay_range = range_of(decays, decay_min_span_ms, 0);
    decay_range.low = std::max(decay_range.low, 0.0);
    const Panel decay_panel{plot_left_px, distortion_panel.bottom + panel_gap_px, plot_right_px,
                            frequency_bottom_px, decay_range};

    const double nyquist_hz = report.format.sample_rate / 2.0;
    draw_frame(cr, gain_panel, "gain (dB)", nyquist_hz);
    draw_frame(cr, distortion_panel, "THD, THD+N, noise (dB)", nyquist_hz);
    if (rings) {
        draw_frame(cr, decay_panel, "decay (ms)", nyquist_hz);
    }
    colour(cr, ink);
    text(cr, (plot_left_px + plot_right_px) / 2,
         speed_panel ? frequency_bottom_px + 2 * tick_size_px + label_size_px
                     : page_height_px - margin_px,
         "frequency (Hz)", label_size_px, Align::centre);
    if (speed_panel) {
        std::vector<LegendEntry> speed_legend;
        const Panel panel{plot_left_px, plot_bottom_px - panel_height_px, plot_right_px,
                          plot_bottom_px, range_of(speeds, speed_min_span_ppm, 0)};
        std::vector<Rgb> colours;
        for (const ChannelReport* channel : tracked) {
            const auto at = std::find(measured.begin(), measured.end(), channel) - measured.begin();
            colours.push_back(colour_of(static_cast<std::size_t>(at), Quantity::gain));
            speed_legend.push_back(
                {name_of(*channel, "speed"), colours.back(), Quantity::gain, true});
        }
        draw_speed(cr, panel, std::max(end_s, time_tick_s), tracked, colours);
        draw_legend(cr, panel.top, speed_legend);
    }

    // One channel: each line named.  Several: the gain legend names the
    // channels' colours, the distortion legend the quantities' lines in ink.
    std::vector<LegendEntry> gain_legend;
    std::vector<LegendEntry> distortion_legend;
    std::vector<LegendEntry> decay_legend;
    if (!one) {
        for (Quantity q : {Quantity::thd, Quantity::thdn, Quantity::noise}) {
            distortion_legend.push_back({q == Quantity::thd    ? "THD"
                                         : q == Quantity::thdn ? "THD+N"
                                                               : "noise floor (dBFS)",
                                         ink, q, true});
        }
    }
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const ChannelReport& channel = *measured[i];
        cairo_save(cr);
        cairo_rectangle(cr, gain_panel.left, gain_panel.top, gain_panel.right - gain_panel.left,
                        gain_panel.bottom - gain_panel.top);
        cairo_clip(cr);
        draw_series(cr, gain_panel, series(channel, Quantity::gain), colour_of(i, Quantity::gain),
                    style_of(Quantity::gain));
        cairo_restore(cr);
        gain_legend.push_back({one ? "gain" : "channel " + std::to_string(channel.channel),
                               colour_of(i, Quantity::gain), Quantity::gain, true});

        cairo_save(cr);
        cairo_rectangle(cr, distortion_panel.left, distortion_panel.top,
                        distortion_panel.right - distortion_panel.left,
                        distortion_panel.bottom - distortion_panel.top);
        cairo_clip(cr);
        for (Quantity q : {Quantity::thd, Quantity::thdn}) {
            draw_series(cr, distortion_panel, series(channel, q), colour_of(i, q), style_of(q));
        }
        const auto noise = noise_floor_dbfs(channel);
        if (noise) {
            draw_level(cr, distortion_panel, *noise, colour_of(i, Quantity::noise));
        }
        cairo_restore(cr);
        if (one) {
            distortion_legend.push_back({"THD", colour_of(i, Quantity::thd), Quantity::thd, true});
            distortion_legend.push_back(
                {"THD+N", colour_of(i, Quantity::thdn), Quantity::thdn, true});
        }
        if (one || !noise) {
            distortion_legend.push_back(
                {name_of(channel, noise ? "noise floor (dBFS)"
                                  : channel.summary.noise_state == NoiseState::masked
                                      ? "noise: masked by the decay"
                                      : "silences: digital zero"),
                 colour_of(i, Quantity::noise), Quantity::noise, noise.has_value()});
        }
        if (rings) {
            cairo_save(cr);
            cairo_rectangle(cr, decay_panel.left, decay_panel.top,
                            decay_panel.right - decay_panel.left,
                            decay_panel.bottom - decay_panel.top);
            cairo_clip(cr);
            draw_curve(cr, decay_panel, decay_points(channel), colour_of(i, Quantity::decay),
                       style_of(Quantity::decay));
            cairo_restore(cr);
            decay_legend.push_back({name_of(channel, "decay by 60 dB"),
                                    colour_of(i, Quantity::decay), Quantity::decay, true});
        }
    }
    if (measured.empty()) {
        colour(cr, ink);
        text(cr, (plot_left_px + plot_right_px) / 2, (gain_panel.top + gain_panel.bottom) / 2,
             "no ladder found", label_size_px, Align::centre);
    }
    draw_legend(cr, gain_panel.top, gain_legend);
    draw_legend(cr, distortion_panel.top, distortion_legend);
    draw_legend(cr, decay_panel.top, decay_legend);
}

std::string xml_escaped(const std::string& raw)
{
    std::string escaped;
    for (char c : raw) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// cairo draws text as glyph outlines; a <title> and <desc> keep the
// picture's title searchable and give screen readers something to read.
void add_svg_title(std::string& svg, const FileReport& report)
{
    const auto root = svg.find("<svg");
    const auto end = root == std::string::npos ? root : svg.find('>', root);
    if (end == std::string::npos) {
        return;
    }
    std::string description;
    for (const ChannelReport& channel : report.channels) {
        description += (description.empty() ? "" : "; ") + channel_line(channel);
    }
    svg.insert(end + 1, "\n<title>" +
                            xml_escaped(shown_name(report.file) + ": " + format_line(report)) +
                            "</title>\n<desc>" + xml_escaped(description) + "</desc>");
}

cairo_status_t append(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The PNG's bytes as libpng hands them over, and the reason it gave up, if
// it did: it gives up by a long jump, so neither is told by throwing.
struct PngOut {
    std::string& bytes;
    std::array<char, 128> reason{};

    bool append(const png_byte* data, std::size_t length) noexcept
    {
        try {
            bytes.append(reinterpret_cast<const char*>(data), length);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
};

void append_png(png_structp png, png_bytep data, std::size_t length)
{
    if (!static_cast<PngOut*>(png_get_io_ptr(png))->append(data, length)) {
        png_error(png, "out of memory");
    }
}

void flush_nothing(png_structp /*png*/) {}

void keep_png_error(png_structp png, png_const_charp reason)
{
    auto* out = static_cast<PngOut*>(png_get_error_ptr(png));
    std::snprintf(out->reason.data(), out->reason.size(), "%s", reason);
    png_longjmp(png, 1);
}

// libpng's warnings would be about its input, which is ours.
void ignore_png_warning(png_structp /*png*/, png_const_charp /*reason*/) {}

// libpng's two structures, freed together.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    explicit PngWriter(PngOut& out)
        : png(png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, keep_png_error,
                                      ignore_png_warning))
    {
        if (png != nullptr) {
            info = png_create_info_struct(png);
            png_set_write_fn(png, &out, append_png, flush_nothing);
        }
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// cairo keeps a pixel as one native-endian word, 0x00RRGGBB; PNG wants
// the three bytes in that order.
constexpr std::size_t png_bytes_per_pixel = 3;
void rgb_row(const unsigned char* pixels, int width, png_byte* rgb)
{
    for (int x = 0; x < width; ++x) {
        std::uint32_t pixel = 0;
        std::memcpy(&pixel, pixels + static_cast<std::ptrdiff_t>(x) * sizeof pixel, sizeof pixel);
        *rgb++ = static_cast<png_byte>(pixel >> 16U);
        *rgb++ = static_cast<png_byte>(pixel >> 8U);
        *rgb++ = static_cast<png_byte>(pixel);
    }
}

// The image's rows as PNG's scanlines (each a filter byte, none, then its
// pixels), deflated into one zlib stream a band of rows at a time, each on
// a thread of its own: deflating the page one row after another costs more
// than measuring the file.  Each band is a raw deflate of its own that ends
// on a flush to a byte boundary, so that the bands follow one another as
// one stream; the stream's checksum is theirs combined.  Unfiltered at the
// fastest level, a page of flat colour and thin lines comes out a seventh
// larger than at zlib's default with every filter tried, in a quarter of
// the time.
constexpr unsigned max_png_bands = 8;
constexpr int deflate_window_bits = 15;
constexpr int deflate_memory_level = 8;

struct DeflatedBand {
    std::vector<unsigned char> bytes;
    uLong adler = 0;
    uLong raw_bytes = 0;
    bool failed = false;
};

// Rows are made into scanlines and deflated this many at a time, so that
// what deflate reads is still in cache.
constexpr int rows_at_once = 8;

DeflatedBand deflate_band(cairo_surface_t* surface, int first_row, int last_row, bool last)
{
    DeflatedBand band;
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const std::size_t scanline = 1 + static_cast<std::size_t>(width) * png_bytes_per_pixel;
    std::vector<png_byte> raw(scanline * rows_at_once);
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -deflate_window_bits, deflate_memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        band.failed = true;
        return band;
    }
    band.adler = adler32(0, nullptr, 0);
    // A page compresses some thirty times over: room for a tenth, grown
    // when it is not enough.
    constexpr std::size_t first_room_fraction = 10;
    band.bytes.resize(
        scanline * static_cast<std::size_t>(last_row - first_row) / first_room_fraction + scanline);
    std::size_t used = 0;
    for (int y = first_row; y < last_row && !band.failed; y += rows_at_once) {
        const int rows = std::min(rows_at_once, last_row - y);
        for (int r = 0; r < rows; ++r) {
            png_byte* line = raw.data() + scanline * static_cast<std::size_t>(r);
            line[0] = PNG_FILTER_VALUE_NONE;
            rgb_row(pixels + static_cast<std::ptrdiff_t>(y + r) * stride, width, line + 1);
        }
        const auto n = static_cast<uInt>(scanline * static_cast<std::size_t>(rows));
        band.adler = adler32(band.adler, raw.data(), n);
        band.raw_bytes += n;
        const bool end = y + rows == last_row;
        const int flush = !end ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        z.next_in = raw.data();
        z.avail_in = n;
        // Until deflate has taken the rows in and, at the end, has room left
        // over: then it has flushed them all.
        for (;;) {
            if (band.bytes.size() - used < scanline) {
                band.bytes.resize(2 * band.bytes.size());
            }
            z.next_out = band.bytes.data() + used;
            z.avail_out = static_cast<uInt>(band.bytes.size() - used);
            const int status = deflate(&z, flush);
            used = band.bytes.size() - z.avail_out;
            if (status == Z_STREAM_ERROR) {
                band.failed = true;
                break;
            }
            if (z.avail_in == 0 && z.avail_out > 0 && (!end || !last || status == Z_STREAM_END)) {
                break;
            }
        }
    }
    band.bytes.resize(used);
    deflateEnd(&z);
    return band;
}

// The image's zlib stream, or nothing where memory ran out.
std::optional<std::vector<unsigned char>> deflated_image(cairo_surface_t* surface)
{
    const int height = cairo_image_surface_get_height(surface);
    const auto bands =
        static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1U, max_png_bands));
    const int rows_per_band = (height + bands - 1) / bands;
    const auto deflated = [surface, height, rows_per_band](int band) {
        const int first = band * rows_per_band;
        const int last = std::min(height, first + rows_per_band);
        return deflate_band(surface, first, last, last == height);
    };
    const int count = (height + rows_per_band - 1) / rows_per_band;
    // Every band after the first on a thread of its own, as long as threads
    // can be had; the first, and any left, here.
    std::vector<platform::Async<DeflatedBand>> running;
    for (int band = 1; band < count; ++band) {
        try {
            running.emplace_back([&deflated, band] { return deflated(band); });
        } catch (const std::exception&) {
            break;
        }
    }
    // zlib's header: deflate with a 32 KiB window, at its fastest.
    std::vector<unsigned char> stream{0x78, 0x01};
    uLong adler = adler32(0, nullptr, 0);
    for (int b = 0; b < count; ++b) {
        const auto on_thread = static_cast<std::size_t>(b - 1);
        const DeflatedBand band =
            b >= 1 && on_thread < running.size() ? running[on_thread].get() : deflated(b);
        if (band.failed) {
            return std::nullopt;
        }
        stream.insert(stream.end(), band.bytes.begin(), band.bytes.end());
        adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw_bytes));
    }
    constexpr int adler_bytes = 4;
    for (int i = adler_bytes - 1; i >= 0; --i) {
        stream.push_back(
            static_cast<unsigned char>((adler >> (8U * static_cast<unsigned>(i))) & 0xFFU));
    }
    return stream;
}

// Writes the PNG of an image whose zlib stream is `image` through `w`.
// Returns false when libpng gave up, which it does by a long jump back
// into this frame: the frame therefore holds nothing that needs destroying.
bool write_png(const PngWriter& w, cairo_surface_t* surface,
               const std::vector<unsigned char>& image)
{
    if (setjmp(png_jmpbuf(w.png)) != 0) {
        return false;
    }
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    constexpr int bits_per_sample = 8;
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 bits_per_sample, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    // The rows are deflated already: libpng frames them, and the end.
    png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IDAT"), image.data(), image.size());
    png_write_chunk(w.png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    return true;
}

// The drawn image surface as a PNG, appended to `bytes`, or why it could
// not be.
std::optional<std::string> encode_png(cairo_surface_t* surface, std::string& bytes)
{
    cairo_surface_flush(surface);
    const std::optional<std::vector<unsigned char>> image = deflated_image(surface);
    if (!image) {
        return std::string("out of memory");
    }
    PngOut out{bytes};
    const PngWriter writer(out);
    if (writer.info == nullptr) {
        return std::string("out of memory");
    }
    if (!write_png(writer, surface, *image)) {
        return std::string(out.reason.data());
    }
    return std::nullopt;
}

// A PNG's pixels, in memory that huge pages can back: most of drawing the
// page into fresh memory is the system's page faults.  Left unset, as the
// page is painted whole before anything is drawn on it.  Without the
// memory, cairo makes its own.
constexpr cairo_format_t page_pixel_format = CAIRO_FORMAT_RGB24;
class PagePixels {
public:
    explicit PagePixels(bool wanted)
    {
        if (!wanted || stride_ <= 0) {
            return;
        }
        constexpr std::size_t huge = platform::huge_page_bytes;
        const std::size_t bytes = static_cast<std::size_t>(stride_) * page_height_px;
        bytes_ = (bytes + huge - 1) / huge * huge;
        data_ = static_cast<unsigned char*>(
            ::operator new (bytes_, std::align_val_t{huge}, std::nothrow));
        if (data_ != nullptr) {
            platform::prefer_huge_pages(data_, bytes_);
        }
    }
    ~PagePixels()
    {
        if (data_ != nullptr) {
            ::operator delete (data_, std::align_val_t{platform::huge_page_bytes});
        }
    }
    PagePixels(const PagePixels&) = delete;
    PagePixels& operator=(const PagePixels&) = delete;
    unsigned char* data() const { return data_; }
    int stride() const { return stride_; }

private:
    int stride_ = cairo_format_stride_for_width(page_pixel_format, page_width_px);
    std::size_t bytes_ = 0;
    unsigned char* data_ = nullptr;
};

// The picture's bytes, or why cairo could not make them.
std::optional<std::string> render(const FileReport& report, PlotFormat format, std::string& bytes)
{
    // Declared before the surface, so freed after it.
    const PagePixels pixels(format == PlotFormat::png);
    Surface surface{
        format == PlotFormat::svg
            ? cairo_svg_surface_create_for_stream(append, &bytes, page_width_px, page_height_px)
        : pixels.data() != nullptr
            ? cairo_image_surface_create_for_data(pixels.data(), page_pixel_format, page_width_px,
                                                  page_height_px, pixels.stride())
            : cairo_image_surface_create(page_pixel_format, page_width_px, page_height_px),
        cairo_surface_destroy};
    if (const cairo_status_t s = cairo_surface_status(surface.get()); s != CAIRO_STATUS_SUCCESS) {
        return cairo_status_to_string(s);
    }
    {
        const Context cr{cairo_create(surface.get()), cairo_destroy};
        draw(cr.get(), report);
        if (const cairo_status_t s = cairo_status(cr.get()); s != CAIRO_STATUS_SUCCESS) {
            return cairo_status_to_string(s);
        }
    }
    // An image surface is written out before it is finished; an SVG one
    // writes itself as it finishes.
    if (format == PlotFormat::png) {
        if (auto failed = encode_png(surface.get(), bytes)) {
            return failed;
        }
    }
    cairo_surface_finish(surface.get());
    cairo_status_t s = CAIRO_STATUS_SUCCESS;
    if (s == CAIRO_STATUS_SUCCESS) {
        s = cairo_surface_status(surface.get());
    }
    if (s != CAIRO_STATUS_SUCCESS) {
        return cairo_status_to_string(s);
    }
    if (format == PlotFormat::svg) {
        add_svg_title(bytes, report);
    }
    return std::nullopt;
}

// The first text cairo sets costs it the fonts opened, and where they are
// not where expected, fontconfig's configuration read and matched: as much
// as drawing the rest of the page.  Done once beforehand for every font the
// page draws in, they are in cairo's (and fontconfig's) caches when the page
// is drawn.  No surface is made for it: an SVG names its parts by how many
// surfaces the process made before it.
void open_fonts()
{
    if (page_faces().opened()) {
        return;
    }
    // Metrics are what make cairo open the font file.
    constexpr const char* one_glyph = " ";
    struct Font {
        double size_px;
        bool bold;
    };
    const FontOptions options{cairo_font_options_create(), cairo_font_options_destroy};
    for (const Font font : {Font{title_size_px, true}, Font{info_size_px, false},
                            Font{label_size_px, false}, Font{tick_size_px, false}}) {
        const FontFace face{cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL,
                                                       font.bold ? CAIRO_FONT_WEIGHT_BOLD
                                                                 : CAIRO_FONT_WEIGHT_NORMAL),
                            cairo_font_face_destroy};
        const ScaledFont scaled = scaled_font(face.get(), font.size_px, options.get());
        cairo_text_extents_t extents{};
        cairo_scaled_font_text_extents(scaled.get(), one_glyph, &extents);
    }
}

// What each of a PNG's fonts most often shows: the file's name in the
// title; the format and channel lines; the axes' names; the ticks and the
// legends, which share a size.
struct Lettering {
    double size_px;
    bool bold;
    const char* characters;
};
static_assert(legend_size_px == tick_size_px);
constexpr std::array<Lettering, 4> png_lettering{{
    {title_size_px, true, "abcdefghijklmnopqrstuvwxyz0123456789._-"},
    {info_size_px, false,
     "WAV PCM_16, 0123456789 Hz channels frames (.s): start samples polarity normal inverted "
     "clock +-ppm bit-exact"},
    {label_size_px, false, "gain (dB) THD, THD+N, noise frequency (Hz) decay (ms)"},
    {tick_size_px, false,
     "0123456789.- Nyquist gain channel THD+N noise floor (dBFS) silences: digital zero decay by "
     "masked"},
}};

// A PNG's fonts opened and their glyphs rasterized beforehand, into the
// caches cairo keeps with each font after its last user has gone; on the
// page the glyphs then cost nothing.  An image surface sets its glyphs on
// whole pixels, so each glyph is rasterized once whatever its place, and
// its font options are part of the font's name in the cache: the glyphs
// are drawn on a small surface of the page's kind.
void rasterize_glyphs()
{
    constexpr int scratch_px = 64;  // holds the largest glyph, drawn at its centre
    const Surface scratch{cairo_image_surface_create(page_pixel_format, scratch_px, scratch_px),
                          cairo_surface_destroy};
    const Context cr{cairo_create(scratch.get()), cairo_destroy};
    for (const Lettering& lettering : png_lettering) {
        use_font(cr.get(), lettering.size_px, lettering.bold);
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        if (cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr.get()), 0, 0,
                                             lettering.characters, -1, &glyphs, &count, nullptr,
                                             nullptr, nullptr) != CAIRO_STATUS_SUCCESS) {
            continue;
        }
        // A glyph that falls outside the surface would not be rasterized.
        for (int i = 0; i < count; ++i) {
            glyphs[i].x = scratch_px / 2.0;
            glyphs[i].y = scratch_px / 2.0;
        }
        cairo_show_glyphs(cr.get(), glyphs, count);
        cairo_glyph_free(glyphs);
    }
}

void warm_up(PlotFormat format)
{
    if (format == PlotFormat::png) {
        rasterize_glyphs();
    } else {
        open_fonts();
    }
}

// The warm-up under way, if one was started; the page waits for it.
platform::Async<void>& warming()
{
    static platform::Async<void> running;
    return running;
}

}  // namespace

void prepare_plot(PlotFormat format)
{
    if (warming().valid()) {
        return;
    }
    try {
        warming() = platform::Async<void>([format] { warm_up(format); });
    } catch (const std::exception&) {
        // Without a thread the page is drawn all the same, from cold.
    }
}

std::string plot_path_problem(const std::string& path)
{
    return plot_format(path) ? "" : "not a picture format (use .png or .svg)";
}

std::optional<Failure> plot(const FileReport& report, const std::string& path)
{
    const auto format = plot_format(path);
    if (!format) {
        return failure_in(plotting, path, plot_path_problem(path));
    }
    if (warming().valid()) {
        warming().get();
    }
    std::string bytes;
    if (auto failed = render(report, *format, bytes)) {
        return failure_in(plotting, path, *failed);
    }
    return write_whole_file(
        path, [&bytes](int fd) { return write_bytes(fd, bytes); }, plotting);
}

}  // namespace toneladder::measure
