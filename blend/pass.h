// The pixel pass: two source images in, bytes 0..2 of every destination pixel out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane {

// Blends `pixels` pixels of 4 bytes. o is the opacity fraction. Each pixel's six source bytes are
// read before its destination bytes are written, so dst may be first or second.
using PassFn = void (*)(uint8_t* dst, const uint8_t* first, const uint8_t* second, size_t pixels,
                        double o);

// The scalar reference pass of a mode, or null for an index outside 0..27.
PassFn reference_pass(int32_t mode);

// The whole of Process: reads the mode and opacity values once, then runs the pass for the mode
// over width x height pixels. Stores nothing for a mode outside 0..27 or an empty image.
void blend(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
           int32_t height, double mode_value, double opacity_percent);

}  // namespace veltrane
