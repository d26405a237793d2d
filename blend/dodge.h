// Dodge, burn and screen modes. Divisions are not guarded: a zero divisor gives an infinity or a
// NaN, which the pass turns into a byte.
#pragma once

namespace veltrane::modes {

// m = b / (1 - a)
inline float dodge(float a, float b) { return b / (1.0f - a); }

// m = a + b < 1 ? (b * 0.5) / (1 - a) : 1 - ((1 - a) * 0.5) / b; sum and 1 - a single, rest double
inline float soft_dodge(float a, float b) {
    const float s = a + b;
    const double d = 1.0f - a;
    if (s < 1.0f) return static_cast<float>((static_cast<double>(b) * 0.5) / d);
    return static_cast<float>(1.0 - (d * 0.5) / static_cast<double>(b));
}

// m = 1 - (1 - b) / a
inline float burn(float a, float b) { return 1.0f - (1.0f - b) / a; }

// m = soft_dodge(b, a): a + b < 1 ? (a * 0.5) / (1 - b) : 1 - ((1 - b) * 0.5) / a
inline float soft_burn(float a, float b) { return soft_dodge(b, a); }

// m = 1 - (1 - b) * (1 - a)
inline float screen(float a, float b) { return 1.0f - (1.0f - b) * (1.0f - a); }

}  // namespace veltrane::modes
