// Prints, for each of the portable functions, a digest of the bits it gives
// on a fixed set of arguments: one line per function.  Built for each
// target (scripts/web-equals-native builds it for aarch64 under qemu and
// for WebAssembly under Node.js), the lines must be the same everywhere.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/portable_math.h"

namespace {

using namespace toneladder;

constexpr int arguments = 200'000;

// The tests' own generator (xorshift64*), arguments built from its bits
// alone, so that no library function stands between it and them.
class Bits {
public:
    std::uint64_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        constexpr std::uint64_t multiplier = 2685821657736338717ULL;
        return state_ * multiplier;
    }
    // A double of either sign with a binary exponent in [lo, hi].
    double spread(int lo, int hi)
    {
        const std::uint64_t r = next();
        constexpr int mantissa_bits = 52;
        constexpr int bias = 1023;
        const std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
        const auto exponent = static_cast<std::uint64_t>(lo + bias) + (r >> 53) % span;
        const std::uint64_t bits = ((r & 1) << 63) | (exponent << mantissa_bits) |
                                   ((r >> 1) & ((std::uint64_t{1} << mantissa_bits) - 1));
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// FNV-1a over the bytes of each value's bits, in an order fixed here.
class Digest {
public:
    void add(double d)
    {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &d, sizeof bits);
        constexpr std::uint64_t prime = 1099511628211ULL;
        constexpr int byte_bits = 8;
        constexpr std::uint64_t byte_mask = 0xff;
        for (int i = 0; i < static_cast<int>(sizeof bits); ++i) {
            hash_ = (hash_ ^ ((bits >> (byte_bits * i)) & byte_mask)) * prime;
        }
    }
    unsigned long long value() const { return hash_; }

private:
    std::uint64_t hash_ = 14695981039346656037ULL;
};

template <typename F>
void print(const char* name, F&& f)
{
    Bits bits;
    Digest digest;
    for (int i = 0; i < arguments; ++i) {
        digest.add(f(bits));
    }
    std::printf("%s %016llx\n", name, digest.value());
}

}  // namespace

int main()
{
    constexpr int sine_top = 30;  // past the analysis' 5.4e8 rad
    constexpr int slow_top = 49;
    print("sin", [](Bits& b) { return portable::sin(b.spread(-30, sine_top)); });
    print("cos", [](Bits& b) { return portable::cos(b.spread(-30, sine_top)); });
    print("sin-large", [](Bits& b) { return portable::sin(b.spread(sine_top, slow_top)); });
    print("log", [](Bits& b) { return portable::log(b.spread(-1022, 1023)); });
    print("log10", [](Bits& b) { return portable::log10(b.spread(-1022, 1023)); });
    print("exp", [](Bits& b) { return portable::exp(b.spread(-20, 9)); });
    print("exp10", [](Bits& b) { return portable::exp10(b.spread(-20, 8)); });
    // Two arguments drawn one after the other: the order in which a call's
    // arguments are evaluated differs by compiler.
    print("atan2", [](Bits& b) {
        const double y = b.spread(-40, 40);
        return portable::atan2(y, b.spread(-40, 40));
    });
    print("hypot", [](Bits& b) {
        const double x = b.spread(-600, 600);
        return portable::hypot(x, b.spread(-600, 600));
    });
    return std::fclose(stdout) == 0 ? 0 : 1;
}
