/*
 * Checks the text of limit options, judges one channel's measurements against the limits that are
 * set, and words the failures. check_limits builds one result per limit: helpers pick the worst
 * covered tone and compare it, and over_tones then adds the tones that are missing or clipped.
 * Unusable samples overrule all of these verdicts at the end. describe_failure reads the same
 * result fields back in order of precedence to make one line of text.
 */
#include "measure/files/verdict.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <string_view>

#include "measure/files/typed_number.h"

namespace toneladder::measure {

namespace {

// The figure furthest on the wrong side and the tone it belongs to. Both are empty when no covered
// tone has a figure; a ripple has a value but no tone, as it comes from two of them.
struct Worst {
    std::optional<double> value;
    std::optional<std::int16_t> tone;
};

// The tones a per-tone limit judges: inside the band and below Nyquist.
// Above Nyquist a tone cannot be there, so it is outside every limit.
bool covered(const ToneResult& t, const std::optional<Band>& band, double sample_rate_hz)
{
    const double f_hz = t.nominal_hz;
    // Nyquist itself is excluded while both band edges are included: at a sample rate of 8000 Hz a
    // tone at 4000 Hz is not covered, but a band of 200-4000 Hz holds it at higher rates.
    return f_hz < sample_rate_hz / 2 && (!band || (band->low_hz <= f_hz && f_hz <= band->high_hz));
}

// The tone whose figure lies furthest on the wrong side: the largest when
// `higher_is_worse`, else the smallest, over the covered tones.  Missing
// tones and absent figures take no part: the caller fails them.
Worst worst_tone(const ChannelReport& channel, const std::optional<Band>& band,
                 double sample_rate_hz,
                 const std::function<std::optional<double>(const ToneResult&)>& figure,
                 bool higher_is_worse)
{
    Worst worst;
    for (const auto& t : channel.tones) {
        std::optional<double> v =
            t.missing || !covered(t, band, sample_rate_hz) ? std::nullopt : figure(t);
        if (!v) {
            continue;
        }
        // The comparison is strict, so among equal figures the first tone in the list is the one
        // named.
        if (!worst.value || (higher_is_worse ? *v > *worst.value : *v < *worst.value)) {
            worst = {v, t.tone};
        }
    }
    return worst;
}

// The covered tones whose `flag` is set: missing, or clipped.
std::vector<std::int16_t> covered_where(const ChannelReport& channel,
                                        const std::optional<Band>& band, double sample_rate_hz,
                                        bool ToneResult::*flag)
{
    std::vector<std::int16_t> tones;
    for (const auto& t : channel.tones) {
        if (t.*flag && covered(t, band, sample_rate_hz)) {
            tones.push_back(t.tone);
        }
    }
    return tones;
}

// The ripple, (max - min gain) / 2, over the covered tones measured.
std::optional<double> ripple_db(const ChannelReport& channel, const std::optional<Band>& band,
                                double sample_rate_hz)
{
    const Worst low = worst_tone(channel, band, sample_rate_hz, &ToneResult::gain_db, false);
    const Worst high = worst_tone(channel, band, sample_rate_hz, &ToneResult::gain_db, true);
    // Both searches look at the same tones, so a lowest gain means there is a highest one too.
    // Gains from -1.5 to 0.5 dB give a ripple of 1 dB, and a single tone gives 0.
    if (!low.value) {
        return std::nullopt;
    }
    return (*high.value - *low.value) / 2;
}

// Starts a result with its name, unit and limit; the caller still has to set the verdict.
LimitResult named(const char* name, const char* unit, double limit)
{
    LimitResult r;
    r.name = name;
    r.unit = unit;
    r.limit = limit;
    return r;
}

// Passes when there is no figure at all, leaving missing tones for over_tones to fail. Callers
// that need a figure, or compare the other way, overwrite `passed` afterwards.
LimitResult at_most(const char* name, const char* unit, double limit, Worst worst)
{
    LimitResult r = named(name, unit, limit);
    r.value = worst.value;
    r.tone = worst.tone;
    r.passed = !worst.value || *worst.value <= limit;
    return r;
}

// A limit on every covered tone: a missing one fails it, and so does one
// driven past full scale.
LimitResult over_tones(LimitResult r, const ChannelReport& channel, const std::optional<Band>& band,
                       double sample_rate_hz)
{
    r.per_tone = true;
    r.band = band;
    r.missing_tones = covered_where(channel, band, sample_rate_hz, &ToneResult::missing);
    r.clipped_tones = covered_where(channel, band, sample_rate_hz, &ToneResult::clipped);
    // This can turn a pass into a failure but never the reverse, so the comparison with the limit
    // must be made before.
    r.passed = r.passed && r.missing_tones.empty() && r.clipped_tones.empty();
    return r;
}

// Whether a limit other than max_dropouts is set. The band does not count, as it only narrows the
// others.
bool any_other_limit(const Limits& l)
{
    return l.max_ripple_db || l.max_thd_db || l.max_thdn_db || l.max_noise_dbfs ||
           l.max_clock_ppm || l.min_gain_db || l.max_gain_db || l.bit_exact;
}

// The limit as the user wrote it; the measurement to a hundredth, the
// resolution the readable report shows.
std::string as_given(double v, const char* unit)
{
    char text[64];
    // Without a unit the shorter format leaves off the trailing space; printf ignores the argument
    // it does not use.
    std::snprintf(text, sizeof text, *unit != '\0' ? "%g %s" : "%g", v, unit);
    return text;
}

std::string as_measured(double v, const char* unit)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %s", v, unit);
    return text;
}

std::string tone_named(std::int16_t tone)
{
    return "tone " + std::to_string(tone) + " (" + std::to_string(frequency(tone)) + " Hz)";
}

// "tone 12 (4000 Hz) missing", or "36 tones missing, the first tone 5 (2250 Hz)".
std::string tones_that(const std::vector<std::int16_t>& tones, const std::string& what)
{
    // The list must not be empty, as front() needs an element; describe_failure checks that before
    // it calls.
    const std::string first = tone_named(tones.front());
    if (tones.size() == 1) {
        return first + " " + what;
    }
    return std::to_string(tones.size()) + " tones " + what + ", the first " + first;
}

}  // namespace

namespace {

constexpr char band_separator = '-';

// Whether at least one tone of the ladder lies in the band, edges included. Tones are numbered
// from 1 to tone_count.
bool holds_a_tone(const Band& band)
{
    for (std::int16_t t = 1; t <= tone_count; ++t) {
        if (band.low_hz <= frequency(t) && frequency(t) <= band.high_hz) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string limit_value_problem(const std::string& text)
{
    return typed_decimal(text) ? std::string() : "'" + text + "' is not a finite number";
}

std::string magnitude_limit_problem(const std::string& text)
{
    const std::optional<double> value = typed_decimal(text);
    return value && *value >= 0 ? std::string() : "'" + text + "' is not a finite number from 0";
}

// No upper bound is passed, so the message ends at "from 0".
std::string dropout_count_problem(const std::string& text) { return whole_number_problem(text, 0); }

std::string band_problem(const std::string& text)
{
    // The first dash splits the text, so the low end can have neither a sign nor a negative
    // exponent: "200-4000" gives 200 and 4000, while "-5-100" has an empty low end and is refused.
    const std::size_t dash = text.find(band_separator);
    const std::optional<double> low = dash == std::string::npos
                                          ? std::nullopt
                                          : typed_decimal(std::string_view(text).substr(0, dash));
    const std::optional<double> high = dash == std::string::npos
                                           ? std::nullopt
                                           : typed_decimal(std::string_view(text).substr(dash + 1));
    if (!low || !high || *low < 0 || *high < *low) {
        return "'" + text + "' is not LO-HI in Hz, 0 <= LO <= HI";
    }
    if (!holds_a_tone({*low, *high})) {
        return "'" + text + "' holds no tone (the tones lie at " + std::to_string(frequency(1)) +
               " to " + std::to_string(frequency(tone_count)) + " Hz)";
    }
    return {};
}

// Expects text that band_problem has accepted. It reports no error itself: an end that cannot be
// read becomes 0, and without a dash both ends are read from the whole text, since npos + 1 wraps
// to 0.
Band band_of(const std::string& text)
{
    const std::size_t dash = text.find(band_separator);
    const std::string_view all(text);
    return {typed_decimal(all.substr(0, dash)).value_or(0),
            typed_decimal(all.substr(dash + 1)).value_or(0)};
}

std::vector<LimitResult> check_limits(const ChannelReport& channel, const Limits& limits,
                                      double sample_rate_hz)
{
    const std::optional<Band>& band = limits.band;
    std::vector<LimitResult> results;
    if (limits.max_ripple_db) {
        results.push_back(over_tones(at_most("max-ripple", "dB", *limits.max_ripple_db,
                                             {ripple_db(channel, band, sample_rate_hz), {}}),
                                     channel, band, sample_rate_hz));
    }
    if (limits.max_thd_db) {
        results.push_back(over_tones(
            at_most("max-thd", "dB", *limits.max_thd_db,
                    worst_tone(channel, band, sample_rate_hz, &ToneResult::thd_db, true)),
            channel, band, sample_rate_hz));
    }
    if (limits.max_thdn_db) {
        results.push_back(over_tones(
            at_most("max-thdn", "dB", *limits.max_thdn_db,
                    worst_tone(channel, band, sample_rate_hz, &ToneResult::thdn_db, true)),
            channel, band, sample_rate_hz));
    }
    if (limits.max_noise_dbfs) {
        // Starts without a figure; the loop then keeps the loudest silence and the tone before it.
        LimitResult r = at_most("max-noise", "dBFS", *limits.max_noise_dbfs, {});
        for (const auto& s : channel.silences) {
            if (s.noise_dbfs && (!r.value || *s.noise_dbfs > *r.value)) {
                r.value = s.noise_dbfs;
                r.after_tone = s.after_tone;
            }
        }
        // Having no noise figure fails the limit only when the channel's noise state says it was
        // masked; otherwise the limit passes without a value.
        r.masked = !r.value && channel.summary.noise_state == NoiseState::masked;
        r.passed = r.value ? *r.value <= r.limit : !r.masked;
        results.push_back(r);
    }
    if (limits.max_clock_ppm) {
        LimitResult r = named("max-clock", "ppm", *limits.max_clock_ppm);
        // A clock the room leaves unresolved may be anything.
        if (channel.clock_resolved)
            r.value = channel.clock_ppm;
        // The value keeps its sign for the report but is judged by its size: -30 ppm fails a limit
        // of 20.
        r.passed = channel.clock_resolved && std::abs(channel.clock_ppm) <= r.limit;
        results.push_back(r);
    }
    if (limits.min_gain_db) {
        LimitResult r =
            at_most("min-gain", "dB", *limits.min_gain_db,
                    worst_tone(channel, band, sample_rate_hz, &ToneResult::gain_db, false));
        // Replaces the verdict of at_most, which compares the other way. A channel with no gain
        // figure among the covered tones fails here instead of passing.
        r.passed = r.value && *r.value >= r.limit;
        results.push_back(over_tones(r, channel, band, sample_rate_hz));
    }
    if (limits.max_gain_db) {
        LimitResult r =
            at_most("max-gain", "dB", *limits.max_gain_db,
                    worst_tone(channel, band, sample_rate_hz, &ToneResult::gain_db, true));
        // The same comparison as in at_most, except that having no figure fails.
        r.passed = r.value && *r.value <= r.limit;
        results.push_back(over_tones(r, channel, band, sample_rate_hz));
    }
    if (limits.bit_exact) {
        // A yes-or-no limit: the value is 1 or 0 against a limit of 1, and `flag` tells
        // describe_failure to leave these numbers out.
        LimitResult r = named("bit-exact", "", 1);
        r.flag = true;
        r.value = channel.bit_exact ? 1 : 0;
        r.passed = channel.bit_exact;
        r.differing_samples = channel.differing_samples;
        results.push_back(r);
    }
    // A dropout limit that was given wins. Otherwise setting some other limit brings in a limit of
    // 0 dropouts, so that asking for max-thd alone also fails a channel with one dropout. With no
    // limits set at all, none is added and the results stay empty.
    const std::optional<std::int64_t> max_dropouts = limits.max_dropouts ? limits.max_dropouts
                                                     : any_other_limit(limits)
                                                         ? std::optional<std::int64_t>(0)
                                                         : std::nullopt;
    if (max_dropouts) {
        LimitResult r = named("max-dropouts", "", static_cast<double>(*max_dropouts));
        r.count = true;
        const auto count = static_cast<std::int64_t>(channel.dropouts.size());
        r.value = static_cast<double>(count);
        // Compared as integers; the doubles in the result are there for reporting.
        r.passed = count <= *max_dropouts;
        if (!channel.dropouts.empty()) {
            r.first_dropout = channel.dropouts.front();
        }
        results.push_back(r);
    }
    // Samples that are no sound at all make every figure doubtful, however
    // it reads once they are left out.
    if (channel.nonfinite_samples > 0) {
        for (LimitResult& r : results) {
            r.passed = false;
            r.nonfinite_samples = channel.nonfinite_samples;
        }
    }
    return results;
}

namespace {

// Begins with a space so that it can be appended straight to a name or limit; empty when the
// result has no band.
std::string band_named(const LimitResult& result)
{
    if (!result.band) {
        return {};
    }
    char band[64];
    std::snprintf(band, sizeof band, " over %g-%g Hz", result.band->low_hz, result.band->high_hz);
    return band;
}

}  // namespace

std::string limit_name(const LimitResult& result) { return result.name + band_named(result); }

// Meant for a result that failed, since it does not look at `passed`. The first cause that applies
// is the only one told, from unusable samples down to the plain figure, as in "max-thd -60 dB over
// 200-4000 Hz: measured -52.31 dB at tone 12 (4000 Hz)".
std::string describe_failure(const LimitResult& result)
{
    const std::string head =
        result.flag ? result.name
                    : result.name + " " + as_given(result.limit, result.unit) + band_named(result);
    // Comes first because check_limits fails every result for this reason, even one whose own
    // figure is within its limit.
    if (result.nonfinite_samples > 0) {
        return head + ": " + std::to_string(result.nonfinite_samples) +
               (result.nonfinite_samples == 1 ? " sample" : " samples") +
               " not a number, infinite or beyond full scale";
    }
    if (result.flag) {
        std::string text = result.name + ": not bit-exact";
        if (result.differing_samples) {
            text += *result.differing_samples == 1
                        ? std::string(", 1 sample differs")
                        : ", " + std::to_string(*result.differing_samples) + " samples differ";
        }
        return text;
    }
    // Missing tones are told before clipped ones when a result has both.
    if (!result.missing_tones.empty()) {
        return head + ": " + tones_that(result.missing_tones, "missing");
    }
    if (!result.clipped_tones.empty()) {
        return head + ": " + tones_that(result.clipped_tones, "driven past full scale");
    }
    if (result.first_dropout) {
        const Dropout& d = *result.first_dropout;
        char at[64];
        std::snprintf(at, sizeof at, "%.4f s", d.time_s);
        // The count is held as a double, so it is rounded back to print without decimals.
        return head + ": measured " + std::to_string(std::llround(result.value.value_or(0))) +
               ", the first at " + at + (d.tone ? " in " + tone_named(*d.tone) : " in a silence");
    }
    if (result.masked) {
        return head + ": measured nothing, the decay masks every silence's floor";
    }
    std::string text = head + ": measured ";
    // A limit that needs a figure, such as min-gain, can fail without one and then reads "measured
    // nothing".
    text += result.value ? as_measured(*result.value, result.unit) : "nothing";
    if (result.tone) {
        text += " at " + tone_named(*result.tone);
    }
    if (result.after_tone) {
        text += " in the silence after tone " + std::to_string(*result.after_tone);
    }
    return text;
}

}  // namespace toneladder::measure
