// Images as the plug-in sees them, and reading and writing them as files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane {

// width x height pixels of 4 bytes in the order of a Windows 32-bit DIB: blue, green, red, alpha.
// Rows follow one another with no gap, the top row first.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> pixels;

    uint8_t* pixel(int32_t x, int32_t y) {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
    }
    const uint8_t* pixel(int32_t x, int32_t y) const {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * 4;
    }
};

// True when width x height pixels of 4 bytes stay below 2^31 bytes, the most the plug-in's 32-bit
// offsets can address.
bool fits_plugin(int64_t width, int64_t height);

// An Image of the given size, every byte `fill`; throws RunError when it would not fit.
Image make_image(int32_t width, int32_t height, uint8_t fill = 0);

// Reads PNG (grey, grey+alpha, RGB, RGBA, palette; 8 or 16 bits), JPEG, BMP, GIF (first frame),
// TGA, PSD, HDR and PNM files of at most kMaxImageBytes as 4-byte pixels. Throws RunError naming
// the file and the problem.
Image read_image(const std::string& path);

// The most memory one image read from a file may take as 4-byte pixels: 256 MiB, for example
// 8192 x 8192 pixels. A composite holds three such images and the decoder a fourth, which a 32-bit
// process can still address. Larger images are refused before anything is allocated for them.
inline constexpr int64_t kMaxImageBytes = int64_t{256} << 20;

// The bytes of an image file decoded as read_image decodes them; `path` names them in errors.
// Images of more than `max_bytes` as 4-byte pixels are refused.
Image decode_image(const std::vector<uint8_t>& bytes, const std::string& path,
                   int64_t max_bytes = kMaxImageBytes);

// Writes `image` as PNG, or as BMP, TGA or JPEG when the name ends in .bmp, .tga, .jpg or .jpeg.
// The file is written under a temporary name in the same folder and renamed over `path` only when
// complete, so a failure leaves whatever was at `path` as it was. Throws RunError.
void write_image(const std::string& path, const Image& image);

}  // namespace veltrane
