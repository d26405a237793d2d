// The 28 blend modes, by index, and the truncation that turns a parameter value into one.
#pragma once

#include <cstdint>

#include "convert.h"

namespace veltrane {

enum BlendMode : int32_t {
    Dark, Light, Add, Subtract, Multiply, Divide,                        // arithmetic.h
    Dodge, SoftDodge, Burn, SoftBurn, Screen,                            // dodge.h
    Overlay, HardLight, PSSoftlight, SoftLight, PTSoftlight,             // contrast.h
    IllusionSoftlight, AndysSoftlight,
    Reflect, Glow, Freeze, Heat,                                         // quadratic.h
    Stamp, VividLight, PinLight, LinearLight, GrainExtract, GrainMerge,  // light.h
};

constexpr int32_t kModeCount = 28;

// The mode index from record 0's value: truncated toward zero; NaN and out-of-range values give
// INT32_MIN, which no mode has.
inline int32_t mode_index(double value) { return truncate_to_int32(value); }

inline bool is_mode(int32_t index) { return index >= 0 && index < kModeCount; }

}  // namespace veltrane
