// The one thing the command takes from an image's EXIF data: its orientation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane {

// The orientation (1 to 8, as EXIF numbers them) that tag 274 of the first directory of the TIFF
// structure at `data` holds: a TIFF file, or the block after "Exif\0\0" in a JPEG's APP1 segment.
// 1 when there is none or the structure is malformed; nothing is read outside `data`.
int exif_orientation(const uint8_t* data, size_t size);

// Sets that orientation to 1 (shown as stored) where it is present, for an image that was turned
// upright and keeps its EXIF data.
void clear_exif_orientation(uint8_t* data, size_t size);

}  // namespace veltrane
