// Fast passes. Each is built from the kernels of modes.h and the conversions of convert.h, the
// same inline functions the reference pass calls, and keeps every single and double step of them;
// only the order of independent channels and the way they are vectorised differ. The file is
// compiled with -fno-trapping-math and -fno-math-errno so that the compiler may evaluate both arms
// of a kernel's branch and select, and use the square-root instruction without the errno call;
// neither option changes a value.
#include "fast_pass.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "modes.h"

namespace veltrane {
namespace {

#define VELTRANE_INLINE [[gnu::always_inline]] inline

// ---- Direct evaluation

// Pixels per run: a run's stored bytes wait in a buffer until the run's sources have been read,
// so dst may be first or second.
constexpr size_t kRunPixels = 64;

// Every byte of the run is evaluated, byte 3 too (its result is dropped), so that the loop has no
// gaps and vectorises; byte 2 takes the second kernel.
template <Kernel F, Kernel F2>
VELTRANE_INLINE void direct(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                            size_t pixels, double o) {
    const double w = 1.0 - o;
    uint8_t out[kRunPixels * 4];
    for (size_t start = 0; start < pixels; start += kRunPixels) {
        const size_t base = start * 4;
        const size_t count = std::min(kRunPixels, pixels - start) * 4;
        for (size_t i = 0; i < count; ++i) {
            const float a = channel_value(first[base + i]);
            const float b = channel_value(second[base + i]);
            out[i] = mix_to_byte(a, (i & 3) == 2 ? F2(a, b) : F(a, b), o, w);
        }
        for (size_t i = 0; i < count; i += 4) {
            dst[base + i] = out[i];
            dst[base + i + 1] = out[i + 1];
            dst[base + i + 2] = out[i + 2];
        }
    }
}

// ---- Table of stored bytes

// One row of the table: the kernel for a fixed a over every b. A mode whose kernel has a part
// that depends on a alone may hoist it here.
template <Kernel F>
struct RowKernel {
    explicit RowKernel(float a) : a(a) {}
    float operator()(float b) const { return F(a, b); }
    float a;
};

// Illusion: the exponent's power once per row, the power of b per entry.
template <>
struct RowKernel<modes::illusion_softlight> {
    explicit RowKernel(float a) : e(modes::illusion_exponent(a)) {}
    float operator()(float b) const { return modes::illusion_power(b, e); }
    float e;
};

// table[A * 256 + B] = the stored byte for bytes A and B under kernel F and opacity o.
template <Kernel F>
VELTRANE_INLINE void fill(uint8_t* table, double o) {
    const double w = 1.0 - o;
    float b[256];
    for (int k = 0; k < 256; ++k) b[k] = channel_value(static_cast<uint8_t>(k));
    for (int k = 0; k < 256; ++k) {
        const float a = b[k];
        const RowKernel<F> kernel(a);
        uint8_t* row = table + k * 256;
        for (int j = 0; j < 256; ++j) row[j] = mix_to_byte(a, kernel(b[j]), o, w);
    }
}

// Channels C0..C1-1 of every pixel from the table; all of a pixel's source bytes are read before
// its destination bytes are written.
template <int C0, int C1>
VELTRANE_INLINE void lookup(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                            size_t pixels, const uint8_t* table) {
    for (size_t p = 0; p < pixels * 4; p += 4) {
        uint8_t r[3];
        for (int k = C0; k < C1; ++k) r[k] = table[first[p + k] << 8 | second[p + k]];
        for (int k = C0; k < C1; ++k) dst[p + k] = r[k];
    }
}

// The same, eight pixels at a time with AVX2 gathers. A gather reads 4 bytes at each index, so the
// table has 3 readable bytes past its end. The other bytes of dst are read and written back
// unchanged.
template <int C0, int C1>
[[gnu::target("avx2")]] void lookup_avx2(uint8_t* dst, const uint8_t* first,
                                         const uint8_t* second, size_t pixels,
                                         const uint8_t* table) {
    const int* base = reinterpret_cast<const int*>(table);
    const __m256i low = _mm256_set1_epi32(0xFF);
    uint32_t written = 0;
    for (int k = C0; k < C1; ++k) written |= 0xFFu << (8 * k);
    const __m256i keep = _mm256_set1_epi32(static_cast<int>(~written));
    size_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + p * 4));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + p * 4));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + p * 4));
        __m256i result = _mm256_and_si256(d, keep);
        for (int k = C0; k < C1; ++k) {
            const __m256i ak = _mm256_and_si256(_mm256_srli_epi32(a, 8 * k), low);
            const __m256i bk = _mm256_and_si256(_mm256_srli_epi32(b, 8 * k), low);
            const __m256i index = _mm256_or_si256(_mm256_slli_epi32(ak, 8), bk);
            const __m256i stored = _mm256_and_si256(_mm256_i32gather_epi32(base, index, 1), low);
            result = _mm256_or_si256(result, _mm256_slli_epi32(stored, 8 * k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * 4), result);
    }
    lookup<C0, C1>(dst + p * 4, first + p * 4, second + p * 4, pixels - p, table);
}

template <int C0, int C1, bool kAvx2>
VELTRANE_INLINE void walk(uint8_t* dst, const uint8_t* first, const uint8_t* second, size_t pixels,
                          const uint8_t* table) {
    if constexpr (kAvx2) {
        lookup_avx2<C0, C1>(dst, first, second, pixels, table);
    } else {
        lookup<C0, C1>(dst, first, second, pixels, table);
    }
}

// Fills the table for bytes 0 and 1 and looks them up; where byte 2 has a kernel of its own
// (Overlay, HardLight), refills the table for it and looks byte 2 up in a second walk. One table
// of 64 KiB on the stack either way.
template <Kernel F, Kernel F2, bool kAvx2>
VELTRANE_INLINE void table(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                           size_t pixels, double o) {
    alignas(64) uint8_t t[kTableEntries + 4];
    std::fill_n(t + kTableEntries, 4, uint8_t{0});
    fill<F>(t, o);
    if constexpr (F == F2) {
        walk<0, 3, kAvx2>(dst, first, second, pixels, t);
    } else {
        walk<0, 2, kAvx2>(dst, first, second, pixels, t);
        fill<F2>(t, o);
        walk<2, 3, kAvx2>(dst, first, second, pixels, t);
    }
}

// ---- The passes, one instance per mode and instruction set

template <Kernel F, Kernel F2>
[[gnu::flatten]] void direct_sse2(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                                  size_t pixels, double o) {
    direct<F, F2>(dst, first, second, pixels, o);
}

template <Kernel F, Kernel F2>
[[gnu::target("avx2"), gnu::flatten]] void direct_avx2(uint8_t* dst, const uint8_t* first,
                                                       const uint8_t* second, size_t pixels,
                                                       double o) {
    direct<F, F2>(dst, first, second, pixels, o);
}

template <Kernel F, Kernel F2>
[[gnu::flatten]] void table_sse2(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                                 size_t pixels, double o) {
    table<F, F2, false>(dst, first, second, pixels, o);
}

template <Kernel F, Kernel F2>
[[gnu::target("avx2"), gnu::flatten]] void table_avx2(uint8_t* dst, const uint8_t* first,
                                                      const uint8_t* second, size_t pixels,
                                                      double o) {
    table<F, F2, true>(dst, first, second, pixels, o);
}

struct FastPasses {
    std::array<PassFn, kModeCount> direct_sse2, direct_avx2, table_sse2, table_avx2;
};

template <size_t... I>
constexpr FastPasses make_fast_passes(std::index_sequence<I...>) {
    return {
        {direct_sse2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {direct_avx2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {table_sse2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {table_avx2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
    };
}

constexpr FastPasses kFastPasses = make_fast_passes(std::make_index_sequence<kModeCount>());

}  // namespace

PassFn direct_pass(int32_t mode, bool avx2) {
    return avx2 ? kFastPasses.direct_avx2[mode] : kFastPasses.direct_sse2[mode];
}

PassFn table_pass(int32_t mode, bool avx2) {
    return avx2 ? kFastPasses.table_avx2[mode] : kFastPasses.table_sse2[mode];
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace veltrane
