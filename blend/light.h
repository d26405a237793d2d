// Light and grain modes. The branches test a > 0.5 in single precision; no byte gives 0.5.
#pragma once

namespace veltrane::modes {

// m = 2a + b - 1
inline float stamp(float a, float b) { return ((a * 2.0f) + b) - 1.0f; }

// m = a > 0.5 ? 1 - (1 - b) / a : b / (1 - a)
inline float vivid_light(float a, float b) {
    if (a > 0.5f) return 1.0f - (1.0f - b) / a;
    return b / (1.0f - a);
}

// m = a > 0.5 ? max(b, (a - 0.5) * 2) in double : min(b, 2a) in single
inline float pin_light(float a, float b) {
    if (a > 0.5f) {
        const double t = (static_cast<double>(a) - 0.5) * 2.0;
        return static_cast<float>(static_cast<double>(b) > t ? static_cast<double>(b) : t);
    }
    const float t = a * 2.0f;
    return t > b ? b : t;
}

// m = 2a + b - 1: a > 0.5 as (a - 0.5) * 2 + b in double, otherwise as stamp
inline float linear_light(float a, float b) {
    if (a > 0.5f) {
        return static_cast<float>((static_cast<double>(a) - 0.5) * 2.0 + static_cast<double>(b));
    }
    return stamp(a, b);
}

// m = (a - b) + 0.5; the difference single, the sum double
inline float grain_extract(float a, float b) {
    return static_cast<float>(static_cast<double>(a - b) + 0.5);
}

// m = (a + b) - 0.5; the sum single, the difference double
inline float grain_merge(float a, float b) {
    return static_cast<float>(static_cast<double>(a + b) - 0.5);
}

}  // namespace veltrane::modes
