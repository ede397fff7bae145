// The reader against files libsndfile itself writes from the ladder's
// samples: each format must come back as the same values, scaled to full
// scale 1.0, with its names and clipping levels.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ladder.h"
#include "core/wav_header.h"
#include "measure/files/read.h"
#include "support.h"

using namespace testing_support;
using namespace toneladder;
using namespace toneladder::measure;

namespace {

constexpr double full_scale_16 = 32768.0;
constexpr std::int32_t int_per_16 = 1 << 16;  // libsndfile's int samples are 32-bit

// The generator's samples, the ladder front to back, as 16-bit values.
std::vector<std::int16_t> ladder()
{
    std::vector<std::int16_t> out(sample_count);
    toneladder::ladder_samples(0, sample_count, out.data());
    return out;
}

// Writes `channels` interleaved copies of the ladder, channel c scaled by
// (-1)^c, so that a mix-up of channels shows.
void write_ladder(const std::string& path, int format, int channels)
{
    SF_INFO info{};
    info.samplerate = sample_rate_hz;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // libsndfile scales doubles to integers by 32767 but reads them back by
    // 32768, and stores shorts in a float file unscaled: hand it ints to
    // integer formats and doubles to float ones, each exact.
    std::vector<std::int32_t> ints;
    std::vector<double> doubles;
    for (std::int16_t s : ladder()) {
        for (int c = 0; c < channels; ++c) {
            const int v = c % 2 == 0 ? s : -s;
            ints.push_back(v * int_per_16);
            doubles.push_back(v / full_scale_16);
        }
    }
    const bool is_float = (format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    ASSERT_EQ(is_float ? sf_writef_double(f, doubles.data(), sample_count)
                       : sf_writef_int(f, ints.data(), sample_count),
              sample_count);
    ASSERT_EQ(sf_close(f), 0);
}

}  // namespace

TEST(Read, EveryFormatGivesBackTheLaddersValues)
{
    struct Case {
        int format;
        int channels;
        const char* container;
        const char* subtype;
        double clip_positive;  // the most positive code, of full scale 1.0
    };
    const std::vector<Case> cases = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, "WAV", "PCM_16", 32767.0 / 32768},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, "WAV", "PCM_24", 8388607.0 / 8388608},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_32, 2, "WAV", "PCM_32", 2147483647.0 / 2147483648},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, "WAV", "FLOAT", 1.0},
        {SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 3, "WAVEX", "PCM_24", 8388607.0 / 8388608},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, "AIFF", "PCM_16", 32767.0 / 32768},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, "FLAC", "PCM_16", 32767.0 / 32768},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, "FLAC", "PCM_24", 8388607.0 / 8388608},
    };
    const std::vector<std::int16_t> expected = ladder();
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string name =
            std::string(c.container) + "-" + c.subtype + "-" + std::to_string(c.channels);
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        write_ladder(path, c.format, c.channels);

        Audio audio = read_audio(path);
        EXPECT_EQ(audio.container, c.container);
        EXPECT_EQ(audio.subtype, c.subtype);
        EXPECT_EQ(audio.format.sample_rate_hz, sample_rate_hz);
        EXPECT_EQ(audio.format.clip_positive, c.clip_positive);
        EXPECT_EQ(audio.format.clip_negative, -1.0);
        EXPECT_EQ(audio.frames, sample_count);
        ASSERT_EQ(audio.channels.size(), static_cast<std::size_t>(c.channels));
        for (int ch = 0; ch < c.channels; ++ch) {
            const toneladder::measure::Samples& got = audio.channels[static_cast<std::size_t>(ch)];
            ASSERT_EQ(got.size(), expected.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                // Exact: every format here holds 16-bit values without loss.
                const double want = (ch % 2 == 0 ? expected[i] : -expected[i]) / full_scale_16;
                differing += got[i] != want ? 1 : 0;
            }
            EXPECT_EQ(differing, 0U) << "channel " << ch + 1;
        }

        // A page hands the same file over as its bytes.
        const std::string bytes = read_file(path);
        const Audio handed = read_audio_bytes("chosen", bytes.data(), bytes.size());
        EXPECT_EQ(handed.container, audio.container);
        EXPECT_EQ(handed.subtype, audio.subtype);
        EXPECT_EQ(handed.format.clip_positive, audio.format.clip_positive);
        EXPECT_EQ(handed.frames, audio.frames);
        EXPECT_TRUE(handed.channels == audio.channels) << "the same samples from the bytes";
    }
}

TEST(Read, UnreadableInputsSayWhy)
{
    ScratchDir dir;
    write_file(dir / "empty.wav", "");
    write_file(dir / "text.wav", "Notes on the ladder: forty tones, ten silences.\n");
    const auto header = serialise(wave_header());
    write_file(dir / "truncated.wav", std::string(header.begin(), header.begin() + 20));
    // cppcheck does not see members read through a structured binding.
    struct Case {
        std::string name;    // cppcheck-suppress unusedStructMember
        std::string reason;  // cppcheck-suppress unusedStructMember
        bool has_bytes;      // cppcheck-suppress unusedStructMember
    };
    const std::vector<Case> cases = {
        {"missing.wav", "No such file or directory", false},
        {"empty.wav", "empty file", true},
        {"text.wav", "Format not recognised", true},
        {"truncated.wav", "Error in WAV/W64/RF64 file. Malformed 'fmt ' chunk", true},
        {"", "Is a directory", false},
    };
    for (const auto& [name, reason, has_bytes] : cases) {
        SCOPED_TRACE(name);
        try {
            read_audio((dir / name).string());
            ADD_FAILURE() << "read without complaint";
        } catch (const Failure& e) {
            EXPECT_EQ(e.reason, reason);
        }
        // The same bytes handed over whole fail for the same reason, under
        // the name they were given.
        if (!has_bytes) {
            continue;
        }
        const std::string bytes = read_file(dir / name);
        try {
            read_audio_bytes("chosen " + name, bytes.data(), bytes.size());
            ADD_FAILURE() << "read from memory without complaint";
        } catch (const Failure& e) {
            EXPECT_EQ(e.reason, reason);
            EXPECT_EQ(e.subject, "chosen " + name);
        }
    }
}

// A file long enough is decoded in stretches by decoders side by side:
// every sample as one decoder reading it front to back gives it (the bytes
// handed over, which are read in one pass), and a file cut short, mid-frame
// or by thousands of bytes, ends where one pass ends it.
TEST(Read, StretchesDecodedSideBySideGiveTheSamplesOfOnePass)
{
    struct Case {
        int format;
        int channels;
        std::size_t cut_bytes;  // taken off the file's end
    };
    const std::vector<Case> cases = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 0}, {SF_FORMAT_WAV | SF_FORMAT_PCM_24, 3, 0},
        {SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 0},  {SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 0},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 3}, {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 4000},
    };
    constexpr int copies = 3;  // more frames than one decoder takes
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " x" + std::to_string(c.channels) + " cut " +
                     std::to_string(c.cut_bytes));
        const std::string once = (dir / "once").string();
        write_ladder(once, c.format, c.channels);
        SF_INFO info{};
        SNDFILE* in = sf_open(once.c_str(), SFM_READ, &info);
        ASSERT_NE(in, nullptr);
        const sf_count_t count = info.frames;
        std::vector<double> frames(static_cast<std::size_t>(count * info.channels));
        ASSERT_EQ(sf_readf_double(in, frames.data(), count), count);
        ASSERT_EQ(sf_close(in), 0);
        const std::string path = (dir / "long").string();
        SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < copies; ++i) {
            ASSERT_EQ(sf_writef_double(out, frames.data(), count), count);
        }
        ASSERT_EQ(sf_close(out), 0);
        std::string bytes = read_file(path);
        bytes.resize(bytes.size() - c.cut_bytes);
        write_file(path, bytes);

        const Audio one_pass = read_audio_bytes("long", bytes.data(), bytes.size());
        ASSERT_FALSE(one_pass.channels.empty());
        EXPECT_GE(one_pass.frames, copies * sample_count - 2000);
        for (unsigned decoders : {1U, 2U, 5U}) {
            const Audio side_by_side = read_audio(path, default_max_length_s, decoders);
            EXPECT_EQ(side_by_side.frames, one_pass.frames) << decoders;
            EXPECT_TRUE(side_by_side.channels == one_pass.channels) << decoders;
        }
    }
}
