// What every fast pass shares: the inlining and instruction-set attributes, channel values
// without a division, blocks of pixels and the stores of their bytes 0..2, and the row of mode
// results a table is filled from. Included by fast_pass.cpp alone, which is compiled with the
// options its comment gives.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blend/fast_pass.h"
#include "blend/modes.h"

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

namespace veltrane::fast {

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

// Pixels per block: a block's results are computed from its sources before any is stored, so dst
// may be first or second.
constexpr size_t kBlockPixels = 128;

// Bytes 0..2 of n results into dst, byte 3 untouched: a 2-byte and a 1-byte store per pixel.
VELTRANE_INLINE void store_three_bytes(uint8_t* dst, const uint32_t* out, size_t n) {
    for (size_t p = 0; p < n; ++p) std::memcpy(dst + 4 * p, out + p, 3);
}

// The same with byte-masked stores of 16 pixels; the mask is loaded from memory, as in
// lookup_avx512.
[[gnu::target(VELTRANE_AVX512)]] inline void store_three_bytes_avx512(uint8_t* dst,
                                                                      const uint32_t* out,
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

template <Isa kIsa>
VELTRANE_INLINE void store_block(uint8_t* dst, const uint32_t* out, size_t n) {
    if constexpr (kIsa == Isa::Avx512) {
        store_three_bytes_avx512(dst, out, n);
    } else {
        store_three_bytes(dst, out, n);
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

}  // namespace veltrane::fast
