/*
 * Holds one channel's measurement against the limits that are set, and words the ones that fail.
 * For a limit that applies per tone, worst_tone first picks the single tone that decides it, and
 * at_most turns that into a LimitResult with an upper-bound verdict. The noise and gain limits
 * start from at_most too, but replace its verdict with their own. describe_failure works from a
 * finished LimitResult alone, so whatever its line needs must be stored there during the check.
 */
#include "limits.h"

#include <cmath>
#include <cstdio>
#include <functional>

namespace toneladder::measure {

namespace {

struct Worst {
    std::optional<double> value;
    std::optional<std::int16_t> tone;
};

// The tone whose figure lies furthest on the wrong side: the largest when
// `higher_is_worse`, else the smallest.  Missing tones and absent figures
// take no part.
Worst worst_tone(const ChannelReport& channel,
                 const std::function<std::optional<double>(const ToneResult&)>& figure,
                 bool higher_is_worse)
{
    Worst worst;
    for (const auto& t : channel.tones) {
        std::optional<double> v = t.missing ? std::nullopt : figure(t);
        if (!v) {
            continue;
        }
        // The comparison is strict, so the first of equal tones is kept: THD of -60, -45 and -45
        // dB names the second tone.
        if (!worst.value || (higher_is_worse ? *v > *worst.value : *v < *worst.value)) {
            worst = {v, t.tone};
        }
    }
    return worst;
}

LimitResult named(const char* name, const char* unit, double limit)
{
    LimitResult r;
    r.name = name;
    r.unit = unit;
    r.limit = limit;
    return r;
}

LimitResult at_most(const char* name, const char* unit, double limit, Worst worst)
{
    LimitResult r = named(name, unit, limit);
    r.value = worst.value;
    r.tone = worst.tone;
    // The bound is inclusive, and an absent figure passes: against -60, -60 passes and -59.9
    // fails.
    r.passed = !worst.value || *worst.value <= limit;
    return r;
}

// The limit as the user wrote it; the measurement to a hundredth, the
// resolution the readable report shows.
std::string as_given(double v, const char* unit)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g %s", v, unit);
    return text;
}

std::string as_measured(double v, const char* unit)
{
    char text[64];
    // The verdict uses the unrounded figure, so -59.998 against a limit of -60 fails and yet reads
    // "-60.00".
    std::snprintf(text, sizeof text, "%.2f %s", v, unit);
    return text;
}

}  // namespace

std::vector<LimitResult> check_limits(const ChannelReport& channel, const Limits& limits)
{
    std::vector<LimitResult> results;
    // Tests whether a limit was set, not its value, so a limit of 0 is still checked.
    if (limits.max_ripple_db) {
        results.push_back(
            at_most("max-ripple", "dB", *limits.max_ripple_db, {channel.summary.ripple_db, {}}));
    }
    if (limits.max_thd_db) {
        results.push_back(at_most("max-thd", "dB", *limits.max_thd_db,
                                  worst_tone(channel, &ToneResult::thd_db, true)));
    }
    if (limits.max_thdn_db) {
        results.push_back(at_most("max-thdn", "dB", *limits.max_thdn_db,
                                  worst_tone(channel, &ToneResult::thdn_db, true)));
    }
    if (limits.max_noise_dbfs) {
        LimitResult r = at_most("max-noise", "dBFS", *limits.max_noise_dbfs, {});
        for (const auto& s : channel.silences) {
            if (s.noise_dbfs && (!r.value || *s.noise_dbfs > *r.value)) {
                r.value = s.noise_dbfs;
                r.after_tone = s.after_tone;
            }
        }
        // at_most saw no figure and so passed; the verdict has to be taken again once the loop has
        // found the loudest silence. Silences at -92 and -88 against -90 leave -88, which fails.
        r.passed = !r.value || *r.value <= r.limit;
        results.push_back(r);
    }
    if (limits.max_clock_ppm) {
        LimitResult r = named("max-clock", "ppm", *limits.max_clock_ppm);
        r.value = channel.clock_ppm;
        // The sign stays in the value for the message, while the magnitude is judged: -35 ppm
        // fails a limit of 30.
        r.passed = std::abs(channel.clock_ppm) <= r.limit;
        results.push_back(r);
    }
    if (limits.min_gain_db) {
        LimitResult r = at_most("min-gain", "dB", *limits.min_gain_db,
                                worst_tone(channel, &ToneResult::gain_db, false));
        // Overrides the upper-bound verdict with a lower bound. Unlike THD, a gain that no tone
        // could supply fails.
        r.passed = r.value && *r.value >= r.limit;
        results.push_back(r);
    }
    if (limits.max_gain_db) {
        LimitResult r = at_most("max-gain", "dB", *limits.max_gain_db,
                                worst_tone(channel, &ToneResult::gain_db, true));
        r.passed = r.value && *r.value <= r.limit;
        results.push_back(r);
    }
    if (limits.bit_exact) {
        LimitResult r = named("bit-exact", "", 1);
        r.flag = true;
        r.value = channel.bit_exact ? 1 : 0;
        r.passed = channel.bit_exact;
        r.differing_samples = channel.differing_samples;
        results.push_back(r);
    }
    return results;
}

std::string describe_failure(const LimitResult& result)
{
    if (result.flag) {
        std::string text = result.name + ": not bit-exact";
        if (result.differing_samples) {
            text += ", " + std::to_string(*result.differing_samples) + " samples differ";
        }
        return text;
    }
    std::string text = result.name + " " + as_given(result.limit, result.unit) + ": measured ";
    // "nothing" comes from a gain limit without a measurable tone, since the other limits pass
    // when their value is absent.
    text += result.value ? as_measured(*result.value, result.unit) : "nothing";
    if (result.tone) {
        text += " at tone " + std::to_string(*result.tone) + " (" +
                std::to_string(frequency(*result.tone)) + " Hz)";
    }
    if (result.after_tone) {
        text += " in the silence after tone " + std::to_string(*result.after_tone);
    }
    return text;
}

}  // namespace toneladder::measure
