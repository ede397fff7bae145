// The measuring command's operator new and delete, replaced so that memory
// running out leaves room to say so.  Where the heap has nothing left, a
// small request is served from a reserve set aside in the program's image:
// the line that names the file, the exception that carries the failure, and
// the values nlohmann's json frees through a vector of its own as it goes
// (a destructor that allocates, where a failure would end the process).
// The reserve is whole again once every block taken from it is back.
// Aligned requests (the decoded samples) keep the library's own functions:
// they are large, and none of them is needed to tell a failure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// A failure's line and its exception take a few hundred bytes, and json's
// vectors of a report's values a few KiB; no one request is larger.
constexpr std::size_t reserve_bytes = std::size_t{256} << 10;
constexpr std::size_t most_from_reserve = std::size_t{4} << 10;

class Reserve {
public:
    void* take(std::size_t bytes) noexcept
    {
        constexpr std::size_t align = alignof(std::max_align_t);
        const std::size_t rounded = (bytes + align - 1) / align * align;
        if (rounded > most_from_reserve) {
            return nullptr;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        if (rounded > reserve_bytes - used_) {
            return nullptr;
        }
        void* block = bytes_ + used_;
        used_ += rounded;
        ++taken_;
        return block;
    }
    bool holds(const void* p) const noexcept
    {
        const auto at = reinterpret_cast<std::uintptr_t>(p);          // NOLINT
        const auto first = reinterpret_cast<std::uintptr_t>(bytes_);  // NOLINT
        return at >= first && at < first + reserve_bytes;
    }
    void give_back() noexcept
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (--taken_ == 0) {
            used_ = 0;
        }
    }

private:
    alignas(std::max_align_t) unsigned char bytes_[reserve_bytes]{};
    std::mutex lock_;
    std::size_t used_ = 0;
    std::size_t taken_ = 0;
};

Reserve& reserve()
{
    static Reserve spare;  // constant-initialised: there before any allocation
    return spare;
}

}  // namespace

void* operator new(std::size_t bytes)
{
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) {  // NOLINT
        return p;
    }
    if (void* p = reserve().take(bytes)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    if (reserve().holds(p)) {
        reserve().give_back();
    } else {
        std::free(p);  // NOLINT
    }
}

void operator delete(void* p, std::size_t /*bytes*/) noexcept { operator delete(p); }

// The rest of the unaligned family, so that every block is taken and given
// back by the same pair, whoever asked for it and however.
void* operator new(std::size_t bytes, const std::nothrow_t& /*tag*/) noexcept
{
    try {
        return operator new(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t bytes) { return operator new(bytes); }

void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept
{
    return operator new(bytes, tag);
}

void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept { operator delete(p); }

void operator delete[](void* p) noexcept { operator delete(p); }

void operator delete[](void* p, std::size_t /*bytes*/) noexcept { operator delete(p); }

void operator delete[](void* p, const std::nothrow_t& /*tag*/) noexcept { operator delete(p); }
