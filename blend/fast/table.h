// The table passes: the stored byte of every (A, B) pair filled once per call, then one lookup
// per channel, with gathers where the instruction set has them. Included by fast_pass.cpp alone.
#pragma once

#include <algorithm>

#include "blend/fast/common.h"
#include "blend/fast/illusion.h"

namespace veltrane::fast {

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

}  // namespace veltrane::fast
