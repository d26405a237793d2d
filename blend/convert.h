// Conversions between channel bytes, channel values and integers, as the pixel pass makes them.
#pragma once

#include <cstdint>

namespace veltrane {

// Truncation toward zero with the x86 answer for what C++ leaves undefined: NaN and values outside
// the signed 32-bit range give 0x80000000 (what CVTTSD2SI and CVTTSS2SI return).
inline int32_t truncate_to_int32(double x) {
    return (x > -2147483649.0 && x < 2147483648.0) ? static_cast<int32_t>(x) : INT32_MIN;
}

inline int32_t truncate_to_int32(float x) {
    return (x >= -2147483648.0f && x < 2147483648.0f) ? static_cast<int32_t>(x) : INT32_MIN;
}

// A channel byte as a channel value: k / 255 in single precision, 0 and 255 exactly 0.0 and 1.0.
constexpr float channel_value(uint8_t k) { return static_cast<float>(k) / 255.0f; }

// v = a*w + m*o in double, rounded once to single; then scaled, clamped and truncated to a byte.
// A NaN passes the clamp and truncates to 0x80000000, whose low byte 0 is stored.
inline uint8_t mix_to_byte(float a, float m, double o, double w) {
    const float v = static_cast<float>(static_cast<double>(a) * w + static_cast<double>(m) * o);
    float s = v * 255.0f;
    if (s > 255.0f) {
        s = 255.0f;
    } else if (s < 0.0f) {
        s = 0.0f;
    }
    return static_cast<uint8_t>(truncate_to_int32(s) & 0xFF);
}

}  // namespace veltrane
