// Paints the mode's label on a device context, through the four GDI calls of gdi.h.
#pragma once

#include <cstdint>

#include "gdi_types.h"

namespace veltrane {

// Sets an opaque background, then for a mode 0..27 the label's colours, and draws its text once at
// (x * scale + scale * offset, y * scale + scale * 25), each product rounded to single on its own
// and the sum truncated toward zero. Returns TextOutA's result, or for any other mode value
// SetBkMode's.
int32_t draw_label(HDC hdc, int32_t x, int32_t y, float scale, double mode_value);

// The drawing point for a label offset, as draw_label computes it.
struct LabelPoint {
    int32_t x;
    int32_t y;
};
LabelPoint label_point(int32_t x, int32_t y, float scale, int32_t offset);

}  // namespace veltrane
