// One channel's samples as the analysis reads them, and what it needs to
// know of the format they came from.  The analysis only looks: whoever
// decoded the samples owns them, in whatever memory suits it.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace toneladder::measure {

// A read-only view of contiguous samples, full scale 1.0, stored as float:
// exact for every integer format up to 24 bits, for float files and for
// what the lossy decoders give.  The analysis sums them in double.
class SampleView {
public:
    SampleView() = default;
    SampleView(const float* data, std::size_t size) : data_(data), size_(size) {}
    // Any contiguous float container, whatever its allocator, is a view of
    // itself.
    template <class Container,
              class = std::enable_if_t<std::is_convertible_v<
                  decltype(std::declval<const Container&>().data()), const float*>>>
    // cppcheck-suppress noExplicitConstructor
    SampleView(const Container& samples)  // NOLINT(google-explicit-constructor)
        : data_(samples.data()), size_(samples.size())
    {
    }

    const float* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const float& operator[](std::size_t i) const { return data_[i]; }
    const float* begin() const { return data_; }
    const float* end() const { return data_ + size_; }

private:
    const float* data_ = nullptr;
    std::size_t size_ = 0;
};

struct SampleFormat {
    double sample_rate_hz = 0;
    // Samples at or beyond these are clipped: for an integer format the
    // most positive and most negative codes (32767/32768 and -1.0 for
    // 16-bit), for a float format +1.0 and -1.0.
    double clip_positive = 1.0;
    double clip_negative = -1.0;
    // A float format, whose samples beyond +-1.0 no converter made.
    bool float_samples = false;
};

}  // namespace toneladder::measure
