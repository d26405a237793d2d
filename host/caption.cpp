/*
 * Renders caption text with the bitmap font of stb_easy_font: quads() asks the font for the filled
 * rectangles of a string and reduces each to its top-left and bottom-right corners in font pixels.
 * caption_line_height and caption_width measure at scale 1 or at a given scale, and draw_caption
 * scales those rectangles by whole pixels and fills them with one colour, so text is made only of
 * axis-aligned blocks.
 */
#include "caption.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <stb/stb_easy_font.h>

namespace veltrane {

namespace {

// The font's quads for `text` at the origin, in whole font pixels: x0, y0, x1, y1 each.
std::vector<int> quads(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    // Room for 64 quads a character, each of 4 vertices of 16 bytes (x, y, z as floats, then 4
    // colour bytes), plus slack; the count returned is of the quads that fit.
    std::vector<char> vertices(text.size() * 64 * 4 * 16 + 64);
    const int count = stb_easy_font_print(0, 0, copy.data(), nullptr, vertices.data(),
                                          static_cast<int>(vertices.size()));
    std::vector<int> out;
    for (int q = 0; q < count; ++q) {
        float corner[4][2];
        // The first 8 bytes of a vertex are its x and y floats; corner 0 is the top left and
        // corner 2 the bottom right.
        for (int v = 0; v < 4; ++v) std::memcpy(corner[v], &vertices[(q * 4 + v) * 16], 8);
        out.insert(out.end(), {static_cast<int>(corner[0][0]), static_cast<int>(corner[0][1]),
                               static_cast<int>(corner[2][0]), static_cast<int>(corner[2][1])});
    }
    return out;
}

}  // namespace

int caption_line_height() {
    // Computed once, on the first call, as the lowest bottom edge over every printable ASCII
    // character from space to tilde.
    static const int height = [] {
        std::string all;
        for (char c = ' '; c <= '~'; ++c) all += c;
        const std::vector<int> q = quads(all);
        int bottom = 0;
        for (size_t i = 3; i < q.size(); i += 4) bottom = std::max(bottom, q[i]);
        return bottom;
    }();
    return height;
}

int caption_width(const std::string& text, int scale) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    return stb_easy_font_width(copy.data()) * scale;
}

void draw_caption(Image& image, int x, int y, const std::string& text, int scale, uint32_t rgb) {
    const std::vector<int> q = quads(text);
    for (size_t i = 0; i < q.size(); i += 4) {
        // 64-bit arithmetic so a large scale or offset cannot overflow before the clip to the
        // image.
        const int64_t x0 = std::max<int64_t>(0, x + int64_t{q[i]} * scale);
        const int64_t y0 = std::max<int64_t>(0, y + int64_t{q[i + 1]} * scale);
        const int64_t x1 = std::min<int64_t>(image.width, x + int64_t{q[i + 2]} * scale);
        const int64_t y1 = std::min<int64_t>(image.height, y + int64_t{q[i + 3]} * scale);
        for (int64_t py = y0; py < y1; ++py) {
            for (int64_t px = x0; px < x1; ++px) {
                uint8_t* p = image.pixel(static_cast<int32_t>(px), static_cast<int32_t>(py));
                // 0xRRGGBB is stored low byte first, so byte 0 gets blue: 0xFF8000 gives bytes
                // 0x00, 0x80, 0xFF.
                p[0] = static_cast<uint8_t>(rgb);
                p[1] = static_cast<uint8_t>(rgb >> 8);
                p[2] = static_cast<uint8_t>(rgb >> 16);
            }
        }
    }
}

}  // namespace veltrane
