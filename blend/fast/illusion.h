// Illusion Softlight's powers b ^ (2 ^ (1 - 2a)) as the fast passes take them: from logarithms
// and a polynomial, kept only where they provably narrow to the single the kernel's pow gives
// (contrast.h), and from the kernel's own pow everywhere else. Its table row and its direct pass
// for larger images. Included by fast_pass.cpp alone.
#pragma once

#include <bit>
#include <cmath>
#include <limits>

#include "blend/fast/common.h"

namespace veltrane::fast {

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

}  // namespace veltrane::fast
