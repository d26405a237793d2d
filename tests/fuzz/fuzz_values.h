// Argument values for the fuzz targets: the edges that matter, or any bit pattern at all.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace veltrane::fuzz {

// A double: a whole or fractional value in [low, high], an edge case (NaN, infinities, the ends of
// the 32-bit range, denormals, the largest doubles) or raw bits.
inline double pick_double(FuzzedDataProvider& in, double low, double high) {
    static constexpr double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        2147483647.0, 2147483647.999, 2147483648.0, -2147483648.0, -2147483648.999, -2147483649.0,
        1e300, -1e300, 5e-324, -0.0, 0.999999, -0.999999, 27.999999, 28.0,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
    };
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::floor(in.ConsumeFloatingPointInRange(low, high));
    case 1: return in.ConsumeFloatingPointInRange(low, high);
    case 2: return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
    default: {
        const uint64_t bits = in.ConsumeIntegral<uint64_t>();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

// A float the same way.
inline float pick_float(FuzzedDataProvider& in, float low, float high) {
    static constexpr float kSpecial[] = {
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
        std::numeric_limits<float>::lowest(), std::numeric_limits<float>::denorm_min(),
        2147483648.0f, -2147483648.0f, 1e20f, -1e20f, 0.0f, -0.0f,
    };
    switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: return in.ConsumeFloatingPointInRange(low, high);
    case 1: return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
    default: {
        const uint32_t bits = in.ConsumeIntegral<uint32_t>();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

// A 32-bit integer: mostly in [low, high], sometimes anywhere.
inline int32_t pick_int(FuzzedDataProvider& in, int32_t low, int32_t high) {
    if (in.ConsumeIntegralInRange(0, 3) != 0) return in.ConsumeIntegralInRange(low, high);
    return in.ConsumeIntegral<int32_t>();
}

}  // namespace veltrane::fuzz
