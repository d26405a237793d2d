// Quadratic modes. The 1e-5 is added in double to the finished quotient or difference, so the
// divisions can meet a zero divisor.
#pragma once

#include <cmath>

namespace veltrane::modes {

// m = b² / (1 - a) + 1e-5
inline float reflect(float a, float b) {
    const float q = (b * b) / (1.0f - a);
    return static_cast<float>(static_cast<double>(q) + 0.00001);
}

// m = a² / (1 - b) + 1e-5
inline float glow(float a, float b) { return reflect(b, a); }

// m = 1 - sqrt(1 - b) / a + 1e-5; the root in double
inline float freeze(float a, float b) {
    const float s = static_cast<float>(std::sqrt(static_cast<double>(1.0f - b)));
    const float u = 1.0f - s / a;
    return static_cast<float>(static_cast<double>(u) + 0.00001);
}

// m = 1 - sqrt(1 - a) / b + 1e-5
inline float heat(float a, float b) { return freeze(b, a); }

}  // namespace veltrane::modes
