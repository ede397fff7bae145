// The page's first module: the ladder's file and its CRC-32, all the page
// needs to show itself and to play the ladder.  The measuring lives in a
// module of its own (module.cpp), which only the page's worker fetches,
// so that the first view carries none of it.
#include <emscripten/bind.h>
#include <emscripten/val.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ladder.h"
#include "core/wav_header.h"
#include "web/crc32.h"

namespace {

using emscripten::val;

constexpr const char* version = "1.0.0";

// The 441044 bytes the generator writes: its header, then the ladder's
// samples as 16-bit little-endian codes.
val ladder_wav()
{
    using namespace toneladder;
    std::vector<unsigned char> bytes(file_bytes);
    const auto header = serialise(wave_header());
    std::copy(header.begin(), header.end(), bytes.begin());
    std::vector<std::int16_t> samples(sample_count);
    ladder_samples(0, sample_count, samples.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        store_le(&bytes[header_bytes + i * block_align], static_cast<std::uint16_t>(samples[i]),
                 block_align);
    }
    return val::global("Uint8Array")
        .new_(emscripten::typed_memory_view(bytes.size(), bytes.data()));
}

double crc32_of(const val& bytes)
{
    const auto n = bytes["length"].as<std::size_t>();
    std::vector<unsigned char> data(n);
    val(emscripten::typed_memory_view(n, data.data())).call<void>("set", bytes);
    return toneladder::web::crc32(data.data(), data.size());
}

std::string version_of() { return version; }

}  // namespace

EMSCRIPTEN_BINDINGS(toneladder)
{
    emscripten::function("version", &version_of);
    emscripten::function("ladderWav", &ladder_wav);
    emscripten::function("crc32", &crc32_of);
}
