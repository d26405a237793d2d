// The image files the win32 command reads, checked by our own code before any of the platform's
// codecs sees a byte of them: a codec is handed only a file of a format in this table, whole and
// consistent, of a size within the bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane {

enum class ReadFormat { kPng, kJpeg, kTiff, kGif, kBmp };

struct CheckedImage {
    ReadFormat format = ReadFormat::kPng;
    int64_t width = 0, height = 0;  // as the header declares them
    int orientation = 1;            // EXIF orientation, 1 to 8
    std::string icc;                // the ICC profile, when the file has one
    std::string exif;               // the EXIF block (a TIFF structure), when the file has one
    // PNG: where a PLTE chunk starts that has fewer entries than the pixels' depth can index (0:
    // none such), and how many it can index. A codec would decode the indices beyond it from
    // whatever memory follows the palette.
    size_t short_palette = 0;
    unsigned palette_entries = 0;
};

// Checks `bytes` as an image of one of the formats read (see read_formats): recognised by its
// signature; its structure within the file (PNG: every chunk whole, its CRC right, the image data
// inflated to its full size; JPEG: every segment and scan up to the end marker, at most
// kMaxJpegScans scans; TIFF: every directory and strip within the file, no directory reached
// twice; GIF: a colour table and the first frame's data complete; BMP: an uncompressed layout
// within the file); its declared size within `max_bytes` as 4-byte pixels. Throws RunError naming
// `path` and the fault.
CheckedImage check_image_file(const std::vector<uint8_t>& bytes, const std::string& path,
                              int64_t max_bytes);

// Throws RunError unless width x height pixels of 4 bytes fit the plug-in and `max_bytes`.
void check_declared_size(const std::string& path, int64_t width, int64_t height, int64_t max_bytes);

// The formats read, for messages and help: "PNG, JPEG, TIFF, GIF, BMP".
std::string read_formats();

// A progressive JPEG is decoded once per scan: a file of a few hundred kilobytes with hundreds of
// scans keeps a decoder busy for a minute. Encoders write about ten.
inline constexpr int kMaxJpegScans = 256;

}  // namespace veltrane
