// Fast passes. Each is built from the kernels of modes.h and the conversions of convert.h, the
// same inline functions the reference pass calls, and keeps every single and double step of them;
// only the order of independent channels and the way they are vectorised differ. The one
// exception, the powers in Illusion's table, are computed another way and kept only where they
// provably narrow to the kernel's single (power_if_certain). The file is
// compiled with -fno-trapping-math and -fno-math-errno so that the compiler may evaluate both arms
// of a kernel's branch and select, and use the square-root instruction without the errno call;
// neither option changes a value.
#include "fast_pass.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "modes.h"

namespace veltrane {
namespace {

#define VELTRANE_INLINE [[gnu::always_inline]] inline

// ---- Direct evaluation

// out[i] = the stored byte for bytes first[i] and second[i] under kernel F.
template <Kernel F>
VELTRANE_INLINE void evaluate(uint8_t* out, const uint8_t* first, const uint8_t* second,
                              size_t count, double o, double w) {
    for (size_t i = 0; i < count; ++i) {
        const float a = channel_value(first[i]);
        const float b = channel_value(second[i]);
        out[i] = mix_to_byte(a, F(a, b), o, w);
    }
}

// Pixels per run: a run's channels are copied out, evaluated and stored back before the next
// run is read, so dst may be first or second.
constexpr size_t kRunPixels = 128;

// A run's channels side by side, bytes 0 and 1 of every pixel first, then the bytes 2, so that
// each kernel evaluates one gapless array that the compiler vectorises.
template <Kernel F, Kernel F2>
VELTRANE_INLINE void direct(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                            size_t pixels, double o) {
    const double w = 1.0 - o;
    uint8_t a[kRunPixels * 3], b[kRunPixels * 3], out[kRunPixels * 3];
    for (size_t start = 0; start < pixels; start += kRunPixels) {
        const size_t n = std::min(kRunPixels, pixels - start);
        const uint8_t* f = first + start * 4;
        const uint8_t* s = second + start * 4;
        for (size_t p = 0; p < n; ++p) {
            a[2 * p] = f[4 * p];
            a[2 * p + 1] = f[4 * p + 1];
            a[2 * n + p] = f[4 * p + 2];
            b[2 * p] = s[4 * p];
            b[2 * p + 1] = s[4 * p + 1];
            b[2 * n + p] = s[4 * p + 2];
        }
        if constexpr (F == F2) {
            evaluate<F>(out, a, b, 3 * n, o, w);
        } else {
            evaluate<F>(out, a, b, 2 * n, o, w);
            evaluate<F2>(out + 2 * n, a + 2 * n, b + 2 * n, n, o, w);
        }
        uint8_t* d = dst + start * 4;
        for (size_t p = 0; p < n; ++p) {
            d[4 * p] = out[2 * p];
            d[4 * p + 1] = out[2 * p + 1];
            d[4 * p + 2] = out[2 * n + p];
        }
    }
}

// ---- Table of stored bytes

// One row of mode results: m[j] = F(a, b[j]) for the 256 channel values b.
template <Kernel F>
struct RowResults {
    VELTRANE_INLINE void operator()(float a, const float* b, float* m) const {
        for (int j = 0; j < 256; ++j) m[j] = F(a, b[j]);
    }
};

// 2^(e * log2_b) in double, with 2^f from its Taylor polynomial to the 11th power (relative error
// below 1e-14 for |f| <= 0.5) and 2^n from the exponent bits; -16 <= e * log2_b <= 0 for Illusion.
// Narrowed to single when the double lies more than 4096 units in its last place away from the
// nearest rounding boundary of single precision (a double whose low 29 mantissa bits are 2^28):
// the library's pow(b, e) lies within a few units of the exact power and this within a few
// hundred, so both narrow to the same single. Otherwise NaN, as for a NaN log2_b. (The
// equivalence test compares every entry with the kernel's own.)
VELTRANE_INLINE float power_if_certain(double log2_b, double e) {
    constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
    constexpr double kTaylor[12] = {  // ln2^i / i!
        1.0, 0.6931471805599453, 0.2402265069591007, 0.055504108664821576, 0.009618129107628477,
        0.0013333558146428441, 0.00015403530393381606, 1.5252733804059838e-05,
        1.3215486790144305e-06, 1.0178086009239696e-07, 7.054911620801121e-09,
        4.44553827187081e-10,
    };
    const double t = e * log2_b;
    const double shifted = t + kShift;
    const double f = t - (shifted - kShift);  // exact, |f| <= 0.5
    double p = kTaylor[11];
    for (int i = 10; i >= 0; --i) p = p * f + kTaylor[i];
    const uint64_t scale = (std::bit_cast<uint64_t>(shifted) + 1023) << 52;  // 2^n
    const double y = p * std::bit_cast<double>(scale);
    const uint32_t low = static_cast<uint32_t>(std::bit_cast<uint64_t>(y)) & 0x1FFFFFFF;
    const bool certain = low - ((1u << 28) - 4096) > 2 * 4096;
    return certain ? static_cast<float>(y) : std::numeric_limits<float>::quiet_NaN();
}

// Illusion: b ^ e with e = illusion_exponent(a) once per row. The powers come from the log2 of
// the 256 channel values, taken once per table; the few that land too near a rounding boundary to
// be sure of (and b = 0) are taken from the kernel's own pow.
template <>
struct RowResults<modes::illusion_softlight> {
    RowResults() {
        log2_b[0] = std::numeric_limits<double>::quiet_NaN();
        for (int j = 1; j < 256; ++j) {
            log2_b[j] = std::log2(static_cast<double>(channel_value(static_cast<uint8_t>(j))));
        }
    }
    VELTRANE_INLINE void operator()(float a, const float* b, float* m) const {
        const float e = modes::illusion_exponent(a);
        for (int j = 0; j < 256; ++j) m[j] = power_if_certain(log2_b[j], e);
        for (int j = 0; j < 256; ++j) {
            if (m[j] != m[j]) m[j] = modes::illusion_power(b[j], e);
        }
    }
    double log2_b[256];
};

// table[A * 256 + B] = the stored byte for bytes A and B under kernel F and opacity o.
template <Kernel F>
VELTRANE_INLINE void fill(uint8_t* table, double o) {
    const double w = 1.0 - o;
    float b[256], m[256];
    for (int k = 0; k < 256; ++k) b[k] = channel_value(static_cast<uint8_t>(k));
    const RowResults<F> results;
    for (int k = 0; k < 256; ++k) {
        const float a = b[k];
        results(a, b, m);
        uint8_t* row = table + k * 256;
        for (int j = 0; j < 256; ++j) row[j] = mix_to_byte(a, m[j], o, w);
    }
}

// Every pixel's bytes 0 and 1 from `table`, byte 2 from `table2` (the same table unless byte 2
// has a kernel of its own); all of a pixel's source bytes are read before its destination bytes
// are written.
VELTRANE_INLINE void lookup(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                            size_t pixels, const uint8_t* table, const uint8_t* table2) {
    for (size_t p = 0; p < pixels * 4; p += 4) {
        const uint8_t r0 = table[first[p] << 8 | second[p]];
        const uint8_t r1 = table[first[p + 1] << 8 | second[p + 1]];
        const uint8_t r2 = table2[first[p + 2] << 8 | second[p + 2]];
        dst[p] = r0;
        dst[p + 1] = r1;
        dst[p + 2] = r2;
    }
}

// The same, eight pixels at a time with AVX2 gathers. A gather reads 4 bytes at each index, so a
// table has 3 readable bytes past its end. AVX2 has no byte-masked store, so byte 3 of dst is read
// with the pixel and stored back unchanged (no one else may touch dst during the call).
[[gnu::target("avx2")]] void lookup_avx2(uint8_t* dst, const uint8_t* first,
                                         const uint8_t* second, size_t pixels,
                                         const uint8_t* table, const uint8_t* table2) {
    const int* const tables[3] = {reinterpret_cast<const int*>(table),
                                  reinterpret_cast<const int*>(table),
                                  reinterpret_cast<const int*>(table2)};
    const __m256i low = _mm256_set1_epi32(0xFF);
    const __m256i byte3 = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
    size_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + p * 4));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + p * 4));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + p * 4));
        __m256i result = _mm256_and_si256(d, byte3);
        for (int k = 0; k < 3; ++k) {
            const __m256i ak = _mm256_and_si256(_mm256_srli_epi32(a, 8 * k), low);
            const __m256i bk = _mm256_and_si256(_mm256_srli_epi32(b, 8 * k), low);
            const __m256i index = _mm256_or_si256(_mm256_slli_epi32(ak, 8), bk);
            const __m256i stored = _mm256_and_si256(_mm256_i32gather_epi32(tables[k], index, 1), low);
            result = _mm256_or_si256(result, _mm256_slli_epi32(stored, 8 * k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * 4), result);
    }
    lookup(dst + p * 4, first + p * 4, second + p * 4, pixels - p, table, table2);
}

// Fills the table (two where byte 2 has a kernel of its own: Overlay and HardLight) and looks
// every channel up in one walk. 64 KiB of stack, 128 KiB for those two modes.
template <Kernel F, Kernel F2, bool kAvx2>
VELTRANE_INLINE void table(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                           size_t pixels, double o) {
    constexpr size_t kTables = F == F2 ? 1 : 2;
    constexpr size_t kStride = kTableEntries + 64;
    alignas(64) uint8_t t[kTables * kStride];
    uint8_t* const table2 = t + (kTables - 1) * kStride;
    fill<F>(t, o);
    if constexpr (kTables == 2) fill<F2>(table2, o);
    for (size_t k = 0; k < kTables; ++k) std::fill_n(t + k * kStride + kTableEntries, 4, 0);
    if constexpr (kAvx2) {
        lookup_avx2(dst, first, second, pixels, t, table2);
    } else {
        lookup(dst, first, second, pixels, t, table2);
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

using RowFn = void (*)(uint8_t first_byte, float* m);

template <Kernel F>
VELTRANE_INLINE void row_results(uint8_t first_byte, float* m) {
    float b[256];
    for (int k = 0; k < 256; ++k) b[k] = channel_value(static_cast<uint8_t>(k));
    RowResults<F>{}(b[first_byte], b, m);
}

template <Kernel F>
[[gnu::flatten]] void row_results_sse2(uint8_t first_byte, float* m) {
    row_results<F>(first_byte, m);
}

template <Kernel F>
[[gnu::target("avx2"), gnu::flatten]] void row_results_avx2(uint8_t first_byte, float* m) {
    row_results<F>(first_byte, m);
}

struct FastPasses {
    std::array<PassFn, kModeCount> direct_sse2, direct_avx2, table_sse2, table_avx2;
    std::array<RowFn, kModeCount> rows_sse2, rows_avx2, rows_byte2_sse2, rows_byte2_avx2;
};

template <size_t... I>
constexpr FastPasses make_fast_passes(std::index_sequence<I...>) {
    return {
        {direct_sse2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {direct_avx2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {table_sse2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {table_avx2<kModeKernels[I].channel, kModeKernels[I].byte2>...},
        {row_results_sse2<kModeKernels[I].channel>...},
        {row_results_avx2<kModeKernels[I].channel>...},
        {row_results_sse2<kModeKernels[I].byte2>...},
        {row_results_avx2<kModeKernels[I].byte2>...},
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

void table_row_results(int32_t mode, bool byte2, bool avx2, uint8_t first_byte, float* m) {
    const FastPasses& f = kFastPasses;
    const RowFn row = byte2 ? (avx2 ? f.rows_byte2_avx2[mode] : f.rows_byte2_sse2[mode])
                            : (avx2 ? f.rows_avx2[mode] : f.rows_sse2[mode]);
    row(first_byte, m);
}

size_t table_pass_stack_bytes(int32_t mode) {
    const size_t tables = kModeKernels[mode].channel == kModeKernels[mode].byte2 ? 1 : 2;
    // Besides the tables (kTableEntries + 64 bytes each, see table()), the rows and frames of the
    // fill and the lookup take under 3 KiB, and under 8 KiB for Illusion (its logarithms and pow);
    // 12 KiB leaves room for changes to them.
    return tables * (kTableEntries + 64) + 12 * 1024;
}

size_t table_break_even(int32_t mode) {
    return mode == IllusionSoftlight ? kTableEntries / 32 : kTableEntries;
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace veltrane
