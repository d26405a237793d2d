/*
 * Paints a mode's label: draw_label maps the value to a mode, then applies that kLabels row's
 * colours and draws its text at the point label_point scales.
 */
#include "label.h"

#include "gdi.h"
#include "labels.h"

namespace veltrane {

LabelPoint label_point(int32_t x, int32_t y, float scale, int32_t offset) {
    const float px = static_cast<float>(x) * scale + scale * static_cast<float>(offset);
    const float py = static_cast<float>(y) * scale + scale * static_cast<float>(kLabelRise);
    return {truncate_to_int32(px), truncate_to_int32(py)};
}

int32_t draw_label(HDC hdc, int32_t x, int32_t y, float scale, double mode_value) {
    const int32_t mode = mode_index(mode_value);
    const int previous_mode = SetBkMode(hdc, OPAQUE);
    // The opaque mode is set even for an out-of-range mode, whose call then returns SetBkMode's
    // result.
    if (!is_mode(mode)) return previous_mode;
    const Label& label = kLabels[mode];
    SetTextColor(hdc, label.text_color);
    SetBkColor(hdc, label.background);
    const LabelPoint at = label_point(x, y, scale, label.offset);
    return TextOutA(hdc, at.x, at.y, label.text, label.length);
}

}  // namespace veltrane
