// Decoded audio as the measuring command holds it: one vector of samples per
// channel, scaled so that full scale is 1.0, with the format it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "measure/analysis/samples.h"
#include "platform/huge_pages.h"

namespace toneladder::measure {

// One channel's samples as decoded, full scale 1.0 (see SampleView), in
// buffers that huge pages can back: most of a decode's cost is the first
// touch of its memory.
template <typename T>
struct SampleAllocator {
    static constexpr std::size_t huge_from_bytes = platform::huge_page_bytes / 2;

    using value_type = T;
    SampleAllocator() = default;
    template <typename U>
    explicit SampleAllocator(const SampleAllocator<U>& /*other*/) noexcept
    {
    }

    // A buffer of half a huge page or more is aligned to one and rounded up
    // to whole ones, so that huge pages can back all of it (a channel of
    // 10 s at 48 kHz is 1.9 MB).  Smaller ones are ordinary.
    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_from_bytes) {
            return static_cast<T*>(::operator new(bytes));
        }
        constexpr std::size_t page = platform::huge_page_bytes;
        const std::size_t whole = (bytes + page - 1) / page * page;
        void* p = ::operator new (whole, std::align_val_t{page});
        platform::prefer_huge_pages(p, whole);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < huge_from_bytes) {
            ::operator delete(p);
        } else {
            ::operator delete (p, std::align_val_t{platform::huge_page_bytes});
        }
    }
    template <typename U>
    bool operator==(const SampleAllocator<U>& /*other*/) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const SampleAllocator<U>& /*other*/) const noexcept
    {
        return false;
    }
};

using Samples = std::vector<float, SampleAllocator<float>>;

struct Audio {
    std::string container;  // "WAV", "AIFF", "FLAC", "OGG", "MPEG", ...
    std::string subtype;    // "PCM_16", "PCM_24", "FLOAT", "VORBIS", "OPUS", ...
    SampleFormat format;
    std::int64_t frames = 0;  // in the whole file
    // Of a long file only the stretch that holds the ladder is kept:
    // channels[c][0] is the file's frame first_frame.
    std::int64_t first_frame = 0;
    std::vector<Samples> channels;  // channels[c][frame - first_frame]
    // Where only a stretch is kept, what the report counts over the whole
    // file, per channel, counted as it was decoded; empty otherwise.
    std::vector<std::int64_t> clipped_samples;
    std::vector<std::int64_t> nonfinite_samples;
    // Where the stream ended before the length its header gives (a FLAC
    // take cut short), that length; 0 otherwise.
    std::int64_t header_frames = 0;
};

}  // namespace toneladder::measure
