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
#include <cstring>
#include <limits>
#include <utility>

#include "modes.h"

// GCC 12 takes the undefined vector behind an unmasked AVX-512 shift for an uninitialised one.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace veltrane {
namespace {

#define VELTRANE_INLINE [[gnu::always_inline]] inline

// The target attributes of the wider instruction sets. AVX-512 code asks GCC for 512-bit vectors,
// which it would otherwise avoid for loops it vectorises on its own (clang, which builds the fuzz
// targets, knows no such option).
#define VELTRANE_AVX2 "avx2"
#if defined(__clang__)
#define VELTRANE_AVX512 "avx512f,avx512bw,avx512vl,avx512dq"
#else
#define VELTRANE_AVX512 "avx512f,avx512bw,avx512vl,avx512dq,prefer-vector-width=512"
#endif

// ---- Channel values without a division

// channel_value(k) as the product k * (1/255) in double, rounded once to single: the product lies
// within a unit in the double's last place of k / 255, far nearer than any fraction k / 255 comes
// to a halfway point between two singles, so both round to the same single. It vectorises as a
// conversion and a multiplication, where the quotient would take a division per channel.
constexpr float channel_value_by_product(uint32_t k) {
    return static_cast<float>(static_cast<double>(static_cast<int32_t>(k)) * (1.0 / 255.0));
}

constexpr bool products_are_channel_values() {
    for (uint32_t k = 0; k < 256; ++k) {
        if (channel_value_by_product(k) != channel_value(static_cast<uint8_t>(k))) return false;
    }
    return true;
}
static_assert(products_are_channel_values());

// ---- Direct evaluation

// The stored byte for bytes A and B (0..255) under kernel F.
template <Kernel F>
VELTRANE_INLINE uint32_t stored_byte(uint32_t first_byte, uint32_t second_byte, double o,
                                     double w) {
    const float a = channel_value_by_product(first_byte);
    const float b = channel_value_by_product(second_byte);
    return mix_to_byte(a, F(a, b), o, w);
}

// Pixels per block: a block's results are computed from its sources before any is stored, so dst
// may be first or second.
constexpr size_t kBlockPixels = 128;

// out[p] = the stored bytes 0..2 of pixel p, byte 3 zero. Each pixel's channels are taken apart
// as whole words, so the compiler vectorises the loop over pixels: one lane per pixel, every
// channel's kernel evaluated side by side.
template <Kernel F, Kernel F2>
VELTRANE_INLINE void direct_block(uint32_t* out, const uint8_t* first, const uint8_t* second,
                                  size_t n, double o, double w) {
    for (size_t p = 0; p < n; ++p) {
        uint32_t x, y;
        std::memcpy(&x, first + 4 * p, 4);
        std::memcpy(&y, second + 4 * p, 4);
        out[p] = stored_byte<F>(x & 0xFF, y & 0xFF, o, w) |
                 stored_byte<F>(x >> 8 & 0xFF, y >> 8 & 0xFF, o, w) << 8 |
                 stored_byte<F2>(x >> 16 & 0xFF, y >> 16 & 0xFF, o, w) << 16;
    }
}

// Bytes 0..2 of n results into dst, byte 3 untouched: a 2-byte and a 1-byte store per pixel.
VELTRANE_INLINE void store_three_bytes(uint8_t* dst, const uint32_t* out, size_t n) {
    for (size_t p = 0; p < n; ++p) std::memcpy(dst + 4 * p, out + p, 3);
}

// The same with byte-masked stores of 16 pixels; the mask is loaded from memory, as in
// lookup_avx512.
[[gnu::target(VELTRANE_AVX512)]] void store_three_bytes_avx512(uint8_t* dst, const uint32_t* out,
                                                               size_t n) {
    static constexpr __mmask64 kBytes012 = 0x7777777777777777;
    size_t p = 0;
    for (; p + 16 <= n; p += 16) {
        _mm512_mask_storeu_epi8(dst + 4 * p, _load_mask64(const_cast<__mmask64*>(&kBytes012)),
                                _mm512_loadu_si512(out + p));
    }
    if (p < n) {
        const size_t rest = n - p;  // 1..15
        const __m512i v =
            _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << rest) - 1), out + p);
        __mmask64 mask = kBytes012 & ((uint64_t{1} << (4 * rest)) - 1);
        _mm512_mask_storeu_epi8(dst + 4 * p, _load_mask64(&mask), v);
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
// below 1e-14 for |f| <= 0.5) and 2^n from the exponent bits; |e * log2_b| <= 16 for Illusion.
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

// Illusion's exponent 2 ^ x as 2^(x * log2 2), certain to narrow like the kernel's pow for all but
// about one x in 65,000; for those, the kernel's own.
VELTRANE_INLINE float illusion_exponent(float a) {
    const float e = power_if_certain(1.0, modes::illusion_shift(a));
    return e == e ? e : modes::illusion_exponent(a);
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
        const float e = illusion_exponent(a);
        for (int j = 0; j < 256; ++j) m[j] = power_if_certain(log2_b[j], e);
        for (int j = 0; j < 256; ++j) {
            if (m[j] != m[j]) m[j] = modes::illusion_power(b[j], e);
        }
    }
    double log2_b[256];
};

// ---- Illusion's direct pass

// Images from this many pixels on take Illusion's powers as its table does: the exponent of each
// first byte and the logarithm of each second byte once per call (255 library calls), then per
// channel a power certain to narrow like the kernel's, and the kernel's own pow for the rest.
// Smaller ones call the kernel per channel.
constexpr size_t kIllusionByLogarithms = 256;

struct IllusionValues {
    IllusionValues() {
        log2_b[0] = std::numeric_limits<double>::quiet_NaN();  // b = 0: the kernel's pow
        for (int k = 0; k < 256; ++k) {
            const float v = channel_value(static_cast<uint8_t>(k));
            exponent[k] = illusion_exponent(v);
            if (k > 0) log2_b[k] = std::log2(static_cast<double>(v));
        }
    }
    float exponent[256];
    double log2_b[256];
};

VELTRANE_INLINE void illusion_block(uint32_t* out, const uint8_t* first, const uint8_t* second,
                                    size_t n, double o, double w, const IllusionValues& values) {
    // channel i = 3 p + k: its logarithm and exponent side by side, so that the powers are one
    // gapless loop the compiler vectorises
    double log2_b[3 * kBlockPixels], e[3 * kBlockPixels];
    float m[3 * kBlockPixels];
    for (size_t i = 0; i < 3 * n; ++i) {
        const size_t at = 4 * (i / 3) + i % 3;
        log2_b[i] = values.log2_b[second[at]];
        e[i] = values.exponent[first[at]];
    }
    for (size_t i = 0; i < 3 * n; ++i) m[i] = power_if_certain(log2_b[i], e[i]);
    for (size_t i = 0; i < 3 * n; ++i) {
        if (m[i] != m[i]) {
            const size_t at = 4 * (i / 3) + i % 3;
            m[i] = modes::illusion_power(channel_value(second[at]), values.exponent[first[at]]);
        }
    }
    for (size_t p = 0; p < n; ++p) {
        uint32_t x;
        std::memcpy(&x, first + 4 * p, 4);
        uint32_t r = 0;
        for (int k = 0; k < 3; ++k) {
            const float a = channel_value_by_product(x >> (8 * k) & 0xFF);
            r |= static_cast<uint32_t>(mix_to_byte(a, m[3 * p + k], o, w)) << (8 * k);
        }
        out[p] = r;
    }
}

template <Isa kIsa>
VELTRANE_INLINE void store_block(uint8_t* dst, const uint32_t* out, size_t n) {
    if constexpr (kIsa == Isa::Avx512) {
        store_three_bytes_avx512(dst, out, n);
    } else {
        store_three_bytes(dst, out, n);
    }
}

template <Isa kIsa>
VELTRANE_INLINE void illusion_direct(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                                     size_t pixels, double o) {
    const double w = 1.0 - o;
    const IllusionValues values;
    alignas(64) uint32_t out[kBlockPixels];
    for (size_t start = 0; start < pixels; start += kBlockPixels) {
        const size_t n = std::min(kBlockPixels, pixels - start);
        illusion_block(out, first + start * 4, second + start * 4, n, o, w, values);
        store_block<kIsa>(dst + start * 4, out, n);
    }
}

template <Kernel F, Kernel F2, Isa kIsa>
VELTRANE_INLINE void direct(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                            size_t pixels, double o) {
    if constexpr (F == modes::illusion_softlight && F2 == modes::illusion_softlight) {
        if (pixels >= kIllusionByLogarithms) {
            illusion_direct<kIsa>(dst, first, second, pixels, o);
            return;
        }
    }
    const double w = 1.0 - o;
    alignas(64) uint32_t out[kBlockPixels];
    for (size_t start = 0; start < pixels; start += kBlockPixels) {
        const size_t n = std::min(kBlockPixels, pixels - start);
        direct_block<F, F2>(out, first + start * 4, second + start * 4, n, o, w);
        store_block<kIsa>(dst + start * 4, out, n);
    }
}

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

// ---- Lookups

// How far ahead of the pixel being looked up the walk prefetches the lines of the three images:
// far enough for lines of an image beyond the cache to arrive from memory in time.
constexpr size_t kPrefetchBytes = 2048;

VELTRANE_INLINE void prefetch(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                              size_t byte) {
    __builtin_prefetch(first + byte);
    __builtin_prefetch(second + byte);
    __builtin_prefetch(dst + byte, 1);
}

// Bytes kFrom..kTo of every pixel from `table`. Each source pixel is read as one word before any
// byte of the destination pixel is written, and the bytes are stored as one 16-bit and one 8-bit
// store at most, never byte 3.
template <int kFrom, int kTo>
VELTRANE_INLINE void lookup_pixel(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                                  const uint8_t* table) {
    uint32_t x, y;
    std::memcpy(&x, first, 4);
    std::memcpy(&y, second, 4);
    uint8_t r[3];
    for (int k = kFrom; k <= kTo; ++k) {
        r[k] = table[(x >> (8 * k) & 0xFF) << 8 | (y >> (8 * k) & 0xFF)];
    }
    std::memcpy(dst + kFrom, r + kFrom, kTo - kFrom + 1);
}

template <int kFrom, int kTo>
VELTRANE_INLINE void lookup_scalar(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                                   size_t pixels, const uint8_t* table) {
    const size_t ahead = kPrefetchBytes / 4;
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        if (p + ahead < pixels) prefetch(dst, first, second, (p + ahead) * 4);
        for (size_t q = p; q < p + 16; ++q) {
            lookup_pixel<kFrom, kTo>(dst + q * 4, first + q * 4, second + q * 4, table);
        }
    }
    for (; p < pixels; ++p) {
        lookup_pixel<kFrom, kTo>(dst + p * 4, first + p * 4, second + p * 4, table);
    }
}

// The same, eight pixels at a time with AVX2 gathers. A gather reads 4 bytes at each index, so a
// table has 3 readable bytes past its end. AVX2 has no byte-masked store, so the bytes of dst
// outside kFrom..kTo (byte 3 at least) are read with the pixel and stored back unchanged (no one
// else may touch dst during the call).
template <int kFrom, int kTo>
[[gnu::target(VELTRANE_AVX2)]] void lookup_avx2(uint8_t* dst,
                                                                const uint8_t* first,
                                                                const uint8_t* second,
                                                                size_t pixels,
                                                                const uint8_t* table) {
    const int* const base = reinterpret_cast<const int*>(table);
    const __m256i low = _mm256_set1_epi32(0xFF);
    const __m256i kept = _mm256_set1_epi32(static_cast<int>(~((0xFFFFFFu >> (8 * (2 - kTo))) >> (8 * kFrom) << (8 * kFrom))));
    const size_t ahead = kPrefetchBytes / 4;
    size_t p = 0;
    for (; p + 8 <= pixels; p += 8) {
        if (p % 16 == 0 && p + ahead < pixels) prefetch(dst, first, second, (p + ahead) * 4);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + p * 4));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + p * 4));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + p * 4));
        __m256i result = _mm256_and_si256(d, kept);
        for (int k = kFrom; k <= kTo; ++k) {
            const __m256i ak = _mm256_and_si256(_mm256_srli_epi32(a, 8 * k), low);
            const __m256i bk = _mm256_and_si256(_mm256_srli_epi32(b, 8 * k), low);
            const __m256i index = _mm256_or_si256(_mm256_slli_epi32(ak, 8), bk);
            const __m256i stored = _mm256_and_si256(_mm256_i32gather_epi32(base, index, 1), low);
            result = _mm256_or_si256(result, _mm256_slli_epi32(stored, 8 * k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + p * 4), result);
    }
    lookup_scalar<kFrom, kTo>(dst + p * 4, first + p * 4, second + p * 4, pixels - p, table);
}

// A shuffle control that moves byte k of every word to byte `to` of it and clears the others.
[[gnu::target(VELTRANE_AVX512)]] inline __m512i move_byte(int k, int to) {
    alignas(64) uint32_t control[16];
    for (int i = 0; i < 16; ++i) {
        const uint32_t source = static_cast<uint32_t>(4 * (i % 4) + k);  // within a 16-byte lane
        control[i] = (0x80808080u & ~(0xFFu << (8 * to))) | source << (8 * to);
    }
    return _mm512_load_si512(control);
}

// Bytes kFrom..kTo of every pixel as a mask of the bytes of 16 pixels.
template <int kFrom, int kTo>
constexpr uint64_t kPixelBytes = 0x1111111111111111ull * ((0xFu >> (3 - kTo)) >> kFrom << kFrom);

// The same, sixteen pixels at a time with AVX-512 gathers and byte-masked stores that write bytes
// kFrom..kTo and nothing else; the last pixels go through masked loads, gathers and stores, so no
// byte beyond the images is touched. The 64-bit store mask is loaded from memory: in 32-bit code
// one made of two register halves would wait for them to be stored first.
template <int kFrom, int kTo>
[[gnu::target(VELTRANE_AVX512)]] VELTRANE_INLINE void lookup16(uint8_t* dst, const uint8_t* first,
                                                               const uint8_t* second,
                                                               const uint8_t* table,
                                                               __mmask16 lanes, __mmask64 stored,
                                                               const __m512i* to_a,
                                                               const __m512i* to_b) {
    const __m512i a = _mm512_maskz_loadu_epi32(lanes, first);
    const __m512i b = _mm512_maskz_loadu_epi32(lanes, second);
    __m512i result = _mm512_setzero_si512();
    for (int k = kFrom; k <= kTo; ++k) {
        const __m512i index =
            _mm512_or_si512(_mm512_shuffle_epi8(a, to_a[k]), _mm512_shuffle_epi8(b, to_b[k]));
        const __m512i got =
            _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, index, table, 1);
        // byte k of each word from the gathered word's byte 0, the others kept
        const __m512i byte_k = _mm512_set1_epi32(0xFF << (8 * k));
        result = _mm512_ternarylogic_epi32(result, _mm512_slli_epi32(got, 8 * k), byte_k, 0xD8);
    }
    _mm512_mask_storeu_epi8(dst, stored, result);
}

template <int kFrom, int kTo>
[[gnu::target(VELTRANE_AVX512)]] void lookup_avx512(uint8_t* dst, const uint8_t* first,
                                                    const uint8_t* second, size_t pixels,
                                                    const uint8_t* table) {
    static constexpr __mmask64 kStored = kPixelBytes<kFrom, kTo>;
    __m512i to_a[3], to_b[3];  // the table index A << 8 | B of byte k
    for (int k = kFrom; k <= kTo; ++k) {
        to_a[k] = move_byte(k, 1);
        to_b[k] = move_byte(k, 0);
    }
    const size_t ahead = kPrefetchBytes / 4;
    size_t p = 0;
    for (; p + 16 <= pixels; p += 16) {
        if (p + ahead < pixels) prefetch(dst, first, second, (p + ahead) * 4);
        lookup16<kFrom, kTo>(dst + p * 4, first + p * 4, second + p * 4, table, 0xFFFF,
                             _load_mask64(const_cast<__mmask64*>(&kStored)), to_a, to_b);
    }
    if (p < pixels) {
        const size_t n = pixels - p;  // 1..15
        __mmask64 stored = kStored & ((uint64_t{1} << (4 * n)) - 1);
        lookup16<kFrom, kTo>(dst + p * 4, first + p * 4, second + p * 4, table,
                             static_cast<__mmask16>((1u << n) - 1), _load_mask64(&stored),
                             to_a, to_b);
    }
}

// Pixels per stretch when the channels take two tables: bytes 0 and 1 of a stretch from one, then
// its bytes 2 from the other, so that one table at a time is in use in the first-level cache while
// the stretch's sources stay in the second. Each byte depends on the same byte of the sources only,
// so dst may be first or second.
constexpr size_t kStretchPixels = 16384;

template <Isa kIsa, int kFrom, int kTo>
VELTRANE_INLINE void lookup(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                            size_t pixels, const uint8_t* table) {
    if constexpr (kIsa == Isa::Avx512) {
        lookup_avx512<kFrom, kTo>(dst, first, second, pixels, table);
    } else if constexpr (kIsa == Isa::Avx2) {
        lookup_avx2<kFrom, kTo>(dst, first, second, pixels, table);
    } else {
        lookup_scalar<kFrom, kTo>(dst, first, second, pixels, table);
    }
}

// ---- Table passes

// Bytes between the tables of a pass (and after the last): a gather's reach past an index, and a
// cache line's distance, so that the tables start on lines of their own.
constexpr size_t kTableStride = kTableEntries + 64;

// Fills the table (two where byte 2 has a kernel of its own: Overlay and HardLight) and looks every
// channel up. 64 KiB of stack, 128 KiB for those two modes.
template <Kernel F, Kernel F2, Isa kIsa>
VELTRANE_INLINE void table(uint8_t* dst, const uint8_t* first, const uint8_t* second,
                           size_t pixels, double o) {
    constexpr size_t kTables = F == F2 ? 1 : 2;
    alignas(64) uint8_t t[kTables * kTableStride];
    for (size_t k = 0; k < kTables; ++k) std::fill_n(t + k * kTableStride + kTableEntries, 4, 0);
    fill<F>(t, o);
    if constexpr (kTables == 1) {
        lookup<kIsa, 0, 2>(dst, first, second, pixels, t);
    } else {
        uint8_t* const table2 = t + kTableStride;
        fill<F2>(table2, o);
        for (size_t start = 0; start < pixels; start += kStretchPixels) {
            const size_t n = std::min(kStretchPixels, pixels - start);
            const size_t at = start * 4;
            lookup<kIsa, 0, 1>(dst + at, first + at, second + at, n, t);
            lookup<kIsa, 2, 2>(dst + at, first + at, second + at, n, table2);
        }
    }
}

// ---- The passes, one instance per mode and instruction set

#define VELTRANE_PASSES(suffix, attributes, isa)                                                 \
    template <Kernel F, Kernel F2>                                                               \
    [[attributes, gnu::flatten]] void direct_##suffix(uint8_t* dst, const uint8_t* first,       \
                                                      const uint8_t* second, size_t pixels,     \
                                                      double o) {                               \
        direct<F, F2, isa>(dst, first, second, pixels, o);                                       \
    }                                                                                            \
    template <Kernel F, Kernel F2>                                                               \
    [[attributes, gnu::flatten]] void table_##suffix(uint8_t* dst, const uint8_t* first,        \
                                                     const uint8_t* second, size_t pixels,      \
                                                     double o) {                                \
        table<F, F2, isa>(dst, first, second, pixels, o);                                        \
    }                                                                                            \
    template <Kernel F>                                                                          \
    [[attributes, gnu::flatten]] void row_results_##suffix(uint8_t first_byte, float* m) {      \
        row_results<F>(first_byte, m);                                                           \
    }

template <Kernel F>
VELTRANE_INLINE void row_results(uint8_t first_byte, float* m) {
    float b[256];
    for (int k = 0; k < 256; ++k) b[k] = channel_value(static_cast<uint8_t>(k));
    RowResults<F>{}(b[first_byte], b, m);
}

VELTRANE_PASSES(sse2, gnu::target("sse2"), Isa::Sse2)
VELTRANE_PASSES(avx2, gnu::target(VELTRANE_AVX2), Isa::Avx2)
VELTRANE_PASSES(avx512, gnu::target(VELTRANE_AVX512), Isa::Avx512)

using RowFn = void (*)(uint8_t first_byte, float* m);

// Per instruction set, indexed by mode.
struct FastPasses {
    std::array<PassFn, kModeCount> direct, table;
    std::array<RowFn, kModeCount> rows, rows_byte2;
};

template <size_t... I>
constexpr std::array<FastPasses, 3> make_fast_passes(std::index_sequence<I...>) {
    constexpr const Mode* k = kModes;
    return {{
        {{direct_sse2<k[I].channel, k[I].byte2>...},
         {table_sse2<k[I].channel, k[I].byte2>...},
         {row_results_sse2<k[I].channel>...},
         {row_results_sse2<k[I].byte2>...}},
        {{direct_avx2<k[I].channel, k[I].byte2>...},
         {table_avx2<k[I].channel, k[I].byte2>...},
         {row_results_avx2<k[I].channel>...},
         {row_results_avx2<k[I].byte2>...}},
        {{direct_avx512<k[I].channel, k[I].byte2>...},
         {table_avx512<k[I].channel, k[I].byte2>...},
         {row_results_avx512<k[I].channel>...},
         {row_results_avx512<k[I].byte2>...}},
    }};
}

constexpr std::array<FastPasses, 3> kFastPasses =
    make_fast_passes(std::make_index_sequence<kModeCount>());

const FastPasses& passes(Isa isa) { return kFastPasses[static_cast<size_t>(isa)]; }

// Pixels from which the table pass is the faster, per mode and instruction set, as bench/calibrate
// measured them and prints them (on an AVX-512 Xeon, 48 KiB first-level data cache): the fill costs
// the time of a direct pass over some 8,000 to 46,000 pixels, the most for Overlay and HardLight
// with their two tables. One row per mode, in index order: a missing or misplaced row does not
// compile.
struct SwitchPoint {
    BlendMode mode;
    size_t pixels[3];  // SSE2, AVX2, AVX-512
};

constexpr SwitchPoint kTableFrom[] = {
    {Dark, {13395, 12968, 25853}},
    {Light, {13839, 13036, 24213}},
    {Add, {12753, 12828, 22121}},
    {Subtract, {13691, 12720, 23713}},
    {Multiply, {13442, 12948, 24923}},
    {Divide, {13875, 18322, 30542}},
    {Dodge, {14276, 14530, 23971}},
    {SoftDodge, {14851, 17651, 30406}},
    {Burn, {13314, 14011, 16644}},
    {SoftBurn, {14930, 19478, 28267}},
    {Screen, {13262, 12775, 23131}},
    {Overlay, {27248, 28418, 46335}},
    {HardLight, {24751, 28780, 45945}},
    {PSSoftlight, {11456, 11537, 14917}},
    {SoftLight, {10969, 10326, 12251}},
    {PTSoftlight, {13489, 12875, 25912}},
    {IllusionSoftlight, {14603, 16861, 16780}},
    {AndysSoftlight, {12987, 12656, 15054}},
    {Reflect, {13492, 13070, 18244}},
    {Glow, {13432, 13190, 17652}},
    {Freeze, {12868, 14261, 15378}},
    {Heat, {12905, 12514, 16982}},
    {Stamp, {13493, 13155, 25715}},
    {VividLight, {12499, 11929, 18221}},
    {PinLight, {8076, 7502, 12306}},
    {LinearLight, {10721, 11215, 16158}},
    {GrainExtract, {13875, 13397, 20401}},
    {GrainMerge, {13713, 13358, 16731}},
};

constexpr bool one_row_per_mode_in_order() {
    for (int32_t i = 0; i < kModeCount; ++i) {
        if (kTableFrom[i].mode != i) return false;
    }
    return true;
}
static_assert(std::size(kTableFrom) == kModeCount, "one switch point row per mode");
static_assert(one_row_per_mode_in_order(), "switch point rows in mode order");

}  // namespace

bool cpu_has(Isa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case Isa::Sse2: return true;
        case Isa::Avx2: return __builtin_cpu_supports("avx2");
        case Isa::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }
    return false;
}

Isa best_isa() {
    return cpu_has(Isa::Avx512) ? Isa::Avx512 : cpu_has(Isa::Avx2) ? Isa::Avx2 : Isa::Sse2;
}

size_t table_from_pixels(int32_t mode, Isa isa) {
    return kTableFrom[mode].pixels[static_cast<size_t>(isa)];
}

PassFn direct_pass(int32_t mode, Isa isa) { return passes(isa).direct[mode]; }

PassFn table_pass(int32_t mode, Isa isa) { return passes(isa).table[mode]; }

size_t table_pass_stack_bytes(int32_t mode) {
    const size_t tables = kModes[mode].channel == kModes[mode].byte2 ? 1 : 2;
    // the fill's rows of values and results, Illusion's logarithms, the frames and realignment
    constexpr size_t kFrames = 8192;
    return tables * kTableStride + kFrames;
}

void table_row_results(int32_t mode, bool byte2, Isa isa, uint8_t first_byte, float* m) {
    const FastPasses& f = passes(isa);
    (byte2 ? f.rows_byte2 : f.rows)[mode](first_byte, m);
}

}  // namespace veltrane
