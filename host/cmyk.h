// CMYK without a colour profile, turned into RGB the same way in both builds: each of red, green
// and blue is what its ink and the black leave of white, (255 - ink) x (255 - black) / 255 rounded
// down, as browsers and ImageMagick show such files. (libvips on its own would go through a
// press profile of its choice, and the platform's codecs through whatever their system has.)
#pragma once

#include <cstdint>

#ifndef _WIN32
#include <vips/vips.h>
#endif

namespace veltrane {

inline uint8_t rgb_from_cmyk(uint8_t ink, uint8_t black) {
    return static_cast<uint8_t>((255 - ink) * (255 - black) / 255);
}

#ifndef _WIN32
// rgb_from_cmyk over an 8-bit CMYK image of 4 or more bands (those past the fourth are dropped):
// 3 bands of sRGB, computed in integers. 0 on success, -1 with libvips' error set.
int vips_rgb_from_cmyk(VipsImage* in, VipsImage** out);
#endif

}  // namespace veltrane
