#include "measure/files/report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "core/portable_math.h"
#include "core/shown_name_string.h"
#include "measure/files/decimal.h"

namespace toneladder::measure {

namespace {

// A tone's state as JSON and CSV name it, and as the text report says it.
struct StateNames {
    // Both members point at string literals, so a StateNames can be returned by value and its
    // pointers kept for as long as the program runs.
    const char* name;
    const char* words;
};

StateNames names_of(ToneState state)
{
    switch (state) {
    case ToneState::measured:
        return {"measured", "measured"};
    case ToneState::above_nyquist:
        return {"above_nyquist", "above Nyquist"};
    case ToneState::below_noise:
        return {"below_noise", "below the noise"};
    case ToneState::beyond_track:
        return {"beyond_track", "beyond the speed track"};
    case ToneState::not_captured:
        break;
    }
    return {"not_captured", "not captured"};
}

// Only tone states have these two shortcuts; the silence and summary writers call names_of and
// pick the member themselves.
const char* state_name(ToneState state) { return names_of(state).name; }
const char* state_words(ToneState state) { return names_of(state).words; }

// A silence's noise and decay states as JSON names them, and as the text
// report's columns say them.
StateNames names_of(NoiseState state)
{
    switch (state) {
    case NoiseState::measured:
        return {"measured", "measured"};
    case NoiseState::digital_silence:
        // The text column for this word is 12 wide: the 15 characters of "digital silence" would
        // push the rest of the row out of line.
        return {"digital_silence", "digital"};
    case NoiseState::masked:
        return {"masked", "masked"};
    case NoiseState::not_captured:
        break;
    }
    return {"not_captured", "not captured"};
}

StateNames names_of(DecayState state)
{
    switch (state) {
    case DecayState::none:
        return {"none", "none"};
    case DecayState::measured:
        return {"measured", "measured"};
    case DecayState::unreadable:
        return {"unreadable", "unreadable"};
    case DecayState::not_captured:
        break;
    }
    // The text shows the same dash as for an absent figure, while JSON still names the state in
    // full.
    return {"not_captured", "-"};
}

// The summary's words for its noise, where no silence's was measured.
const char* summary_noise_words(NoiseState state)
{
    // Called only where the summary holds no noise figure, so these words take the place of the
    // number. A state of measured shares the digital silence wording.
    switch (state) {
    case NoiseState::measured:
    case NoiseState::digital_silence:
        break;
    case NoiseState::masked:
        return "masked by the decay in every silence";
    case NoiseState::not_captured:
        return "no silence captured";
    }
    return "digital silence";
}

using Json = nlohmann::ordered_json;

const char* polarity(const ChannelReport& c) { return c.inverted ? "inverted" : "normal"; }

// The text report's polarity: why not, where the tones did not tell it.
constexpr const char* unresolved_polarity = "not resolved: the tones' phases do not tell it";

// ---- readable text

// printf into a std::string.  The command never sets a locale, so the
// decimal point is always a point.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Holds one formatted piece of at most 255 characters and its terminator. Text of free length,
    // such as file names and reasons, is joined with + by the callers instead, since a longer
    // piece would be cut here.
    std::array<char, 256> text{};
    va_list args;
    va_start(args, fmt);
    // vsnprintf returns the length the whole text would have had, not what it stored, so the
    // length is capped before the buffer is read: 300 wanted characters give a string of 255. A
    // negative result, an encoding error, gives an empty string.
    int n = std::vsnprintf(text.data(), text.size(), fmt, args);
    va_end(args);
    return n < 0 ? std::string()
                 : std::string(text.data(), std::min<std::size_t>(n, text.size() - 1));
}

// `v` to `decimals` places; a value that rounds to zero prints as zero,
// without the minus sign of a tiny negative one.
std::string fixed(double v, int decimals)
{
    std::string text = fixed_decimal(v, decimals);
    // Without any digit from 1 to 9 the printed value is zero, whatever v was: -0.004 to 2 places
    // is "-0.00" and loses its sign, while -0.01 keeps it because of the 1. The test is on the
    // text, so it follows the rounding actually printed.
    if (text.find_first_of("123456789") == std::string::npos && text[0] == '-') {
        text.erase(0, 1);
    }
    return text;
}

// A figure right-aligned in `width` or, where it is absent, a dash.  The
// tables' columns are wide enough for any figure they can hold (see
// tone_columns); one wider still would stand apart from the figure before
// it, by one space, rather than run into it.
std::string figure(int width, int decimals, std::optional<double> v)
{
    std::string text = v ? fixed(*v, decimals) : std::string("-");
    const auto column = static_cast<std::size_t>(width);
    text.insert(0, text.size() < column ? column - text.size() : 1, ' ');
    return text;
}

constexpr double percent = 100;

// THD in percent of the fundamental's amplitude, 100 * 10^(dB / 20), to two
// digits: the readout many analysers give beside the decibels.
std::string thd_percent(std::optional<double> thd_db)
{
    // -60 dB is 100 * 10^-3 = 0.1 percent. The g conversion drops trailing zeros and turns to
    // exponent form below 0.0001, so -126 dB reads 5e-05. Both branches fill 8 characters, which
    // the tone table relies on.
    return thd_db ? format("%8.2g", percent * portable::exp10(*thd_db / 20)) : format("%8s", "-");
}

// The tone where a figure is largest, for the summary's "worst" lines.
std::optional<std::int16_t> worst_tone(const ChannelReport& c,
                                       std::optional<double> ToneResult::*figure_of)
{
    // The member pointer lets one scan serve both THD and THD+N. Missing tones and absent figures
    // are passed over, and the strict comparison keeps the first of equal tones; in decibels the
    // larger is the worse, -50 over -70. The result is empty when no tone has the figure. The
    // figure printed beside it comes from the summary, so the two agree only while the summary
    // takes its worst over the same tones.
    std::optional<std::int16_t> tone;
    std::optional<double> worst;
    for (const auto& t : c.tones) {
        const auto& v = t.*figure_of;
        if (!t.missing && v && (!worst || *v > *worst)) {
            worst = v;
            tone = t.tone;
        }
    }
    return tone;
}

// The unit goes with the number only: an absent value reads "n/a" alone.
std::string db_or_none(std::optional<double> v, const char* unit, int decimals = 2)
{
    return v ? fixed(*v, decimals) + " " + unit : std::string("n/a");
}

constexpr int gain_decimals = 3;  // as in the table: a thousandth of a dB shows

// The tone table's columns, each wide enough for a space and the widest
// figure it can hold.  A measured tone stands within 3000 ppm of its
// nominal frequency (11033.0000 Hz at most), outweighs its harmonics and
// the rest of its window (THD and THD+N at most a few dB), and stands above
// a noise no file holds below the smallest float, -897 dBFS: its level
// prints in 7 characters (-897.14), its gain in 8 (-897.140), its phase in
// 7 (-179.99), its THD and THD+N in 6 (-897.1).
struct ToneColumns {
    int frequency = 12;
    int level = 8;
    int gain = 9;
    int phase = 8;
    int thd = 8;
    int thdn = 8;
};
constexpr ToneColumns tone_columns;

// Empty without a tone, so that it can be appended after "n/a" as well as after a figure.
std::string at_tone(std::optional<std::int16_t> tone)
{
    return tone ? format(" at tone %d", *tone) : std::string();
}

// "1 sample", "765 samples".
std::string samples_text(std::int64_t n)
{
    return std::to_string(n) + (n == 1 ? " sample" : " samples");
}

// A room that rings past the silences leaves no tone steady enough to
// read the clock by.
constexpr const char* unresolved_clock = "not resolved: the room rings too long";

// Below this the uncertainty does not show at the clock's three decimals.
constexpr double shown_uncertainty_ppm = 0.0005;
constexpr int clock_decimals = 3;

// The clock, or why there is none: "12.345 ppm", "-0.72 ppm (+/-0.60)" to
// the decimals its uncertainty leaves, "not resolved: the tones disagree
// by +/-2.2 ppm".
std::string clock_text(const ChannelReport& c)
{
    const std::optional<double>& u = c.clock_uncertainty_ppm;
    // The uncertainty to two significant digits, and no more decimals than
    // the clock's three.
    const int decimals =
        u && *u >= shown_uncertainty_ppm
            ? std::clamp(1 - static_cast<int>(std::floor(portable::log10(*u))), 0, clock_decimals)
            : clock_decimals;
    const std::string spread = u ? "+/-" + fixed(*u, decimals) : std::string();
    if (!c.clock_resolved) {
        if (c.clock_tones_disagree)
            return "not resolved: the tones disagree" + (u ? " by " + spread + " ppm" : "");
        return unresolved_clock;
    }
    if (!u || *u < shown_uncertainty_ppm)
        return fixed(c.clock_ppm, clock_decimals) + " ppm";
    return fixed(c.clock_ppm, decimals) + " ppm (" + spread + ")";
}

// "drift +10.000 ppm/s, wow and flutter 0.1086 % peak, 0.0705 % RMS", then
// its rate and what the tones were measured against.
std::string speed_text(const Speed& s)
{
    const std::string drift = fixed(s.drift_ppm_per_s, 3);
    std::string line = "  speed      drift " + (drift[0] == '-' ? drift : "+" + drift) +
                       " ppm/s, wow and flutter ";
    std::string rate;
    if (s.wow_flutter_peak_pct && s.wow_flutter_rms_pct) {
        line += fixed(*s.wow_flutter_peak_pct, 4) + " % peak, " + fixed(*s.wow_flutter_rms_pct, 4) +
                " % RMS";
        rate = s.dominant_hz ? "at " + fixed(*s.dominant_hz, 2) + " Hz; "
                             : std::string("its rate not resolved; ");
    } else {
        line += "not resolved";
    }
    return line + "\n             " + rate + "tones measured against the tracked time base\n";
}

void channel_text(std::string& out, const ChannelReport& c, const std::vector<LimitResult>& limits)
{
    out += format("\nchannel %d\n", c.channel);
    if (!c.found) {
        out += "  no ladder found: " + c.reason + "\n";
        return;
    }
    out +=
        "  start      " + fixed(c.start_s, 6) + " s (" + fixed(c.start_samples, 3) + " samples)\n";
    out += format("  ladders    %lld complete in the capture\n",
                  static_cast<long long>(c.ladders_found));
    out += format("  polarity   %s\n", c.polarity_resolved ? polarity(c) : unresolved_polarity);
    out += "  clock      " + clock_text(c) + "\n";
    // Only where the tones were measured against the tracked time base: a
    // constant speed's report stays as it was.
    if (c.speed && c.speed->varies)
        out += speed_text(*c.speed);
    if (c.bit_exact) {
        out += "  bit-exact  yes\n";
    } else if (c.differing_samples) {
        out += "  bit-exact  no, " +
               (*c.differing_samples == 1 ? std::string("1 sample differs")
                                          : samples_text(*c.differing_samples) + " differ") +
               "\n";
    } else {
        out += "  bit-exact  no\n";
    }
    out += "  clipped    " + samples_text(c.clipped_samples);
    const auto past = std::count_if(c.tones.begin(), c.tones.end(),
                                    [](const ToneResult& t) { return t.clipped; });
    if (past > 0) {
        const ToneResult& first = *std::find_if(c.tones.begin(), c.tones.end(),
                                                [](const ToneResult& t) { return t.clipped; });
        out += past == 1 ? format(", tone %d driven past full scale", first.tone)
                         : format(", %d tones driven past full scale, the first tone %d",
                                  static_cast<int>(past), first.tone);
    }
    out += "\n";
    if (c.nonfinite_samples > 0) {
        out += "  non-finite " + samples_text(c.nonfinite_samples) +
               " (not a number, infinite or beyond full scale)\n";
    }
    if (c.window_from_ms) {
        out += "  windows    from " + fixed(*c.window_from_ms, 0) +
               " ms into each slot: the path rings past the 20 ms guard\n";
    }
    if (c.dropouts.empty()) {
        out += "  dropouts   none\n";
    }
    for (const auto& d : c.dropouts) {
        out += format("  dropout    at %.4f s", d.time_s);
        out += d.tone ? format(", in tone %d\n", *d.tone) : std::string(", in a silence\n");
        if (!d.placed) {
            out += "             where in the tone, unknown: whole periods of it moved leave "
                   "no mark\n";
        }
        if (d.retimed_samples) {
            out += format("             phases after it are against the start re-timed by %.2f "
                          "samples\n",
                          *d.retimed_samples);
        }
    }

    out += "\n  tone  nominal   frequency   level     gain   phase     THD     THD   THD+N\n"
           "           (Hz)        (Hz)  (dBFS)     (dB)   (deg)    (dB)     (%)    (dB)\n";
    for (const auto& t : c.tones) {
        out += format("  %4d  %7d", t.tone, t.nominal_hz);
        if (t.missing) {
            out += "     missing: " + std::string(state_words(t.state)) + "\n";
            continue;
        }
        out += figure(tone_columns.frequency, 4, t.frequency_hz) +
               figure(tone_columns.level, 2, t.level_dbfs) +
               figure(tone_columns.gain, gain_decimals, t.gain_db) +
               figure(tone_columns.phase, 2, t.phase_deg) + figure(tone_columns.thd, 1, t.thd_db) +
               thd_percent(t.thd_db) + figure(tone_columns.thdn, 1, t.thdn_db) + "\n";
    }

    // The decays, against the frequency of the tone each follows, are the
    // room's: a digital path reads none.
    out += "\n" +
           format("  %18s    %12s%12s%13s%10s\n", "silence after tone", "noise", "DC", "decay",
                  "tone") +
           format("  %18s    %12s%12s%13s%10s\n", "", "(dBFS)", "(dBFS)", "(ms)", "(Hz)");
    std::size_t masked = 0;
    for (const auto& s : c.silences) {
        masked += s.noise_state == NoiseState::masked;
        out += format("  %18d    ", s.after_tone);
        out += s.noise_dbfs ? format("%12.2f", *s.noise_dbfs)
                            : format("%12s", names_of(s.noise_state).words);
        out += figure(12, 2, s.dc_dbfs) +
               (s.decay_ms ? figure(13, 1, s.decay_ms)
                           : format("%13s", names_of(s.decay_state).words)) +
               format("%10d\n", frequency(s.after_tone));
    }

    const Summary& s = c.summary;
    out += "\n  summary\n";
    out += "    gain       " + db_or_none(s.gain_min_db, "dB", gain_decimals) + " to " +
           db_or_none(s.gain_max_db, "dB", gain_decimals) + ", ripple " +
           db_or_none(s.ripple_db, "dB", gain_decimals) + "\n";
    out += "    worst THD  " + db_or_none(s.worst_thd_db, "dB") +
           at_tone(worst_tone(c, &ToneResult::thd_db)) + ", THD+N " +
           db_or_none(s.worst_thdn_db, "dB") + at_tone(worst_tone(c, &ToneResult::thdn_db)) + "\n";
    const std::string loudest = masked == 0
                                    ? std::string(" dBFS (the loudest silence)")
                                    : format(" dBFS (the loudest silence; %zu masked)", masked);
    out += "    noise      " +
           (s.noise_dbfs ? fixed(*s.noise_dbfs, 2) + loudest
                         : std::string(summary_noise_words(s.noise_state))) +
           ", SNR " + db_or_none(s.snr_db, "dB") + "\n";

    if (!limits.empty()) {
        out += "\n  limits\n";
        for (const auto& l : limits) {
            out += std::string(l.passed ? "    passed  " : "    FAILED  ") +
                   (l.passed ? limit_name(l) : describe_failure(l)) + "\n";
        }
    }
}

// ---- JSON

// The report's JSON is written as it is built, each scalar dumped by
// nlohmann's json, so that the text is byte for byte what one tree of them
// would dump to, without the tree: a json array or object allocates as it
// is destroyed, which ends the process where memory has run out (and the
// report is shaped in turn with other files' measuring).
template <typename T>
std::string scalar(const T& v)
{
    // A file name need not be UTF-8; JSON must be.
    return Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename T>
std::string or_null(const std::optional<T>& v)
{
    return v ? scalar(*v) : "null";
}

// An object's members, in the order added.
class Members {
public:
    Members& add(const char* key, const std::string& value)
    {
        text_ += text_.empty() ? "{\"" : ",\"";
        text_ += key;
        text_ += "\":";
        text_ += value;
        return *this;
    }
    std::string object() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

// An array's elements, in the order added.
class Elements {
public:
    void add(const std::string& value)
    {
        text_ += text_.empty() ? "[" : ",";
        text_ += value;
    }
    std::string array() const { return text_.empty() ? "[]" : text_ + "]"; }

private:
    std::string text_;
};

std::string tone_json(const ToneResult& t)
{
    return Members()
        .add("tone", scalar(t.tone))
        .add("nominal_hz", scalar(t.nominal_hz))
        .add("state", scalar(state_name(t.state)))
        .add("missing", scalar(t.missing))
        .add("dropout", scalar(t.dropout))
        .add("clipped", scalar(t.clipped))
        .add("frequency_hz", or_null(t.frequency_hz))
        .add("level_dbfs", or_null(t.level_dbfs))
        .add("gain_db", or_null(t.gain_db))
        .add("phase_deg", or_null(t.phase_deg))
        .add("thd_db", or_null(t.thd_db))
        .add("harmonics", or_null(t.harmonics))
        .add("thdn_db", or_null(t.thdn_db))
        .object();
}

std::string summary_json(const Summary& s)
{
    return Members()
        .add("gain_min_db", or_null(s.gain_min_db))
        .add("gain_max_db", or_null(s.gain_max_db))
        .add("ripple_db", or_null(s.ripple_db))
        .add("worst_thd_db", or_null(s.worst_thd_db))
        .add("worst_thdn_db", or_null(s.worst_thdn_db))
        .add("noise_state", scalar(names_of(s.noise_state).name))
        .add("noise_dbfs", or_null(s.noise_dbfs))
        .add("snr_db", or_null(s.snr_db))
        .object();
}

std::string limit_json(const LimitResult& l)
{
    Members m;
    m.add("name", scalar(l.name));
    if (l.flag) {
        return m.add("limit", scalar(true))
            .add("value", scalar(l.passed))
            .add("passed", scalar(l.passed))
            .object();
    }
    std::string value = or_null(l.value);
    if (l.count) {
        value = l.value ? scalar(std::llround(*l.value)) : "null";
    }
    m.add("limit", l.count ? scalar(std::llround(l.limit)) : scalar(l.limit))
        .add("value", value)
        .add("passed", scalar(l.passed));
    if (l.per_tone) {
        Elements band;
        if (l.band) {
            band.add(scalar(l.band->low_hz));
            band.add(scalar(l.band->high_hz));
        }
        m.add("band_hz", l.band ? band.array() : "null")
            .add("missing_tones", scalar(l.missing_tones))
            .add("clipped_tones", scalar(l.clipped_tones));
    }
    return m.object();
}

// The track's points to a tenth of a millisecond and a thousandth of a ppm,
// and the dominant rate to the thousandth of a hertz its search steps by:
// far below what they resolve, and a track of 640 points stays short.
constexpr int track_time_decimals = 4;
constexpr int track_ppm_decimals = 3;
constexpr int rate_decimals = 3;

std::string speed_json(const ChannelReport& c)
{
    if (!c.found || !c.speed)
        return "null";
    const Speed& s = *c.speed;
    Elements track;
    for (const SpeedTrackPoint& p : s.track) {
        Elements point;
        point.add(fixed(p.time_s, track_time_decimals));
        point.add(fixed(p.ppm, track_ppm_decimals));
        track.add(point.array());
    }
    return Members()
        .add("mean_ppm", c.clock_resolved ? scalar(s.mean_ppm) : "null")
        .add("drift_ppm_per_s", scalar(s.drift_ppm_per_s))
        .add("wow_flutter_peak_pct", or_null(s.wow_flutter_peak_pct))
        .add("wow_flutter_rms_pct", or_null(s.wow_flutter_rms_pct))
        .add("dominant_hz", s.dominant_hz ? fixed(*s.dominant_hz, rate_decimals) : "null")
        .add("tracked", scalar(s.varies))
        .add("track", track.array())
        .object();
}

std::string channel_json(const ChannelReport& c, const std::vector<LimitResult>& limits)
{
    Members m;
    m.add("channel", scalar(c.channel)).add("found", scalar(c.found));
    if (!c.found) {
        m.add("reason", scalar(c.reason));
    }
    m.add("ladders_found", scalar(c.ladders_found));
    const auto when_found = [&c](const std::string& v) { return c.found ? v : "null"; };
    m.add("start_s", when_found(scalar(c.start_s)))
        .add("start_samples", when_found(scalar(c.start_samples)))
        .add("polarity", c.polarity_resolved ? when_found(scalar(polarity(c))) : "null")
        .add("clock_ppm", c.clock_resolved ? when_found(scalar(c.clock_ppm)) : "null")
        .add("clock_uncertainty_ppm", c.found ? or_null(c.clock_uncertainty_ppm) : "null")
        .add("speed", speed_json(c))
        .add("bit_exact", when_found(scalar(c.bit_exact)))
        .add("differing_samples", c.found ? or_null(c.differing_samples) : "null")
        .add("clipped_samples", when_found(scalar(c.clipped_samples)))
        .add("nonfinite_samples", when_found(scalar(c.nonfinite_samples)))
        .add("window_from_ms", c.found ? or_null(c.window_from_ms) : "null");
    Elements dropouts;
    Elements tones;
    Elements silences;
    for (const auto& d : c.dropouts) {
        dropouts.add(Members()
                         .add("time_s", scalar(d.time_s))
                         .add("tone", or_null(d.tone))
                         .add("retimed_samples", or_null(d.retimed_samples))
                         .add("placed", scalar(d.placed))
                         .object());
    }
    for (const auto& t : c.tones) {
        tones.add(tone_json(t));
    }
    for (const auto& s : c.silences) {
        silences.add(Members()
                         .add("after_tone", scalar(s.after_tone))
                         .add("noise_state", scalar(names_of(s.noise_state).name))
                         .add("noise_dbfs", or_null(s.noise_dbfs))
                         .add("dc_dbfs", or_null(s.dc_dbfs))
                         .add("decay_state", scalar(names_of(s.decay_state).name))
                         .add("decay_ms", or_null(s.decay_ms))
                         .object());
    }
    m.add("dropouts", when_found(dropouts.array()))
        .add("tones", when_found(tones.array()))
        .add("silences", when_found(silences.array()))
        .add("summary", when_found(summary_json(c.summary)));
    Elements checked;
    for (const auto& l : limits) {
        checked.add(limit_json(l));
    }
    m.add("limits", checked.array());
    return m.object();
}

// ---- CSV

// The shortest text that reads back as the same double.
std::string number(double v)
{
    // An infinity or a NaN becomes an empty field, the same as an absent figure; in JSON nlohmann
    // writes null for one.
    if (!std::isfinite(v)) {
        return {};
    }
    return shortest_decimal(v);
}

template <typename T>
std::string field(const std::optional<T>& v)
{
    if (!v) {
        return {};
    }
    // std::to_string would print a floating-point value to six places and lose small ones,
    // 0.0000001 becoming 0.000000, so those go through number(); integers are exact either way.
    if constexpr (std::is_floating_point_v<T>) {
        return number(*v);
    } else {
        return std::to_string(*v);
    }
}

// A C string passed to field() would convert to bool and come out as "true", so text such as the
// polarity goes into a row without it.
std::string field(bool v) { return v ? "true" : "false"; }

// Quoted only when it must be (RFC 4180): a comma, a quote or a line end.
std::string quoted(const std::string& text)
{
    // The quotes inside are doubled as the text is copied: a"b becomes "a""b" with its outer
    // quotes. Text without any of these characters is returned unchanged.
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string q = "\"";
    for (char ch : text) {
        q += ch;
        if (ch == '"') {
            q += '"';
        }
    }
    return q + "\"";
}

// The order of the names is the order in which csv_rows fills a row, and nothing checks one
// against the other: the first 12 belong to the channel, the last 14 to the tone's part of the
// row. A column added or moved must change in both places, and the array's size with it, because a
// size larger than the list leaves null pointers that csv_header would turn into strings.
constexpr std::array<const char*, 26> csv_fields = {"file",
                                                    "channel",
                                                    "found",
                                                    "reason",
                                                    "start_s",
                                                    "start_samples",
                                                    "polarity",
                                                    "clock_ppm",
                                                    "bit_exact",
                                                    "differing_samples",
                                                    "clipped_samples",
                                                    "nonfinite_samples",
                                                    "tone",
                                                    "nominal_hz",
                                                    "missing",
                                                    "frequency_hz",
                                                    "level_dbfs",
                                                    "gain_db",
                                                    "phase_deg",
                                                    "thd_db",
                                                    "harmonics",
                                                    "thdn_db",
                                                    "state",
                                                    "dropout",
                                                    "ladders_found",
                                                    "clipped"};

// Where the field named `name` stands in a row.
constexpr std::size_t field_index(std::string_view name)
{
    std::size_t i = 0;
    // Compares the text, not the pointers, since `name` is a string_view. An unknown name gives
    // csv_fields.size(), one past the last column, so callers must pass a name that is in the
    // table.
    while (i < csv_fields.size() && csv_fields[i] != name) {
        ++i;
    }
    return i;
}

// Joins the fields as they are: any that may hold a comma, a quote or a line end must have gone
// through quoted() first.
std::string row(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            line += ',';
        }
        line += fields[i];
    }
    return line + "\n";
}

}  // namespace

std::string text_report(const FileReport& report, const FileLimits& limits)
{
    const FileFormat& f = report.format;
    std::string out = shown_name(report.file) + "\n";
    if (report.source) {
        out += "  source     " + shown_name(*report.source) + "\n";
    }
    out += format("  format     %s %s, %d Hz, %d channel%s, %lld frames (%.3f s)\n",
                  f.container.c_str(), f.subtype.c_str(), f.sample_rate, f.channels,
                  f.channels == 1 ? "" : "s", static_cast<long long>(f.frames),
                  f.sample_rate > 0 ? static_cast<double>(f.frames) / f.sample_rate : 0.0);
    if (f.header_frames > 0 && f.sample_rate > 0) {
        out += format("  ended      at %.3f s, before the %.3f s its header gives\n",
                      static_cast<double>(f.frames) / f.sample_rate,
                      static_cast<double>(f.header_frames) / f.sample_rate);
    }
    if (report.xruns) {
        out += format("  xruns      %lld\n", static_cast<long long>(*report.xruns));
    }
    for (std::size_t i = 0; i < report.channels.size(); ++i) {
        channel_text(out, report.channels[i],
                     i < limits.size() ? limits[i] : std::vector<LimitResult>{});
    }
    return out;
}

std::string json_report(const FileReport& report, const FileLimits& limits)
{
    const FileFormat& f = report.format;
    Members format;
    format.add("sample_rate", scalar(f.sample_rate))
        .add("channels", scalar(f.channels))
        .add("frames", scalar(f.frames))
        .add("subtype", scalar(f.subtype));
    if (f.header_frames > 0) {
        format.add("header_frames", scalar(f.header_frames));
    }
    Members m;
    m.add("file", scalar(report.file)).add("format", format.object());
    if (report.xruns) {
        m.add("xruns", scalar(*report.xruns));
    }
    if (report.source) {
        m.add("source", scalar(*report.source));
    }
    Elements channels;
    for (std::size_t i = 0; i < report.channels.size(); ++i) {
        channels.add(channel_json(report.channels[i],
                                  i < limits.size() ? limits[i] : std::vector<LimitResult>{}));
    }
    m.add("channels", channels.array());
    return m.object() + "\n";
}

std::string csv_header()
{
    std::vector<std::string> names(csv_fields.begin(), csv_fields.end());
    return row(names);
}

std::string csv_rows(const FileReport& report)
{
    std::string out;
    for (const auto& c : report.channels) {
        std::vector<std::string> head = {quoted(report.file), std::to_string(c.channel),
                                         field(c.found), quoted(c.found ? "" : c.reason)};
        if (!c.found) {
            head.resize(csv_fields.size());
            head[field_index("ladders_found")] = std::to_string(c.ladders_found);
            out += row(head);
            continue;
        }
        head.insert(head.end(),
                    {number(c.start_s), number(c.start_samples),
                     c.polarity_resolved ? polarity(c) : std::string(),
                     c.clock_resolved ? number(c.clock_ppm) : std::string(), field(c.bit_exact),
                     field(c.differing_samples), std::to_string(c.clipped_samples),
                     std::to_string(c.nonfinite_samples)});
        for (const auto& t : c.tones) {
            std::vector<std::string> fields = head;
            fields.insert(fields.end(),
                          {std::to_string(t.tone), std::to_string(t.nominal_hz), field(t.missing),
                           field(t.frequency_hz), field(t.level_dbfs), field(t.gain_db),
                           field(t.phase_deg), field(t.thd_db), field(t.harmonics),
                           field(t.thdn_db), state_name(t.state), field(t.dropout),
                           std::to_string(c.ladders_found), field(t.clipped)});
            out += row(fields);
        }
    }
    return out;
}

}  // namespace toneladder::measure
