/*
 * Turns a file's audio into an Outcome, and every foreseen failure into an entry in that Outcome
 * rather than an exception. Control narrows from measure_path, which wraps the reading of a path
 * in a callback, to measure_decoded, which runs the callback and catches what it throws, to
 * measure_audio, which analyses, checks limits and draws. Audio built by interleaved_audio has the
 * same form as a decoded file's, so it can enter at either of the last two. Nothing mutable is
 * shared between calls.
 */
#include "measure/outcome.h"

#include <algorithm>
#include <new>
#include <utility>

#include "measure/channels.h"
#include "measure/files/read.h"

namespace toneladder::measure {

namespace {

FileFormat format_of(const Audio& audio)
{
    // The values must follow the order of FileFormat's fields. The cast drops a fraction of the
    // rate: 44100.5 Hz is reported as 44100.
    return {static_cast<int>(audio.format.sample_rate_hz),
            static_cast<int>(audio.channels.size()),
            audio.frames,
            audio.container,
            audio.subtype,
            audio.header_frames};
}

}  // namespace

Outcome failed(Failure failure)
{
    Outcome outcome;
    outcome.failures.push_back(std::move(failure));
    return outcome;
}

Status status_of(const Outcome& outcome)
{
    // Starting from Status::measured lets an Outcome without failures keep that status.
    Status status = Status::measured;
    for (const Failure& failure : outcome.failures) {
        status = worse(status, failure.status);
    }
    return status;
}

namespace {

constexpr const char* out_of_memory_reason = "out of memory";

}  // namespace

Failure out_of_memory(const std::string& name)
{
    return {Status::unreadable, {}, name, out_of_memory_reason};
}

void say_out_of_memory(const std::string& name) noexcept { say({}, name, out_of_memory_reason); }

Outcome measure_audio(const std::string& name, const Audio& audio, const Request& request,
                      const Drawing& draw, std::optional<std::int64_t> xruns)
{
    FileReport report{name, format_of(audio), {}, xruns, {}};
    report.channels = analyse_channels(audio, request.channel, request.take, request.threads);
    Outcome outcome;
    FileLimits& limits = outcome.limits;
    for (const ChannelReport& channel : report.channels) {
        // A channel without a ladder still gets an entry, an empty one, so that limits[i] below
        // belongs to report.channels[i].
        limits.push_back(channel.found
                             ? check_limits(channel, request.limits, audio.format.sample_rate_hz)
                             : std::vector<LimitResult>{});
    }
    // The picture is whole before the report goes out, whoever reads that.
    std::vector<Failure>& failures = outcome.failures;
    if (draw) {
        if (std::optional<Failure> lost = draw(report)) {
            failures.push_back(std::move(*lost));
        }
    }

    // Failures follow channel order: if channel 1 has no ladder and channel 2 exceeds two limits,
    // three are added, channel 1's first.
    for (std::size_t i = 0; i < report.channels.size(); ++i) {
        const ChannelReport& channel = report.channels[i];
        const std::string where = "channel " + std::to_string(channel.channel) + ": ";
        if (!channel.found) {
            failures.push_back(
                {Status::no_ladder, {}, name, where + "no ladder found: " + channel.reason});
        }
        for (const auto& limit : limits[i]) {
            if (!limit.passed) {
                failures.push_back(
                    {Status::limit_exceeded, {}, name, where + describe_failure(limit)});
            }
        }
    }
    // Moved only now, because the loops and the drawing read the report in place.
    outcome.report = std::move(report);
    return outcome;
}

Outcome measure_decoded(const std::string& name, const std::function<Audio()>& decode,
                        const Request& request, const Drawing& draw)
{
    Audio audio;
    try {
        audio = decode();
    } catch (const Failure& failure) {
        return failed(failure);
    } catch (const std::bad_alloc&) {
        return failed({Status::unreadable, {}, name, "too long to decode in memory"});
    }
    // Channels count from 1, so 2 passes for a stereo file and 3 fails; 0, meaning every channel,
    // always passes.
    if (request.channel > static_cast<int>(audio.channels.size())) {
        return failed({Status::unreadable,
                       {},
                       name,
                       "no channel " + std::to_string(request.channel) + " (the file has " +
                           std::to_string(audio.channels.size()) + ")"});
    }
    try {
        return measure_audio(name, audio, request, draw);
    } catch (const ReferenceUnfitted&) {
        // Swapping with an empty temporary gives the memory back at once, where clear() would keep
        // the capacity.
        std::vector<Samples>().swap(audio.channels);
        return failed(failure_in(fitting_reference, name, out_of_memory_reason));
    } catch (const std::bad_alloc&) {
        // The samples go before the failure's line takes memory.
        std::vector<Samples>().swap(audio.channels);
        return failed(out_of_memory(name));
    }
}

Outcome measure_path(const std::string& path, double max_length_s, const Request& request,
                     const Drawing& draw)
{
    // 0 threads gives one decoder here, although measure_audio still receives the 0.
    const unsigned decoders = std::max(1U, request.threads);
    return measure_decoded(
        path, [&] { return read_audio(path, max_length_s, decoders); }, request, draw);
}

Audio interleaved_audio(const float* interleaved, std::size_t frames, int channels, double rate_hz,
                        const std::string& container)
{
    Audio audio;
    audio.container = container;
    audio.subtype = "FLOAT";
    audio.format.sample_rate_hz = rate_hz;
    audio.format.clip_positive = 1.0;
    audio.format.clip_negative = -1.0;
    audio.format.float_samples = true;
    // `channels` must not be negative: the cast would make it a huge count.
    const auto count = static_cast<std::size_t>(channels);
    audio.frames = static_cast<std::int64_t>(frames);
    audio.channels.assign(count, Samples(frames));
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t c = 0; c < count; ++c) {
            // In stereo, frame 3 of the second channel (f = 3, c = 1) is read from index 3 * 2 + 1
            // = 7, so `interleaved` must hold frames * channels values.
            audio.channels[c][f] = interleaved[f * count + c];
        }
    }
    return audio;
}

}  // namespace toneladder::measure
