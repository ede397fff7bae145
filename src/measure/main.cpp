// toneladder-measure: measures, against the known ladder, what a system
// under test did to it, for each file named (or standard input), and reports
// it as text, JSON or CSV on standard output.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measure/channels.h"
#include "measure/devices/play_record.h"
#include "measure/failure.h"
#include "measure/files/output_paths.h"
#include "measure/files/read.h"
#include "measure/files/report.h"
#include "measure/files/verdict.h"
#include "measure/number_options.h"
#include "measure/outcome.h"
#include "measure/plot/plot.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

using namespace toneladder::measure;

constexpr const char* version = TONELADDER_VERSION;
constexpr int max_channels = 1024;  // libsndfile reads no more
// Each file measured at once holds its decoded samples (an hour of a long
// capture is over a gigabyte), so by default no more are than this, however
// many cores there are.
constexpr unsigned default_jobs_cap = 8;
constexpr int max_jobs = 1024;

unsigned default_jobs()
{
    return std::clamp(std::thread::hardware_concurrency(), 1U, default_jobs_cap);
}

enum class Shape { text, json, csv };

struct Options {
    std::vector<std::string> files;  // "-" is standard input
    int channel = 0;                 // from 1; 0 measures every channel
    std::int64_t take = 0;           // from 1; 0 measures the first complete ladder
    Shape shape = Shape::text;
    Limits limits;
    // The most of each file decoded (--max-length).
    double max_length_s = default_max_length_s;
    std::string plot_path;                        // --plot FILE.png|FILE.svg: the report drawn too
    bool picture_on_standard_output = false;      // --plot's path is standard output
    int jobs = static_cast<int>(default_jobs());  // files measured at once
    PlayRecordOptions play;  // --play-record and --list-devices, in place of files
};

// Standard output carries the product, so each write is checked, and so are
// the last flush and the close; after the first failure nothing more is
// written.
class ReportOut {
public:
    void put(const std::string& text)
    {
        if (!withheld_ && error_ == 0 &&
            std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
            keep(errno);
        }
    }
    // Standard output carries the picture of --plot: nothing else goes there.
    void withhold() { withheld_ = true; }
    // Each file's report is out before the next one is read, and in order
    // with the lines on standard error.
    void flush()
    {
        if (error_ == 0 && std::fflush(stdout) != 0) {
            keep(errno);
        }
    }
    int close()
    {
        flush();
        if (std::fclose(stdout) != 0) {
            keep(errno);
        }
        return error_;
    }
    bool failed() const { return error_ != 0; }
    int reports() const { return reports_; }
    void count_report() { ++reports_; }

private:
    void keep(int err)
    {
        if (error_ == 0) {
            error_ = err != 0 ? err : EIO;
        }
    }
    int error_ = 0;
    int reports_ = 0;
    bool withheld_ = false;
};

// Each failure's line, and the status of the worst.
Status told(const std::vector<Failure>& failures)
{
    Status status = Status::measured;
    for (const Failure& failure : failures) {
        say(failure);
        status = worse(status, failure.status);
    }
    return status;
}

// FILE is the common case; --play-record and --list-devices stand in for it,
// so CLI11 would show it as optional.
class Usage : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* /*app*/, std::string name) const override
    {
        return "Usage: " + name + " [OPTIONS] FILE...\n       " + name +
               " --play-record [OPTIONS]\n";
    }
};

Status usage_error(const CLI::ParseError& e)
{
    say({Status::usage, {}, {}, e.what()});
    std::fprintf(stderr, "Usage: %s [OPTIONS] FILE...\n", program);
    return Status::usage;
}

// What the options say together, once each has passed its own check.
void check_together(const Options& o)
{
    if (o.files.empty() && !o.play.play_record && !o.play.list_devices) {
        throw CLI::RequiredError("FILE");
    }
    if (!o.plot_path.empty() && o.files.size() > 1) {
        throw CLI::ValidationError("--plot", "draws one file's report: name one FILE");
    }
    if (const auto clash = path_clash(o.files, o.plot_path, o.play.save_path)) {
        throw CLI::ValidationError(clash->option, clash->problem);
    }
    if (o.picture_on_standard_output && o.shape != Shape::text) {
        throw CLI::ValidationError("--plot",
                                   "the picture takes standard output, where --" +
                                       std::string(o.shape == Shape::json ? "json" : "csv") +
                                       " would write the report");
    }
}

void check_plot_module(const Options& o)
{
    if (o.plot_path.empty()) {
        return;
    }
    if (const std::string problem = plot_unavailable(); !problem.empty()) {
        throw CLI::ValidationError("--plot", problem);
    }
}

// --plot with a picture module that is missing or will not load is a usage
// error, told before anything of a file is, though the module is opened
// while the file is read.  Returns the status, having said so.
std::optional<Status> plot_refused(const Options& o)
{
    try {
        check_plot_module(o);
    } catch (const CLI::ParseError& e) {
        return usage_error(e);
    }
    return std::nullopt;
}

// Fills `o` from the command line.  Returns the status to exit with when
// there is nothing to measure: help, the version, or a usage error.
std::optional<Status> parse_options(int argc, char** argv, Options& o, ReportOut& out)
{
    CLI::App app{"Measures what a system under test did to the tone ladder: where it starts,\n"
                 "its polarity and clock, and per tone the gain, phase, THD and THD+N."};
    app.name(program);
    app.formatter(std::make_shared<Usage>());
    app.footer("Exit status: 0 measured (and within the limits), 1 usage, 2 a limit exceeded,\n"
               "3 no ladder found in a channel, 4 a file unreadable, 5 a sound device, the sound\n"
               "server, --save or xruns failed --play-record, 6 the report or its picture could\n"
               "not be written, 130 Ctrl-C; over many files, the largest.");
    app.set_version_flag("--version", std::string(program) + " " + version);
    auto* files =
        app.add_option("FILE", o.files, "files to measure; - reads standard input")->type_name("");
    add_whole_option(app, "--channel", o.channel, 1, max_channels,
                     "measure only channel N (from 1)")
        ->type_name("N");
    add_whole_option(app, "--take", o.take, 1, std::numeric_limits<std::int64_t>::max(),
                     "measure the Nth complete ladder in each channel", "POSITIVE")
        ->type_name("N");
    auto* json = app.add_flag_callback(
        "--json", [&o] { o.shape = Shape::json; }, "one JSON object per file, one per line");
    auto* csv = app.add_flag_callback(
        "--csv", [&o] { o.shape = Shape::csv; }, "one CSV row per channel and tone");
    json->excludes(csv);
    Limits& l = o.limits;
    add_decimal_option(app, "--max-ripple", l.max_ripple_db, magnitude_limit_problem,
                       "fail when the gain ripple exceeds DB")
        ->type_name("DB");
    add_decimal_option(app, "--max-thd", l.max_thd_db, limit_value_problem,
                       "fail when a tone's THD exceeds DB")
        ->type_name("DB");
    add_decimal_option(app, "--max-thdn", l.max_thdn_db, limit_value_problem,
                       "fail when a tone's THD+N exceeds DB")
        ->type_name("DB");
    add_decimal_option(app, "--max-noise", l.max_noise_dbfs, limit_value_problem,
                       "fail when a silence's noise exceeds DBFS")
        ->type_name("DBFS");
    add_decimal_option(app, "--max-clock", l.max_clock_ppm, magnitude_limit_problem,
                       "fail when |clock| exceeds PPM")
        ->type_name("PPM");
    add_decimal_option(app, "--min-gain", l.min_gain_db, limit_value_problem,
                       "fail when a tone's gain is below DB")
        ->type_name("DB");
    add_decimal_option(app, "--max-gain", l.max_gain_db, limit_value_problem,
                       "fail when a tone's gain exceeds DB")
        ->type_name("DB");
    app.add_flag("--bit-exact", l.bit_exact, "fail unless the channel is bit-exact");
    add_whole_option(app, "--max-dropouts", l.max_dropouts, 0,
                     std::numeric_limits<std::int64_t>::max(),
                     "fail past N dropouts (0 with any other limit)")
        ->type_name("N");
    app.add_option_function<std::string>(
           "--band", [&l](const std::string& band) { l.band = band_of(band); },
           "judge per-tone limits only on tones in LO-HI Hz")
        ->type_name("LO-HI")
        ->check(CLI::Validator(band_problem, ""));
    app.add_option("--plot", o.plot_path, "draw the report to FILE.png or FILE.svg as well")
        ->type_name("FILE")
        ->check(plot_path_problem);
    add_decimal_option(app, "--max-length", o.max_length_s, max_length_problem,
                       "decode at most S seconds of a file (default 3600)")
        ->type_name("S");
    add_whole_option(app, "-j,--jobs", o.jobs, 1, max_jobs,
                     "measure N files at once (default: cores, up to " +
                         std::to_string(default_jobs_cap) + ")")
        ->type_name("N");
    add_play_record_options(app, o.play, files);

    try {
        app.parse(argc, argv);
        o.picture_on_standard_output =
            !o.plot_path.empty() &&
            toneladder::platform::leads_to_standard_output(o.plot_path.c_str());
        try {
            check_together(o);
        } catch (const CLI::ParseError&) {
            // --plot's own check comes first, as it does for the options.
            check_plot_module(o);
            throw;
        }
    } catch (const CLI::CallForHelp&) {
        // CLI11 checks each option's value before it answers --help.
        if (const auto refused = plot_refused(o)) {
            return refused;
        }
        out.put(app.help());
        return Status::measured;
    } catch (const CLI::CallForVersion& e) {
        out.put(std::string(e.what()) + "\n");
        return Status::measured;
    } catch (const CLI::ParseError& e) {
        return usage_error(e);
    }
    return std::nullopt;
}

std::string shaped(const FileReport& report, const FileLimits& limits, Shape shape)
{
    switch (shape) {
    case Shape::json:
        return json_report(report, limits);
    case Shape::csv:
        return csv_rows(report);
    case Shape::text:
        break;
    }
    return text_report(report, limits);
}

// The report, then each failure's line, and the status of the worst.  The
// report is shaped in its turn, when the files before it have let go of
// their memory.
Status told(const Outcome& outcome, Shape shape, ReportOut& out)
{
    if (outcome.report) {
        std::string shown;
        try {
            shown = shaped(*outcome.report, outcome.limits, shape);
        } catch (const std::bad_alloc&) {
            say_out_of_memory(outcome.report->file);
            return Status::unreadable;
        }
        // Readable reports of many files stand apart by a blank line.
        if (shape == Shape::text && out.reports() > 0) {
            out.put("\n");
        }
        out.put(shown);
        out.flush();
        out.count_report();
    }
    return told(outcome.failures);
}

// What measuring a file asks, on at most `threads` threads.
Request request_of(const Options& o, unsigned threads)
{
    return {o.channel, o.take, o.limits, threads};
}

// The picture of a report, when --plot asks for one.
Drawing drawing_of(const Options& o)
{
    if (o.plot_path.empty()) {
        return {};
    }
    return [&o](const FileReport& report) { return plot(report, o.plot_path); };
}

// The recording is measured as a file would be, under the name it was saved as.
Status measure_recording(const Options& o, ReportOut& out)
{
    const std::string name = o.play.save_path.empty() ? "play-record" : o.play.save_path;
    try {
        PlayRecordOutcome take = play_record(o.play);
        Status status = Status::measured;
        if (take.xruns_failure) {
            status = told({*take.xruns_failure});
        }
        return worse(status, told(measure_audio(name, take.audio, request_of(o, 0), drawing_of(o),
                                                take.xruns),
                                  o.shape, out));
    } catch (const Failure& failure) {
        return told({failure});
    } catch (const std::bad_alloc&) {
        return told({out_of_memory(name)});
    }
}

// The file measured on at most `threads` threads; its samples are freed as
// it returns, so that the files measured at once hold one file's each.
Outcome measure_file(const std::string& path, const Options& o, unsigned threads)
{
    return measure_path(path, o.max_length_s, request_of(o, threads), drawing_of(o));
}

// The files, `o.jobs` at a time, told in the order given.  The cores are
// shared out among the files measured at once, so that their channels'
// threads do not crowd each other.  A file's outcome is held only until
// its turn: standard output that fails stops the run there, as it would
// one file at a time.  Before the first is told, the CSV header, or the
// usage error of a picture module that did not open.
Status measure_files(const Options& o, ReportOut& out)
{
    const auto& files = o.files;
    const auto jobs = std::min<std::size_t>(static_cast<std::size_t>(o.jobs), files.size());
    const unsigned threads_per_file =
        std::max(1U, std::thread::hardware_concurrency() / static_cast<unsigned>(jobs));
    // Without room to hold every outcome until its turn, the files go one
    // at a time, each told as soon as it is measured.
    unsigned workers = jobs > 1 ? static_cast<unsigned>(jobs) : 0;
    std::vector<Outcome> held;
    try {
        held.resize(files.size());
    } catch (const std::bad_alloc&) {
        workers = 0;
    }
    Outcome alone;
    const auto outcome = [&](std::size_t i) -> Outcome& { return held.empty() ? alone : held[i]; };
    Status status = Status::measured;
    run_in_order(
        files.size(), workers,
        [&](std::size_t i) {
            try {
                outcome(i) = measure_file(files[i], o, threads_per_file);
            } catch (const std::bad_alloc&) {
                // Not even its failure could be kept: an outcome with
                // neither a report nor a failure, told below.
                outcome(i) = {};
            }
        },
        [&](std::size_t i) {
            Outcome& got = outcome(i);
            try {
                if (i == 0) {
                    if (const auto refused = plot_refused(o)) {
                        status = *refused;
                        return false;
                    }
                    if (o.shape == Shape::csv) {
                        out.put(csv_header());
                    }
                }
                if (!got.report && got.failures.empty()) {
                    say_out_of_memory(files[i]);
                    status = worse(status, Status::unreadable);
                } else {
                    status = worse(status, told(got, o.shape, out));
                }
            } catch (const std::bad_alloc&) {
                say_out_of_memory(files[i]);
                status = worse(status, Status::unreadable);
            }
            got = {};
            return !out.failed();
        });
    return status;
}

Status show_devices(ReportOut& out)
{
    try {
        out.put(list_devices());
        return Status::measured;
    } catch (const Failure& failure) {
        return told({failure});
    }
}

int finish(ReportOut& out, Status status)
{
    if (int err = out.close(); err != 0) {
        status = worse(
            status, told({{Status::output_lost, "write", "standard output", std::strerror(err)}}));
    }
    return exit_status(status);
}

}  // namespace

int main(int argc, char** argv)
try {
    toneladder::platform::report_oversized_writes_as_errors();
    toneladder::platform::reserve_little_address_space();
    Options options;
    ReportOut out;
    std::optional<Status> done;
    try {
        done = parse_options(argc, argv, options, out);
    } catch (const std::bad_alloc&) {
        // No file is known yet to name.
        say({Status::unreadable, "command line", {}, "out of memory"});
        return exit_status(Status::unreadable);
    }
    if (done) {
        return finish(out, *done);
    }
    // The text report would spoil the picture a viewer reads from the pipe;
    // the lines on standard error and the status still tell the verdict.
    if (options.picture_on_standard_output) {
        out.withhold();
    }
    if (options.play.list_devices || options.play.play_record) {
        if (const auto refused = plot_refused(options)) {
            return finish(out, *refused);
        }
    }
    if (options.play.list_devices) {
        return finish(out, show_devices(out));
    }
    if (options.play.play_record) {
        if (options.shape == Shape::csv) {
            out.put(csv_header());
        }
        return finish(out, measure_recording(options, out));
    }
    return finish(out, measure_files(options, out));
} catch (const std::bad_alloc&) {
    // Each step above tells its own failures, and each file its memory
    // running out; past them only listing the devices can run out of it,
    // and the run has then read nothing.
    say({Status::unreadable, {}, {}, "out of memory"});
    return exit_status(Status::unreadable);
} catch (const std::exception& e) {
    say({Status::unreadable, {}, {}, e.what()});
    return exit_status(Status::unreadable);
}
