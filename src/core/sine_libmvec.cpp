// The sine on x86-64 glibc: libmvec's vector sine, two lanes with SSE2 (every
// x86-64 CPU has it) or four with AVX2 where the CPU has that.  These are the
// functions a vectorising compiler calls under -ffast-math; declared here by
// their vector-ABI names, they are reached without any flag that would let
// the compiler reorder the arithmetic around them.
#include <immintrin.h>

#include <cmath>

#include "core/sine.h"

extern "C" {
__m128d libmvec_sin_2(__m128d x) noexcept __asm__("_ZGVbN2v_sin");
__attribute__((target("avx2"))) __m256d libmvec_sin_4(__m256d x) noexcept __asm__("_ZGVdN4v_sin");

// glibc's record of one CPUID leaf: eax, ebx, ecx and edx as the CPU reports
// them, then the same four words holding only what glibc lets programs use.
// <sys/platform/x86.h> reads it with C's _Bool, which Clang does not take in
// C++, hence this declaration instead.
const unsigned int* glibc_cpuid_leaf(unsigned int leaf) noexcept
    __asm__("__x86_get_cpuid_feature_leaf");
}

namespace toneladder {

namespace {

using Kernel = void (*)(const double*, double*, std::size_t) noexcept;

void sines_sse2(const double* x, double* y, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        _mm_storeu_pd(y + i, libmvec_sin_2(_mm_loadu_pd(x + i)));
    }
    if (i < n) {
        y[i] = std::sin(x[i]);  // a lone lane: the scalar sine, as good
    }
}

__attribute__((target("avx2"))) void sines_avx2(const double* x, double* y, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        _mm256_storeu_pd(y + i, libmvec_sin_4(_mm256_loadu_pd(x + i)));
    }
    sines_sse2(x + i, y + i, n - i);
}

// glibc's view of the CPU, not the compiler's: it knows whether the kernel
// saves the AVX state, and GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 turns the
// AVX2 path off for a run.  AVX2 is bit 5 of EBX in CPUID leaf 7, which
// glibc keeps as its leaf 1.
bool avx2_active() noexcept
{
    constexpr unsigned int glibc_leaf_7 = 1;
    constexpr std::size_t active_ebx = 4 + 1;
    constexpr unsigned int avx2_bit = 1U << 5;
    return (glibc_cpuid_leaf(glibc_leaf_7)[active_ebx] & avx2_bit) != 0;
}

// Chosen once, as the program starts.
const Kernel kernel = avx2_active() ? sines_avx2 : sines_sse2;

}  // namespace

void sines(const double* x, double* y, std::size_t n) noexcept { kernel(x, y, n); }

}  // namespace toneladder
