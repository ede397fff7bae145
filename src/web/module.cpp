// The page's measuring module: the measuring command's reading (libsndfile
// with its codecs), analysis and reports, called from JavaScript through
// embind in the page's worker.  A file's report here is the command's,
// byte for byte, but for the name it is given.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "measure/failure.h"
#include "measure/files/in_words.h"
#include "measure/files/read.h"
#include "measure/files/report.h"
#include "measure/outcome.h"
#include "web/containers.h"

namespace {

using emscripten::val;
using namespace toneladder::measure;

// The page runs on one thread; its channels are measured one after another.
constexpr unsigned page_threads = 1;
constexpr int max_channels = 1024;  // as the command's
// How samples the browser hands over are labelled in the format line.
constexpr const char* browser_container = "BROWSER";

// What a measurement gives the page.
struct Result {
    Status status = Status::measured;
    std::string json;
    std::string text;
    std::string error;              // the failure's line where there is no report
    std::string lines;              // every line the command writes on standard error
    std::vector<Sentence> verdict;  // the report in words
    bool needs_decoding = false;    // a file only the browser decodes
    double stated_rate_hz = 0;      // of a file to decode, where its container states one
};

// The options a page may pass, as the command's options are named
// ("max_thd" for --max-thd), and how long a file may be.
struct PageOptions {
    Request request{0, 0, {}, page_threads};
    double max_length_s = default_max_length_s;
};

Failure bad_option(const std::string& reason) { return {Status::usage, {}, "options", reason}; }

double number_of(const nlohmann::json& value, const std::string& key)
{
    if (!value.is_number()) {
        throw bad_option(key + " is not a number");
    }
    return value.get<double>();
}

std::int64_t count_of(const nlohmann::json& value, const std::string& key, std::int64_t least)
{
    if (!value.is_number_integer() || value.get<std::int64_t>() < least) {
        throw bad_option(key + " is not a whole number of " + std::to_string(least) + " or more");
    }
    return value.get<std::int64_t>();
}

// `text`, "" or a JSON object; throws a usage Failure for anything else.
PageOptions options_of(const std::string& text)
{
    PageOptions o;
    if (text.empty()) {
        return o;
    }
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object()) {
        throw bad_option("not a JSON object");
    }
    Limits& l = o.request.limits;
    const std::array<std::pair<const char*, std::optional<double>*>, 7> figures = {{
        {"max_ripple", &l.max_ripple_db},
        {"max_thd", &l.max_thd_db},
        {"max_thdn", &l.max_thdn_db},
        {"max_noise", &l.max_noise_dbfs},
        {"max_clock", &l.max_clock_ppm},
        {"min_gain", &l.min_gain_db},
        {"max_gain", &l.max_gain_db},
    }};
    for (const auto& [key, value] : j.items()) {
        const auto figure = std::find_if(figures.begin(), figures.end(),
                                         [&key = key](const auto& f) { return key == f.first; });
        if (figure != figures.end()) {
            *figure->second = number_of(value, key);
        } else if (key == "bit_exact") {
            if (!value.is_boolean()) {
                throw bad_option(key + " is not true or false");
            }
            l.bit_exact = value.get<bool>();
        } else if (key == "max_dropouts") {
            l.max_dropouts = count_of(value, key, 0);
        } else if (key == "band") {
            const std::string band = value.is_string() ? value.get<std::string>() : "";
            if (const std::string problem = band_problem(band); !problem.empty()) {
                throw bad_option(key + ": " + problem);
            }
            l.band = band_of(band);
        } else if (key == "channel") {
            o.request.channel = static_cast<int>(count_of(value, key, 1));
            if (o.request.channel > max_channels) {
                throw bad_option(key + " is past " + std::to_string(max_channels));
            }
        } else if (key == "take") {
            o.request.take = count_of(value, key, 1);
        } else if (key == "max_length") {
            o.max_length_s = number_of(value, key);
            if (!(o.max_length_s > 0)) {
                throw bad_option(key + " is not a length in seconds above 0");
            }
        } else {
            throw bad_option("no option " + key);
        }
    }
    return o;
}

// The failure's line without its newline.
std::string line_of(const Failure& failure)
{
    std::string line = failure_line(failure);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

Result result_of(const Outcome& outcome)
{
    Result r;
    r.status = status_of(outcome);
    if (outcome.report) {
        r.json = json_report(*outcome.report, outcome.limits);
        r.text = text_report(*outcome.report, outcome.limits);
        r.verdict = in_words(*outcome.report, outcome.limits);
    }
    for (const Failure& failure : outcome.failures) {
        r.lines += failure_line(failure);
    }
    if (!outcome.report && !outcome.failures.empty()) {
        r.error = line_of(outcome.failures.front());
    }
    return r;
}

// A JavaScript typed array's contents, copied into the module's memory.
template <typename T>
std::vector<T> copied(const val& array)
{
    const auto n = array["length"].as<std::size_t>();
    std::vector<T> items(n);
    val(emscripten::typed_memory_view(n, items.data())).call<void>("set", array);
    return items;
}

val to_js(const Result& r)
{
    val o = val::object();
    o.set("status", exit_status(r.status));
    o.set("json", r.json);
    o.set("text", r.text);
    o.set("error", r.error);
    o.set("lines", r.lines);
    val verdict = val::array();
    for (const Sentence& sentence : r.verdict) {
        val said = val::object();
        said.set("text", sentence.text);
        said.set("problem", sentence.problem);
        verdict.call<void>("push", said);
    }
    o.set("verdict", verdict);
    o.set("needsDecoding", r.needs_decoding);
    o.set("statedRate", r.stated_rate_hz);
    return o;
}

// Runs `measure` with the page's options, a bad option being a usage failure.
template <typename Measure>
Result with_options(const std::string& options_json, Measure&& measure)
{
    PageOptions options;
    try {
        options = options_of(options_json);
    } catch (const Failure& failure) {
        return result_of(failed(failure));
    }
    return measure(options);
}

// A file libsndfile could not read and that the browser decodes; `r` for
// any other.  `first` is the file's beginning, or all of it.
Result elsewhere(Result r, std::string_view first)
{
    if (r.status != Status::unreadable || !r.json.empty()) {
        return r;
    }
    Result other;
    if (toneladder::web::browser_only(first)) {
        other.needs_decoding = true;
        other.stated_rate_hz = toneladder::web::stated_rate_hz(first).value_or(0);
        return other;
    }
    return r;
}

val measure_file(const val& bytes, const std::string& name, const std::string& options_json)
{
    const std::vector<char> data = copied<char>(bytes);
    return to_js(with_options(options_json, [&](const PageOptions& o) {
        return elsewhere(
            result_of(measure_decoded(
                name,
                [&] { return read_audio_bytes(name, data.data(), data.size(), o.max_length_s); },
                o.request)),
            std::string_view(data.data(), data.size()));
    }));
}

// As many of a file's first bytes as tell its format from its magic.
constexpr std::size_t magic_bytes = 64;

std::string first_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes(magic_bytes, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The file at `path` in the module's file system (a File mounted in a
// worker, read as it is needed), read as the command reads a file, its
// long captures in two passes, and measured under the name `name`.  A file
// of a format only the browser decodes comes back as needing it, with the
// rate its first bytes state if they do (ADTS's); an MP4 may state its
// anywhere, which statedRate reads from the whole file.
val measure_mounted(const std::string& path, const std::string& name,
                    const std::string& options_json)
{
    return to_js(with_options(options_json, [&](const PageOptions& o) {
        const auto decode = [&] {
            try {
                return read_audio(path, o.max_length_s, 1);
            } catch (Failure& failure) {
                failure.subject = name;
                throw;
            }
        };
        return elsewhere(result_of(measure_decoded(name, decode, o.request)), first_bytes(path));
    }));
}

double stated_rate_of(const val& bytes)
{
    const std::vector<char> data = copied<char>(bytes);
    return toneladder::web::stated_rate_hz(std::string_view(data.data(), data.size())).value_or(0);
}

// A file the page could not read by other means (the browser would not
// decode it): its failure as the command tells an unreadable file's.
val unreadable_file(const std::string& name, const std::string& reason)
{
    return to_js(result_of(failed(Failure{Status::unreadable, {}, name, reason})));
}

val measure_samples(const val& samples, int channels, double rate_hz, const std::string& name,
                    const std::string& note, const std::string& options_json)
{
    const std::vector<float> interleaved = copied<float>(samples);
    return to_js(with_options(options_json, [&](const PageOptions& o) {
        const auto decode = [&] {
            if (channels < 1 || channels > max_channels ||
                interleaved.size() % static_cast<std::size_t>(channels) != 0) {
                throw Failure{Status::unreadable, {}, name, "samples of no whole number of frames"};
            }
            if (!std::isfinite(rate_hz) || rate_hz <= 0) {
                throw Failure{Status::unreadable, {}, name, "no sample rate"};
            }
            return interleaved_audio(interleaved.data(),
                                     interleaved.size() / static_cast<std::size_t>(channels),
                                     channels, rate_hz, browser_container);
        };
        Outcome outcome = measure_decoded(name, decode, o.request);
        if (outcome.report && !note.empty()) {
            outcome.report->source = note;
        }
        return result_of(outcome);
    }));
}

}  // namespace

EMSCRIPTEN_BINDINGS(toneladder)
{
    emscripten::function("measureFile", &measure_file);
    emscripten::function("measurePath", &measure_mounted);
    emscripten::function("statedRate", &stated_rate_of);
    emscripten::function("measureSamples", &measure_samples);
    emscripten::function("unreadableFile", &unreadable_file);
}
