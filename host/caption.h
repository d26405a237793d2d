// Captions drawn into images by the host itself, in a small bitmap font scaled by whole pixels,
// so every build paints the same bytes.
#pragma once

#include <string>

#include "image.h"

namespace veltrane {

// Height of a line of text, descenders included, at scale 1.
int caption_line_height();

// Width of `text` in pixels at `scale`: where text drawn after it would start.
int caption_width(const std::string& text, int scale);

// Paints `text` with its top left corner at (x, y), each font pixel a `scale` x `scale` square of
// `rgb` (0xRRGGBB). Clipped to the image; byte 3 is left alone.
void draw_caption(Image& image, int x, int y, const std::string& text, int scale, uint32_t rgb);

}  // namespace veltrane
