// BMP files, decoded here: libvips reads them only through a general-purpose library this
// program does not take. Uncompressed files of 1, 4, 8, 16, 24 and 32 bits a pixel (with or
// without bit-field masks), bottom-up or top-down; every read is checked against the file's
// length, and palette indices past the palette give black.
#include <algorithm>
#include <bit>
#include <cstring>

#include "errors.h"
#include "vips_io.h"

namespace veltrane {

namespace {

uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The 8-bit value of the field `mask` selects in `pixel`.
uint8_t field(uint32_t pixel, uint32_t mask, uint8_t absent) {
    if (mask == 0) return absent;
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const uint32_t v = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
    return static_cast<uint8_t>(v * 255 / ((1u << bits) - 1));
}

}  // namespace

bool is_bmp(const uint8_t* bytes, size_t size) {
    return size >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

Image decode_bmp(const uint8_t* bytes, size_t size, const std::string& path, int64_t max_pixels) {
    auto corrupt = [&](const std::string& why) {
        return RunError(path + ": the image is corrupt or truncated (BMP: " + why + ")");
    };
    if (size < 26) throw corrupt("the header is cut short");
    const uint32_t data_at = le(bytes + 10, 4);
    const uint32_t header = le(bytes + 14, 4);
    int64_t width, height;
    uint32_t bits, compression = 0, colours = 0;
    if (header == 12) {
        width = le(bytes + 18, 2);
        height = static_cast<int16_t>(le(bytes + 20, 2));
        bits = le(bytes + 24, 2);
    } else if (header >= 40 && header <= 124) {
        if (size < 14 + size_t{header}) throw corrupt("the header is cut short");
        width = static_cast<int32_t>(le(bytes + 18, 4));
        height = static_cast<int32_t>(le(bytes + 22, 4));
        bits = le(bytes + 28, 2);
        compression = le(bytes + 30, 4);
        colours = le(bytes + 46, 4);
    } else {
        throw corrupt("unknown header size " + std::to_string(header));
    }
    const bool top_down = height < 0;
    if (top_down) height = -height;
    if (width <= 0 || height <= 0) throw corrupt("no pixels");
    if (width * height > max_pixels) {
        throw RunError(path + ": the image is too large to hold: " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels, more than the " +
                       std::to_string(max_pixels) + " allowed");
    }

    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    if (compression == 3 || compression == 6) {  // bit fields
        if (bits != 16 && bits != 32) throw corrupt("bit fields at " + std::to_string(bits) + " bits");
        const size_t at = 54;  // after a 40-byte header, or inside a longer one
        const int count = compression == 6 || header >= 56 ? 4 : 3;
        if (size < at + 4 * count) throw corrupt("the masks are cut short");
        for (int i = 0; i < count; ++i) masks[i] = le(bytes + at + 4 * i, 4);
    } else if (compression != 0) {
        throw RunError(path + ": a compressed BMP (method " + std::to_string(compression) +
                       "), which this program does not read; save it uncompressed");
    } else if (bits == 16) {
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        throw corrupt(std::to_string(bits) + " bits a pixel");
    }

    // The palette, as B, G, R; entries the file lacks stay black.
    uint8_t palette[256][3] = {};
    if (bits <= 8) {
        const size_t entry = header == 12 ? 3 : 4;
        size_t count = colours == 0 || colours > (1u << bits) ? (1u << bits) : colours;
        const size_t at = 14 + size_t{header} + (compression == 3 ? 12 : 0);
        if (at > size) throw corrupt("the palette is cut short");
        count = std::min(count, (size - at) / entry);
        for (size_t i = 0; i < count; ++i) std::memcpy(palette[i], bytes + at + i * entry, 3);
    }

    const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    if (data_at > size || (size - data_at) / stride < static_cast<size_t>(height)) {
        throw corrupt("the pixels are cut short");
    }
    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.pixels.resize(static_cast<size_t>(width) * height * 4);
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = bytes + data_at + stride * (top_down ? y : height - 1 - y);
        uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * width * 4;
        for (int64_t x = 0; x < width; ++x, out += 4) {
            if (bits <= 8) {
                const size_t bit = static_cast<size_t>(x) * bits;
                const unsigned index = (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
                std::memcpy(out, palette[index], 3);
                out[3] = 255;
            } else if (bits == 24) {
                std::memcpy(out, row + x * 3, 3);
                out[3] = 255;
            } else {
                const uint32_t pixel = le(row + x * (bits / 8), bits / 8);
                out[0] = field(pixel, masks[2], 0);
                out[1] = field(pixel, masks[1], 0);
                out[2] = field(pixel, masks[0], 0);
                out[3] = field(pixel, masks[3], 255);
            }
        }
    }
    return image;
}

}  // namespace veltrane
