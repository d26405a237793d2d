// Comparison and arithmetic modes. Every step in single precision unless it says double.
#pragma once

namespace veltrane::modes {

// m = b > a ? a : b
inline float dark(float a, float b) { return b > a ? a : b; }

// m = a > b ? a : b
inline float light(float a, float b) { return a > b ? a : b; }

// m = min(a + b, 1); a sum of exactly 1 gives 1
inline float add(float a, float b) {
    const float s = a + b;
    return s < 1.0f ? s : 1.0f;
}

// m = max(a - b, +0)
inline float subtract(float a, float b) {
    const float d = a - b;
    return d > 0.0f ? d : 0.0f;
}

// m = a * b
inline float multiply(float a, float b) { return a * b; }

// m = a / (b + 1e-5), in double
inline float divide(float a, float b) {
    return static_cast<float>(static_cast<double>(a) / (static_cast<double>(b) + 0.00001));
}

}  // namespace veltrane::modes
