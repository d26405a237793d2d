// The direct passes: each channel's kernel evaluated pixel by pixel, vectorised by the compiler
// over the pixels of a block. Included by fast_pass.cpp alone.
#pragma once

#include <algorithm>

#include "blend/fast/common.h"
#include "blend/fast/illusion.h"

namespace veltrane::fast {

// ---- Direct evaluation

// The stored byte for bytes A and B (0..255) under kernel F.
template <Kernel F>
VELTRANE_INLINE uint32_t stored_byte(uint32_t first_byte, uint32_t second_byte, double o,
                                     double w) {
    const float a = channel_value_by_product(first_byte);
    const float b = channel_value_by_product(second_byte);
    return mix_to_byte(a, F(a, b), o, w);
}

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

}  // namespace veltrane::fast
