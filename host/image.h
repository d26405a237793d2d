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
    // Read: the file held grey. Written: as grey where the format has it (bytes 0 to 2 equal).
    bool grey = false;
    int frames = 1;  // read: frames or pages in the file, of which the first is these pixels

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

inline constexpr int kDefaultQuality = 90;
inline constexpr int kDefaultPngCompression = 4;

// How an output image is encoded. `format` names the file format ("png", "jpeg", "webp", "tiff";
// empty: taken from the file name's extension).
struct SaveOptions {
    std::string format;
    int quality = kDefaultQuality;             // JPEG and lossy WebP, 1-100
    int compression = kDefaultPngCompression;  // PNG, 0-9
    bool lossless = false;                     // WebP: lossless instead of lossy
};

// The canonical name of the format an output is written in: `format` when given (any case, "jpg"
// and "tif" accepted), otherwise the extension of `path`; standard output ("-") without a format
// is PNG. Throws UsageError for a format this build does not write, naming the ones it does.
std::string output_format(const std::string& path, const std::string& format);

// The formats this build writes, for messages and help: "png, jpeg, webp, tiff".
std::string written_formats();

// How an input image is read.
struct LoadOptions {
    bool rotate = true;  // turn the image upright by its EXIF orientation
};

// Reads an image file ("-": standard input) of at most kMaxImageBytes as 4-byte pixels. Throws
// RunError naming the file and the problem.
Image read_image(const std::string& path, const LoadOptions& options = {});

// The most memory one image read whole may take as 4-byte pixels: 256 MiB, for example
// 8192 x 8192 pixels. The contact sheet holds its inputs whole, and so does the win32 command,
// which holds three such images and the decoder a fourth, which a 32-bit process can still
// address. Larger images are refused from their header, before anything is allocated for them.
inline constexpr int64_t kMaxImageBytes = int64_t{256} << 20;

// The bytes of an image file decoded as read_image decodes them; `path` names them in errors.
// Images of more than `max_bytes` as 4-byte pixels are refused.
Image decode_image(const std::vector<uint8_t>& bytes, const std::string& path,
                   int64_t max_bytes = kMaxImageBytes, const LoadOptions& options = {});

// Writes `image` in the format `options` and the name give (see output_format). Colour bytes are
// written as they are; alpha is written when some pixel is not opaque. The output is complete or
// not there: see OutputFile. Throws RunError.
void write_image(const std::string& path, const Image& image, const SaveOptions& options = {});

}  // namespace veltrane
