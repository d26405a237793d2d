// What the win32 command's output keeps of FIRST besides its pixels: its ICC profile and its EXIF
// block, taken from the file by our own reader and written into the encoded output, since the
// platform's codecs drop them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace veltrane {

struct ImageMetadata {
    std::string icc;   // an ICC profile, or empty
    std::string exif;  // a TIFF structure as JPEG's APP1 holds it after "Exif\0\0", or empty
};

// read_image, and FIRST's metadata; an EXIF orientation the image was turned by is set to 1.
Image read_image(const std::string& path, const LoadOptions& options, ImageMetadata& metadata);

// write_image, with `metadata` in the output: PNG (iCCP and eXIf chunks) and JPEG (APP1 and APP2
// segments) keep both, TIFF the profile; BMP neither.
void write_image(const std::string& path, const Image& image, const SaveOptions& options,
                 const ImageMetadata& metadata);

// `encoded`, a file in `format` ("png", "jpeg", "tiff", "bmp") as the codec wrote it, with
// `metadata` put in; unchanged when there is nothing to put or the format has no place for it.
std::vector<uint8_t> with_metadata(std::vector<uint8_t> encoded, const std::string& format,
                                   const ImageMetadata& metadata);

}  // namespace veltrane
