/*
 * Turns 8-bit CMYK into sRGB with libvips operations: inverted ink times inverted black,
 * floor-divided by 255 through integer-exact steps. For example c=100, k=50: 155 x 205 = 31775,
 * less its remainder 155 is 31620, over 255 gives 124.
 */
#include "cmyk.h"

namespace veltrane {

int vips_rgb_from_cmyk(VipsImage* in, VipsImage** out) {
    VipsImage* t[8] = {};
    // (255 - c)(255 - k), exactly divided by 255 after the remainder is taken off.
    int result =
        vips_invert(in, &t[0], nullptr) || vips_extract_band(t[0], &t[1], 0, "n", 3, nullptr) ||
        vips_extract_band(t[0], &t[2], 3, nullptr) || vips_multiply(t[1], t[2], &t[3], nullptr) ||
        vips_remainder_const1(t[3], &t[4], 255, nullptr) ||
        vips_subtract(t[3], t[4], &t[5], nullptr) ||
        vips_linear1(t[5], &t[6], 1.0 / 255.0, 0.0, nullptr) || vips_rint(t[6], &t[7], nullptr) ||
        vips_cast_uchar(t[7], out, nullptr);
    // Every intermediate is released on success and on failure alike; the chain stops at the first
    // failing call, leaving later slots null.
    for (VipsImage* image : t) {
        if (image) g_object_unref(image);
    }
    if (result == 0) (*out)->Type = VIPS_INTERPRETATION_sRGB;
    return result ? -1 : 0;
}

}  // namespace veltrane
