/*
 * Finds the orientation entry in the first directory of a TIFF structure by walking its entries
 * with bounds checks, then either reads it as a number or overwrites it with 1 in place. Both
 * public functions go through orientation_at, so they agree on where the value lies and both treat
 * anything malformed as absent.
 */
#include "exif.h"

namespace veltrane {

namespace {

// The offset of the value of tag 274 in the first directory, 0 when there is none.
size_t orientation_at(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) return 0;
    auto u16 = [&](size_t at) {
        return little ? uint32_t(data[at] | data[at + 1] << 8)
                      : uint32_t(data[at] << 8 | data[at + 1]);
    };
    auto u32 = [&](size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    if (u16(2) != 42) return 0;
    const uint32_t directory = u32(4);
    // A directory offset past size - 2 leaves no room for its two-byte entry count; size is at
    // least 8 here, so size - 2 cannot wrap.
    if (directory > size - 2) return 0;
    const uint32_t count = u16(directory);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t entry = uint64_t{directory} + 2 + uint64_t{i} * 12;
        if (entry + 12 > size) return 0;
        // Tag 274, one SHORT, its value in the entry's first two value bytes.
        if (u16(entry) == 274 && u16(entry + 2) == 3 && u32(entry + 4) >= 1) return entry + 8;
    }
    return 0;
}

// Only reached after orientation_at has found a value, so the first byte has already been checked
// as II or MM.
bool little_endian(const uint8_t* data) { return data[0] == 'I'; }

}  // namespace

int exif_orientation(const uint8_t* data, size_t size) {
    const size_t at = orientation_at(data, size);
    if (at == 0) return 1;
    const uint32_t orientation =
        little_endian(data) ? data[at] | data[at + 1] << 8 : data[at] << 8 | data[at + 1];
    return orientation >= 1 && orientation <= 8 ? int(orientation) : 1;
}

void clear_exif_orientation(uint8_t* data, size_t size) {
    const size_t at = orientation_at(data, size);
    if (at == 0) return;
    // Writes 1 in the file's own byte order: 01 00 for II, 00 01 for MM.
    data[at] = little_endian(data) ? 1 : 0;
    data[at + 1] = little_endian(data) ? 0 : 1;
}

}  // namespace veltrane
