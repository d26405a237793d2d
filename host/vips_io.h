// Image files through libvips (the native command): inputs opened and checked from their header,
// their pixels decoded on demand, and outputs encoded as a stream into an OutputFile.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace veltrane {

class OutputFile;

// Starts libvips once: only the loaders of the formats this program reads may run, and nothing
// is cached between operations.
void start_vips();

// The most pixels one input of `veltrane blend` may have: 2^30 (a gigapixel, e.g. 32768 x 32768).
// The composite streams, so memory grows with the width, not with the pixel count.
inline constexpr int64_t kMaxStreamPixels = int64_t{1} << 30;

// The largest file that can hold an image of `max_pixels`: 16 bytes a pixel (four channels of
// 32 bits, uncompressed) and 16 MiB of metadata. Larger files are refused unread.
inline constexpr int64_t max_file_bytes(int64_t max_pixels) {
    return max_pixels * 16 + (int64_t{16} << 20);
}

// One input image: the file opened, its format recognised and its header read and checked
// against the bound. Pixels are decoded when `rgba()` is computed, strip by strip.
class ImageInput {
public:
    // `bytes`, when given, holds the whole file (and must outlive this object); otherwise `path`
    // is read ("-": standard input). Throws RunError naming `path`.
    ImageInput(const std::string& path, const std::vector<uint8_t>* bytes, int64_t max_pixels,
               const LoadOptions& options);
    ~ImageInput();
    ImageInput(const ImageInput&) = delete;
    ImageInput& operator=(const ImageInput&) = delete;

    // The image as red, green, blue, alpha bytes (alpha 255 when the file has none), upright.
    VipsImage* rgba() const { return rgba_; }
    bool has_alpha() const { return has_alpha_; }
    // The file holds grey (one band, or grey and alpha), not colour.
    bool grey() const { return grey_; }
    // Frames or pages in the file (GIF, TIFF, WebP); only the first is read.
    int pages() const { return pages_; }
    int width() const { return rgba_->Xsize; }
    int height() const { return rgba_->Ysize; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    VipsSource* source_ = nullptr;
    VipsImage* rgba_ = nullptr;
    std::vector<uint8_t> owned_;  // a BMP file, read whole
    bool has_alpha_ = false;
    bool grey_ = false;
    int pages_ = 1;
};

// libvips' error messages since the last call, on one line; clears them.
std::string vips_reason();

// Encodes `image` (3 or 4 bands of bytes, red first) in `format` into `out`, pixel strips as the
// encoder asks for them. Returns false, with vips_reason() saying why, when the encoder or the
// pixels it asked for failed.
bool save_image(VipsImage* image, OutputFile& out, const std::string& format,
                const SaveOptions& options);

// A BMP file's pixels (uncompressed, 1, 4, 8, 16, 24 or 32 bits a pixel) as B, G, R, A bytes;
// throws RunError naming `path`. bmp.cpp.
bool is_bmp(const uint8_t* bytes, size_t size);
Image decode_bmp(const uint8_t* bytes, size_t size, const std::string& path, int64_t max_pixels);

}  // namespace veltrane
