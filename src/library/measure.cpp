// The library's measuring: the command's options checked as it checks them,
// then the command's own path from a file or from samples to its report.
#include "toneladder/measure.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <thread>
#include <utility>

#include "core/ladder.h"
#include "core/wav_header.h"
#include "measure/failure.h"
#include "measure/files/decimal.h"
#include "measure/files/read.h"
#include "measure/files/report.h"
#include "measure/files/typed_number.h"
#include "measure/files/verdict.h"
#include "measure/outcome.h"

namespace toneladder {

namespace {

namespace m = toneladder::measure;

static_assert(Options{}.max_length_s == m::default_max_length_s,
              "a default Options is the command's defaults");

constexpr int max_channels = 1024;  // as the command's --channel
// How samples handed over in memory are named and labelled in the report.
constexpr const char* samples_name = "samples";
constexpr const char* samples_container = "SAMPLES";

// A value as the command line would have written it, for the command's
// checks and their messages.
std::string text_of(double v)
{
    if (std::isnan(v)) {
        return "nan";
    }
    if (std::isinf(v)) {
        return v > 0 ? "inf" : "-inf";
    }
    return m::shortest_decimal(v);
}

// A usage failure as the command tells a bad option: "--max-thd: REASON".
m::Failure bad_option(const char* option, const std::string& reason)
{
    return {m::Status::usage, {}, {}, std::string(option) + ": " + reason};
}

struct Checked {
    m::Request request;
    double max_length_s = m::default_max_length_s;
};

// The options as the command's request, or the first one the command would
// refuse.  Each limit goes through the command's own check of its text.
std::optional<m::Failure> check(const Options& o, Checked& checked)
{
    m::Limits& l = checked.request.limits;
    struct Figure {
        const char* option;
        const std::optional<double>* value;
        std::string (*problem_of)(const std::string&);
    };
    const Figure figures[] = {
        {"--max-ripple", &o.max_ripple_db, m::magnitude_limit_problem},
        {"--max-thd", &o.max_thd_db, m::limit_value_problem},
        {"--max-thdn", &o.max_thdn_db, m::limit_value_problem},
        {"--max-noise", &o.max_noise_dbfs, m::limit_value_problem},
        {"--max-clock", &o.max_clock_ppm, m::magnitude_limit_problem},
        {"--min-gain", &o.min_gain_db, m::limit_value_problem},
        {"--max-gain", &o.max_gain_db, m::limit_value_problem},
    };
    for (const Figure& figure : figures) {
        if (*figure.value) {
            if (const std::string problem = figure.problem_of(text_of(**figure.value));
                !problem.empty()) {
                return bad_option(figure.option, problem);
            }
        }
    }
    l.max_ripple_db = o.max_ripple_db;
    l.max_thd_db = o.max_thd_db;
    l.max_thdn_db = o.max_thdn_db;
    l.max_noise_dbfs = o.max_noise_dbfs;
    l.max_clock_ppm = o.max_clock_ppm;
    l.min_gain_db = o.min_gain_db;
    l.max_gain_db = o.max_gain_db;
    l.bit_exact = o.bit_exact;
    if (o.max_dropouts) {
        if (const std::string problem = m::dropout_count_problem(std::to_string(*o.max_dropouts));
            !problem.empty()) {
            return bad_option("--max-dropouts", problem);
        }
        l.max_dropouts = o.max_dropouts;
    }
    if (o.band) {
        const std::string band = text_of(o.band->low_hz) + "-" + text_of(o.band->high_hz);
        if (const std::string problem = m::band_problem(band); !problem.empty()) {
            return bad_option("--band", problem);
        }
        l.band = m::band_of(band);
    }
    // 0 is the command's default of each: every channel, the first ladder.
    if (o.channel != 0) {
        if (const std::string problem =
                m::whole_number_problem(std::to_string(o.channel), 1, max_channels);
            !problem.empty()) {
            return bad_option("--channel", problem);
        }
    }
    checked.request.channel = o.channel;
    if (o.take != 0) {
        if (const std::string problem = m::whole_number_problem(std::to_string(o.take), 1);
            !problem.empty()) {
            return bad_option("--take", problem);
        }
    }
    checked.request.take = o.take;
    if (const std::string problem = m::max_length_problem(text_of(o.max_length_s));
        !problem.empty()) {
        return bad_option("--max-length", problem);
    }
    checked.max_length_s = o.max_length_s;
    // As the command measuring one file: every core, for its decoders and
    // its channels alike.
    checked.request.threads =
        o.threads != 0 ? o.threads : std::max(1U, std::thread::hardware_concurrency());
    return std::nullopt;
}

// The failure's line as the command writes it, without its newline.
std::string line_of(const m::Failure& failure)
{
    std::string line = m::failure_line(failure);
    line.pop_back();
    return line;
}

Result result_of(const m::Outcome& outcome)
{
    Result r;
    r.status = m::exit_status(m::status_of(outcome));
    if (outcome.report) {
        r.json = m::json_report(*outcome.report, outcome.limits);
        r.text = m::text_report(*outcome.report, outcome.limits);
    }
    for (const m::Failure& failure : outcome.failures) {
        r.problems.push_back(line_of(failure));
    }
    return r;
}

// Runs `measure` on the checked options: a refused option is the result,
// and so is anything the measuring throws but the memory running out.
template <typename Measure>
Result measured(const Options& options, Measure&& measure)
{
    Checked checked;
    if (std::optional<m::Failure> refused = check(options, checked)) {
        return result_of(m::failed(std::move(*refused)));
    }
    try {
        return result_of(measure(checked));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // As the command's last resort.
        return result_of(m::failed({m::Status::unreadable, {}, {}, e.what()}));
    }
}

}  // namespace

Result measure_file(const std::string& path, const Options& options)
{
    return measured(options, [&](const Checked& c) {
        // The system reads a name up to its first NUL, and would measure
        // the file the name's beginning names, under the whole name.
        if (path.find('\0') != std::string::npos) {
            return m::failed(
                {m::Status::usage, {}, path, "a name holding a NUL byte names no file"});
        }
        return m::measure_path(path, c.max_length_s, c.request);
    });
}

Result measure_samples(const float* interleaved, std::size_t frames, int channels, double rate_hz,
                       const Options& options)
{
    return measured(options, [&](const Checked& c) {
        if (channels < 1 || channels > max_channels) {
            return m::failed(
                {m::Status::usage,
                 {},
                 samples_name,
                 std::to_string(channels) + " channels: not 1 to " + std::to_string(max_channels)});
        }
        if (!std::isfinite(rate_hz) || rate_hz <= 0) {
            return m::failed(
                {m::Status::usage, {}, samples_name, text_of(rate_hz) + " Hz: no sample rate"});
        }
        if (interleaved == nullptr && frames > 0) {
            return m::failed({m::Status::usage, {}, samples_name, "no samples at a null pointer"});
        }
        return m::measure_decoded(
            samples_name,
            [&] {
                return m::interleaved_audio(interleaved, frames, channels, rate_hz,
                                            samples_container);
            },
            c.request);
    });
}

std::vector<std::int16_t> ladder_samples()
{
    std::vector<std::int16_t> samples(sample_count);
    toneladder::ladder_samples(0, sample_count, samples.data());
    return samples;
}

std::vector<std::uint8_t> ladder_wav()
{
    std::vector<std::uint8_t> bytes(file_bytes);
    const auto header = serialise(wave_header());
    std::copy(header.begin(), header.end(), bytes.begin());
    const std::vector<std::int16_t> samples = ladder_samples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        store_le(&bytes[header_bytes + i * block_align], static_cast<std::uint16_t>(samples[i]),
                 block_align);
    }
    return bytes;
}

}  // namespace toneladder
