// Sound devices through RtAudio.  Debian's RtAudio 5.2 talks to PulseAudio
// natively (PipeWire serves the same protocol) and lists the server's sinks
// and sources by name, beside ALSA and JACK; elsewhere it has Core Audio and
// WASAPI.  Debian's PortAudio 19.6, the other choice, is built for ALSA and
// JACK only: it reaches PulseAudio through ALSA's pulse plugin, as one
// device, and cannot name a sink or a source.
//
// Names as the options take them: API:DEVICE ("pulse:ladder",
// "alsa:default"), or DEVICE alone for the platform's first API (PulseAudio
// on Linux).  The defaults come from that first API only: on a machine
// whose sound server is down the run fails and says so, rather than
// quietly playing through some other path.
//
// Playback and recording are two streams, so that each runs at its own
// rate: the ladder at its own 22050 Hz (the server resamples it to the
// sink, as it would any player's), the recording at the input's rate.
#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "core/portable_math.h"
#include "measure/analysis/resample.h"
#include "measure/devices/device.h"

namespace toneladder::measure::device {

namespace {

// The libraries under RtAudio print their own diagnostics on standard error
// (ALSA, on a machine without a card, a dozen lines of configuration
// errors); the command reports a failure in one line of its own, and what
// went wrong still comes back through RtAudio as an error.
extern "C" void ignore_alsa(const char* /*file*/, int /*line*/, const char* /*function*/,
                            int /*err*/, const char* /*format*/, ...)
{
}

void silence_library_chatter() { snd_lib_error_set_handler(ignore_alsa); }

constexpr double full_scale_float = 1.0;
constexpr double sine_rms_to_peak = 1.4142135623730951;  // AES17: a full-scale sine reads 0 dBFS
constexpr unsigned int buffer_frames = 512;      // a few ms: the start stays within the lead
constexpr std::int32_t max_output_channels = 2;  // the ladder goes out on both sides
constexpr auto poll_interval = std::chrono::milliseconds(50);
// When the input delivers nothing for this long, the device or its server
// has gone: the run fails rather than waiting for ever.
constexpr double stall_limit_s = 10.0;

// The platform's own API first; the first of these that is built in is the
// default one.
constexpr RtAudio::Api api_preference[] = {
    RtAudio::LINUX_PULSE, RtAudio::MACOSX_CORE, RtAudio::WINDOWS_WASAPI, RtAudio::LINUX_ALSA,
    RtAudio::UNIX_JACK,   RtAudio::WINDOWS_DS,  RtAudio::WINDOWS_ASIO,   RtAudio::LINUX_OSS};

std::vector<RtAudio::Api> compiled_apis()
{
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    std::vector<RtAudio::Api> apis;
    for (RtAudio::Api api : api_preference) {
        if (std::find(compiled.begin(), compiled.end(), api) != compiled.end()) {
            apis.push_back(api);
        }
    }
    return apis;
}

RtAudio::Api default_api()
{
    std::vector<RtAudio::Api> apis = compiled_apis();
    return apis.empty() ? RtAudio::RTAUDIO_DUMMY : apis.front();
}

// RtAudio's messages begin with the function that raised them.
std::string reason_of(const RtAudioError& e)
{
    std::string text = e.getMessage();
    std::size_t colon = text.find(": ");
    if (text.rfind("RtApi", 0) == 0 && colon != std::string::npos) {
        text.erase(0, colon + 2);
    }
    while (!text.empty() && (text.back() == '.' || text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::unique_ptr<RtAudio> open_api(RtAudio::Api api)
{
    silence_library_chatter();
    auto audio = std::make_unique<RtAudio>(api);
    audio->showWarnings(false);  // failures come back as one line of our own
    return audio;
}

std::string no_devices_reason(RtAudio::Api api)
{
    if (api == RtAudio::LINUX_PULSE) {
        return "no sound server answers (PulseAudio, or PipeWire's pulse server)";
    }
    return "no " + RtAudio::getApiDisplayName(api) + " device found";
}

struct Chosen {
    std::unique_ptr<RtAudio> audio;
    unsigned int id = 0;
    RtAudio::DeviceInfo info;
};

// Finds a device by its name as the options take it, or the default one
// for this direction when the name is empty.
Chosen choose(const std::string& name, bool output)
{
    const std::string shown = name.empty() ? (output ? "default output" : "default input") : name;
    RtAudio::Api api = default_api();
    std::string device = name;
    std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
        RtAudio::Api named = RtAudio::getCompiledApiByName(name.substr(0, colon));
        if (named != RtAudio::UNSPECIFIED) {
            api = named;
            device = name.substr(colon + 1);
        }
    }
    if (api == RtAudio::RTAUDIO_DUMMY) {
        throw failure_in(recording, shown, "this RtAudio has no audio API");
    }
    Chosen chosen;
    try {
        chosen.audio = open_api(api);
        unsigned int count = chosen.audio->getDeviceCount();
        if (count == 0) {
            throw failure_in(recording, shown, no_devices_reason(api));
        }
        if (device.empty()) {
            chosen.id = output ? chosen.audio->getDefaultOutputDevice()
                               : chosen.audio->getDefaultInputDevice();
            chosen.info = chosen.audio->getDeviceInfo(chosen.id);
        } else {
            bool found = false;
            for (unsigned int id = 0; id < count && !found; ++id) {
                RtAudio::DeviceInfo info = chosen.audio->getDeviceInfo(id);
                if (info.probed && info.name == device) {
                    chosen.id = id;
                    chosen.info = info;
                    found = true;
                }
            }
            if (!found) {
                throw failure_in(recording, shown, "no such device (--list-devices shows them)");
            }
        }
    } catch (const RtAudioError& e) {
        throw failure_in(recording, shown, reason_of(e));
    }
    if ((output ? chosen.info.outputChannels : chosen.info.inputChannels) == 0) {
        throw failure_in(recording, shown, output ? "not an output device" : "not an input device");
    }
    return chosen;
}

bool takes_rate(const RtAudio::DeviceInfo& info, std::int32_t rate_hz)
{
    return std::find(info.sampleRates.begin(), info.sampleRates.end(),
                     static_cast<unsigned int>(rate_hz)) != info.sampleRates.end();
}

// What the two callbacks share with the waiting thread.  Each callback
// writes only its own fields; the counters are read across threads.
struct Shared {
    const std::vector<std::int16_t>* stimulus = nullptr;
    std::int32_t output_channels = 1;
    std::int64_t played_frames = 0;  // the output callback's own

    std::vector<float> recorded;  // interleaved, sized for the whole run
    std::int32_t input_channels = 1;
    std::atomic<std::int64_t> recorded_frames{0};
    std::atomic<double> input_level_dbfs{-std::numeric_limits<double>::infinity()};
    std::atomic<std::int64_t> xruns{0};
};

int play(void* output, void* /*input*/, unsigned int frames, double /*time_s*/,
         RtAudioStreamStatus status, void* user)
{
    auto& shared = *static_cast<Shared*>(user);
    if ((status & RTAUDIO_OUTPUT_UNDERFLOW) != 0) {
        shared.xruns.fetch_add(1);
    }
    auto* out = static_cast<std::int16_t*>(output);
    const auto& stimulus = *shared.stimulus;
    for (unsigned int f = 0; f < frames; ++f) {
        auto i = static_cast<std::size_t>(shared.played_frames);
        std::int16_t value = i < stimulus.size() ? stimulus[i] : std::int16_t{0};
        for (std::int32_t c = 0; c < shared.output_channels; ++c) {
            *out++ = value;
        }
        ++shared.played_frames;
    }
    return 0;
}

int record(void* /*output*/, void* input, unsigned int frames, double /*time_s*/,
           RtAudioStreamStatus status, void* user)
{
    auto& shared = *static_cast<Shared*>(user);
    if ((status & RTAUDIO_INPUT_OVERFLOW) != 0) {
        shared.xruns.fetch_add(1);
    }
    const auto* in = static_cast<const float*>(input);
    const std::size_t values = static_cast<std::size_t>(frames) * shared.input_channels;
    const auto at = static_cast<std::size_t>(shared.recorded_frames.load()) * shared.input_channels;
    const std::size_t kept = std::min(values, shared.recorded.size() - at);
    std::copy(in, in + kept, shared.recorded.begin() + static_cast<std::ptrdiff_t>(at));

    double sum_squares = 0;
    for (std::size_t i = 0; i < values; ++i) {
        sum_squares += static_cast<double>(in[i]) * in[i];
    }
    double rms = values == 0 ? 0 : std::sqrt(sum_squares / static_cast<double>(values));
    shared.input_level_dbfs.store(20 * portable::log10(sine_rms_to_peak * rms / full_scale_float));
    shared.recorded_frames.fetch_add(static_cast<std::int64_t>(kept / shared.input_channels));
    return 0;
}

// RtAudio's error callback carries no pointer of ours, so the first error
// a stream reports waits here for the waiting thread; one run at a time, as
// the command makes.  Even a warning counts: a stream that could not read
// or write once has a hole in it.
std::mutex stream_error_mutex;
std::string stream_error;
std::atomic<bool> stream_failed{false};

void on_stream_error(RtAudioError::Type /*type*/, const std::string& text)
{
    std::lock_guard<std::mutex> lock(stream_error_mutex);
    if (!stream_failed.load()) {
        stream_error = text;
        stream_failed.store(true);
    }
}

void reset_stream_error()
{
    std::lock_guard<std::mutex> lock(stream_error_mutex);
    stream_error.clear();
    stream_failed.store(false);
}

std::string stream_error_reason(const std::string& fallback)
{
    std::lock_guard<std::mutex> lock(stream_error_mutex);
    return stream_error.empty() ? fallback : reason_of(RtAudioError(stream_error));
}

// Which side a running stream's error came from, by RtAudio's words for it.
std::string failing_device(const std::string& in_name, const std::string& out_name)
{
    std::lock_guard<std::mutex> lock(stream_error_mutex);
    return stream_error.find("write") != std::string::npos ? out_name : in_name;
}

void release(RtAudio& audio) noexcept
{
    try {
        if (audio.isStreamRunning()) {
            audio.abortStream();
        }
        if (audio.isStreamOpen()) {
            audio.closeStream();
        }
    } catch (const RtAudioError&) {  // nothing more can be done with a device that is going
    }
}

// Closes both streams however the run ends.
struct Streams {
    Chosen& out;
    Chosen& in;
    Streams(Chosen& o, Chosen& i) : out(o), in(i) {}
    ~Streams()
    {
        release(*out.audio);
        release(*in.audio);
    }
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;
};

std::string name_of(RtAudio::Api api, const std::string& device)
{
    return RtAudio::getApiName(api) + ":" + device;
}

}  // namespace

bool available() { return true; }

std::string unavailable_reason() { return {}; }

std::vector<DeviceInfo> list_devices()
{
    std::vector<DeviceInfo> devices;
    for (RtAudio::Api api : compiled_apis()) {
        try {
            std::unique_ptr<RtAudio> audio = open_api(api);
            unsigned int count = audio->getDeviceCount();
            for (unsigned int id = 0; id < count; ++id) {
                RtAudio::DeviceInfo info = audio->getDeviceInfo(id);
                if (!info.probed) {
                    continue;
                }
                bool first_api = api == default_api();
                devices.push_back(
                    {name_of(api, info.name), static_cast<std::int32_t>(info.inputChannels),
                     static_cast<std::int32_t>(info.outputChannels),
                     static_cast<std::int32_t>(info.preferredSampleRate),
                     first_api && info.isDefaultInput, first_api && info.isDefaultOutput});
            }
        } catch (const RtAudioError&) {  // an API that cannot be asked has nothing to list
        }
    }
    if (devices.empty()) {
        throw failure_in(listing, RtAudio::getApiName(default_api()),
                         no_devices_reason(default_api()));
    }
    return devices;
}

Recording play_record(const Request& request, const Stimulus& stimulus, const ProgressFn& progress,
                      const std::atomic<bool>& stop)
{
    Chosen out = choose(request.output_device, true);
    Chosen in = choose(request.input_device, false);
    const std::string out_name =
        request.output_device.empty() ? "default output" : request.output_device;
    const std::string in_name =
        request.input_device.empty() ? "default input" : request.input_device;

    // A device that cannot take the stimulus's own rate (a sound server
    // always can) gets it resampled to the rate it prefers.
    std::int32_t played_rate_hz = stimulus.rate_hz;
    if (!takes_rate(out.info, played_rate_hz)) {
        played_rate_hz = static_cast<std::int32_t>(out.info.preferredSampleRate);
        if (!takes_rate(out.info, played_rate_hz)) {
            throw failure_in(recording, out_name,
                             "cannot play at " + std::to_string(stimulus.rate_hz) + " Hz");
        }
    }
    const std::vector<std::int16_t> played =
        resample(stimulus.samples, stimulus.rate_hz, played_rate_hz);
    std::int32_t rate_hz = request.rate_hz != 0
                               ? request.rate_hz
                               : static_cast<std::int32_t>(in.info.preferredSampleRate);
    if (rate_hz == 0 && !in.info.sampleRates.empty()) {
        rate_hz = static_cast<std::int32_t>(in.info.sampleRates.back());
    }
    if (!takes_rate(in.info, rate_hz)) {
        throw failure_in(recording, in_name, "cannot record at " + std::to_string(rate_hz) + " Hz");
    }
    if (request.channels < 1 ||
        static_cast<unsigned int>(request.channels) > in.info.inputChannels) {
        throw failure_in(recording, in_name,
                         "has " + std::to_string(in.info.inputChannels) + " input channels, not " +
                             std::to_string(request.channels));
    }

    const double total_s = static_cast<double>(stimulus.samples.size()) / stimulus.rate_hz;
    const auto total_frames = static_cast<std::int64_t>(std::llround(total_s * rate_hz));
    Shared shared;
    shared.stimulus = &played;
    shared.output_channels =
        std::min(max_output_channels, static_cast<std::int32_t>(out.info.outputChannels));
    shared.input_channels = request.channels;
    shared.recorded.assign(static_cast<std::size_t>(total_frames) * request.channels, 0.0F);

    Streams streams(out, in);
    RtAudio::StreamParameters out_params{out.id, static_cast<unsigned int>(shared.output_channels),
                                         0};
    RtAudio::StreamParameters in_params{in.id, static_cast<unsigned int>(request.channels), 0};
    unsigned int out_frames = buffer_frames;
    unsigned int in_frames = buffer_frames;
    reset_stream_error();
    try {
        in.audio->openStream(nullptr, &in_params, RTAUDIO_FLOAT32,
                             static_cast<unsigned int>(rate_hz), &in_frames, record, &shared,
                             nullptr, on_stream_error);
    } catch (const RtAudioError& e) {
        throw failure_in(recording, in_name, reason_of(e));
    }
    if (!in.audio->isStreamOpen() || stream_failed.load()) {
        throw failure_in(recording, in_name, stream_error_reason("cannot be opened"));
    }
    try {
        out.audio->openStream(&out_params, nullptr, RTAUDIO_SINT16,
                              static_cast<unsigned int>(played_rate_hz), &out_frames, play, &shared,
                              nullptr, on_stream_error);
    } catch (const RtAudioError& e) {
        throw failure_in(recording, out_name, reason_of(e));
    }
    if (!out.audio->isStreamOpen() || stream_failed.load()) {
        throw failure_in(recording, out_name, stream_error_reason("cannot be opened"));
    }
    // Recording first, so that the stimulus's lead is in the take whole.
    try {
        in.audio->startStream();
    } catch (const RtAudioError& e) {
        throw failure_in(recording, in_name, reason_of(e));
    }
    try {
        out.audio->startStream();
    } catch (const RtAudioError& e) {
        throw failure_in(recording, out_name, reason_of(e));
    }

    Recording take;
    take.rate_hz = rate_hz;
    take.played_rate_hz = played_rate_hz;
    std::int64_t last_frames = -1;
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
        std::int64_t frames = shared.recorded_frames.load();
        if (frames >= total_frames) {
            break;
        }
        if (stop.load()) {
            take.interrupted = true;
            break;
        }
        if (stream_failed.load()) {
            throw failure_in(recording, failing_device(in_name, out_name),
                             stream_error_reason("failed"));
        }
        auto now = std::chrono::steady_clock::now();
        if (frames != last_frames) {
            last_frames = frames;
            last_change = now;
        } else if (std::chrono::duration<double>(now - last_change).count() > stall_limit_s) {
            throw failure_in(recording, in_name, "stopped delivering samples");
        }
        if (progress) {
            progress(
                {static_cast<double>(frames) / rate_hz, total_s, shared.input_level_dbfs.load()});
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // An error in the last moments before the streams stop still leaves a
    // hole in the recording; what stopping them reports does not.
    const bool failed = stream_failed.load();
    release(*out.audio);
    release(*in.audio);
    if (!take.interrupted && failed) {
        throw failure_in(recording, failing_device(in_name, out_name),
                         stream_error_reason("failed"));
    }

    const std::int64_t frames = std::min(shared.recorded_frames.load(), total_frames);
    take.input.assign(static_cast<std::size_t>(request.channels),
                      std::vector<double>(static_cast<std::size_t>(frames)));
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int32_t c = 0; c < request.channels; ++c) {
            take.input[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] =
                shared.recorded[static_cast<std::size_t>(f * request.channels + c)];
        }
    }
    take.xruns = shared.xruns.load();
    if (progress) {
        progress({static_cast<double>(frames) / rate_hz, total_s, shared.input_level_dbfs.load()});
    }
    return take;
}

}  // namespace toneladder::measure::device
