// Contrast and soft-light modes. Products are evaluated in the order written.
#pragma once

#include <cmath>

namespace veltrane::modes {

// L = 1 - ((1 - b) * 2) * (1 - a), shared by Overlay and HardLight
inline float lighten_term(float a, float b) { return 1.0f - ((1.0f - b) * 2.0f) * (1.0f - a); }

// M = (b * 2) * a, shared by Overlay and HardLight
inline float multiply_term(float a, float b) { return (b * 2.0f) * a; }

// bytes 0 and 1: m = a + b < 1 ? L : M
inline float overlay(float a, float b) { return a + b < 1.0f ? lighten_term(a, b) : multiply_term(a, b); }

// byte 2: m = b < 0.5 ? L : M
inline float overlay_byte2(float a, float b) { return b < 0.5f ? lighten_term(a, b) : multiply_term(a, b); }

// bytes 0 and 1: m = a + b < 1 ? M : L
inline float hard_light(float a, float b) { return a + b < 1.0f ? multiply_term(a, b) : lighten_term(a, b); }

// byte 2: m = b < 0.5 ? M : L
inline float hard_light_byte2(float a, float b) { return b < 0.5f ? multiply_term(a, b) : lighten_term(a, b); }

// m = a > 0.5 ? (1 - 2a) * b² + 2b * a : sqrt(b) * (2a - 1) + (1 - a) * 2b; the root in double
inline float ps_softlight(float a, float b) {
    if (a > 0.5f) return (1.0f - (a * 2.0f)) * (b * b) + (b * 2.0f) * a;
    const float q = static_cast<float>(std::sqrt(static_cast<double>(b)));
    return q * ((a * 2.0f) - 1.0f) + (1.0f - a) * (b * 2.0f);
}

// m = a > 0.5 ? 1 - (1 - (a - 0.5)) * (1 - b) : (a + 0.5) * b; 1 - b single, the rest double
inline float soft_light(float a, float b) {
    if (a > 0.5f) {
        const double inverse_b = 1.0f - b;
        return static_cast<float>(1.0 - (1.0 - (static_cast<double>(a) - 0.5)) * inverse_b);
    }
    return static_cast<float>((static_cast<double>(a) + 0.5) * static_cast<double>(b));
}

// m = (1 - 2b) * a² + 2b * a
inline float pt_softlight(float a, float b) { return (1.0f - (b * 2.0f)) * (a * a) + (b * 2.0f) * a; }

// x = (0.5 - a) * 2, the power of two in Illusion's exponent
inline float illusion_shift(float a) { return (0.5f - a) * 2.0f; }

// Illusion's exponent e = 2 ^ x, which depends on a alone; the power in double
inline float illusion_exponent(float a) {
    return static_cast<float>(std::pow(2.0, static_cast<double>(illusion_shift(a))));
}

// m = b ^ e, in double
inline float illusion_power(float b, float e) {
    return static_cast<float>(std::pow(static_cast<double>(b), static_cast<double>(e)));
}

// m = b ^ (2 ^ ((0.5 - a) * 2)); both powers in double, each narrowed to single. The fast passes
// take both powers another way where it is certain to give the same single (fast/illusion.h).
inline float illusion_softlight(float a, float b) { return illusion_power(b, illusion_exponent(a)); }

// m = (1 - (1 - b) * (1 - a)) * a + (b * a) * (1 - a)
inline float andys_softlight(float a, float b) {
    return (1.0f - (1.0f - b) * (1.0f - a)) * a + (b * a) * (1.0f - a);
}

}  // namespace veltrane::modes
