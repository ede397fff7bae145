// Memory for the decoded samples.  Most of a decode's cost is the first
// touch of its buffers, one page fault per 4 KiB; where the system can back
// them with huge pages, one fault serves 512 of those.
#pragma once

#include <cstddef>
#include <new>

namespace toneladder::measure {

// Huge pages are 2 MiB on x86-64 and on arm64 with 4 KiB pages.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Asks the system to back [p, p + bytes), whole huge pages from a huge
// page's start, with huge pages once they are touched.  Only a hint: where
// the system has none, or declines, memory works as before.  One
// implementation per platform.
void prefer_huge_pages(void* p, std::size_t bytes) noexcept;

// The allocator of the decoded samples: a buffer of half a huge page or
// more is aligned to one and rounded up to whole ones, so that huge pages
// can back all of it (a channel of 10 s at 48 kHz is 1.9 MB).  Smaller
// ones are ordinary.
template <typename T>
struct SampleAllocator {
    static constexpr std::size_t huge_from_bytes = huge_page_bytes / 2;

    using value_type = T;
    SampleAllocator() = default;
    template <typename U>
    explicit SampleAllocator(const SampleAllocator<U>& /*other*/) noexcept
    {
    }

    T* allocate(std::size_t n)
    {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < huge_from_bytes) {
            return static_cast<T*>(::operator new(bytes));
        }
        const std::size_t whole = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
        void* p = ::operator new (whole, std::align_val_t{huge_page_bytes});
        prefer_huge_pages(p, whole);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept
    {
        if (n * sizeof(T) < huge_from_bytes) {
            ::operator delete(p);
        } else {
            ::operator delete (p, std::align_val_t{huge_page_bytes});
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

}  // namespace toneladder::measure
