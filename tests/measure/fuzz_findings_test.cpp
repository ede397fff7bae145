// Inputs the fuzzer found the reader mishandling, each rebuilt here from the
// ladder so that the fault cannot come back unseen.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/ladder.h"
#include "measure/files/read.h"
#include "support.h"

using namespace toneladder::measure;
namespace fs = std::filesystem;

namespace {

constexpr int vorbis_rate_hz = 8000;
constexpr int vorbis_seconds = 3;
constexpr double kept_share = 0.75;  // of the file's bytes, cutting its last pages

// The ladder's first seconds (resampled by dropping samples: any sound
// will do) as Ogg Vorbis, cut short: libsndfile then cannot tell the length
// and claims SF_COUNT_MAX frames.
fs::path write_cut_vorbis(const testing_support::ScratchDir& dir)
{
    fs::path path = dir / "cut.ogg";
    SF_INFO info{};
    info.samplerate = vorbis_rate_hz;
    info.channels = 1;
    info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    const std::unique_ptr<SNDFILE, decltype(&sf_close)> file{
        sf_open(path.c_str(), SFM_WRITE, &info), sf_close};
    EXPECT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<std::int16_t> ladder(toneladder::sample_count);
    toneladder::ladder_samples(0, toneladder::sample_count, ladder.data());
    std::vector<std::int16_t> samples(std::size_t{vorbis_rate_hz} * vorbis_seconds);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = ladder[i * toneladder::sample_rate_hz / vorbis_rate_hz];
    sf_writef_short(file.get(), samples.data(), static_cast<sf_count_t>(samples.size()));
    return path;
}

}  // namespace

TEST(FuzzFindings, OggOfUnknownLengthIsRead)
{
    const testing_support::ScratchDir dir;
    const fs::path path = write_cut_vorbis(dir);
    const auto written_bytes = static_cast<double>(fs::file_size(path));
    fs::resize_file(path, static_cast<std::uintmax_t>(kept_share * written_bytes));
    {
        SF_INFO info{};
        const std::unique_ptr<SNDFILE, decltype(&sf_close)> file{
            sf_open(path.c_str(), SFM_READ, &info), sf_close};
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(info.frames, SF_COUNT_MAX) << "the cut no longer hides the length";
    }
    Audio audio;
    ASSERT_NO_THROW(audio = read_audio(path.string()));
    EXPECT_EQ(audio.container, "OGG");
    EXPECT_EQ(audio.subtype, "VORBIS");
    ASSERT_EQ(audio.channels.size(), 1U);
    EXPECT_EQ(audio.channels[0].size(), static_cast<std::size_t>(audio.frames));
    EXPECT_EQ(audio.format.sample_rate_hz, vorbis_rate_hz);
}
