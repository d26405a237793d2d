// BMP files, decoded here: libvips reads them only through a general-purpose library this
// program does not take. Uncompressed files of 1, 4, 8, 16, 24 and 32 bits a pixel (with or
// without bit-field masks), bottom-up or top-down. The header is checked first (formats.cpp);
// then rows are read where the header puts them, as they are asked for, so memory follows the
// strips in flight, never the file. Palette indices past the palette give black.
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

BmpRows::BmpRows(ByteSource& file, const std::string& path, int64_t max_pixels)
    : file_(file), path_(path), layout_(bmp_layout(file, path, max_pixels)) {
    if (layout_.bits <= 8) {
        for (uint32_t i = 0; i < layout_.palette_count; ++i) {
            uint8_t entry[3];
            if (file.read(layout_.palette_at + int64_t{i} * layout_.palette_entry, entry, 3) < 3) break;
            palette_[i][0] = entry[2], palette_[i][1] = entry[1], palette_[i][2] = entry[0];
        }
    }
}

bool BmpRows::row(int64_t y, uint8_t* to, std::vector<uint8_t>& scratch) const {
    const BmpLayout& b = layout_;
    scratch.resize(static_cast<size_t>(b.stride));
    const int64_t stored = b.top_down ? y : b.height - 1 - y;
    if (file_.read(b.data_at + b.stride * stored, scratch.data(), scratch.size()) < scratch.size()) {
        return false;
    }
    const uint8_t* row = scratch.data();
    for (int64_t x = 0; x < b.width; ++x, to += 4) {
        if (b.bits <= 8) {
            const size_t bit = static_cast<size_t>(x) * b.bits;
            const unsigned index = (row[bit / 8] >> (8 - b.bits - bit % 8)) & ((1u << b.bits) - 1);
            std::memcpy(to, palette_[index], 3);
            to[3] = 255;
        } else if (b.bits == 24) {
            to[0] = row[x * 3 + 2], to[1] = row[x * 3 + 1], to[2] = row[x * 3];
            to[3] = 255;
        } else {
            const uint32_t pixel = le(row + x * (b.bits / 8), b.bits / 8);
            to[0] = field(pixel, b.masks[0], 0);
            to[1] = field(pixel, b.masks[1], 0);
            to[2] = field(pixel, b.masks[2], 0);
            to[3] = field(pixel, b.masks[3], 255);
        }
    }
    return true;
}

bool BmpRows::has_alpha() const {
    if (layout_.masks[3] == 0) return false;
    std::vector<uint8_t> line(static_cast<size_t>(layout_.width) * 4), scratch;
    for (int64_t y = 0; y < layout_.height; ++y) {
        if (!row(y, line.data(), scratch)) return false;  // the decoding says it
        for (size_t i = 3; i < line.size(); i += 4) {
            if (line[i] != 255) return true;
        }
    }
    return false;
}

Image decode_bmp(ByteSource& file, const std::string& path, int64_t max_pixels) {
    const BmpRows rows(file, path, max_pixels);
    Image image;
    image.width = static_cast<int32_t>(rows.layout().width);
    image.height = static_cast<int32_t>(rows.layout().height);
    image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
    std::vector<uint8_t> scratch;
    for (int32_t y = 0; y < image.height; ++y) {
        uint8_t* out = image.pixel(0, y);
        if (!rows.row(y, out, scratch)) {
            throw RunError(path + ": the image is corrupt or truncated (the BMP pixels are cut "
                                  "short)");
        }
        for (int32_t x = 0; x < image.width; ++x) std::swap(out[4 * x], out[4 * x + 2]);
    }
    return image;
}

// PNM of text samples (P1, P2, P3): decimal numbers separated by white space, or for P1 single
// digits, with comments from '#' to the end of a line. libvips reads a sample that is missing or
// no number as 0, so these are decoded here, and every sample must be there and be a number no
// larger than the maximum. Samples above 255 keep their high byte, as the binary ones do.
Image decode_text_pnm(ByteSource& file, const std::string& path, int64_t max_pixels) {
    auto corrupt = [&](const std::string& why) {
        return RunError(path + ": the image is corrupt or truncated (" + why + ")");
    };
    uint8_t head[2];
    file.read(0, head, 2);
    const char kind = static_cast<char>(head[1]);
    std::vector<uint8_t> buffer(65536);
    int64_t at = 2;
    size_t next = 0, size = 0;
    auto byte = [&]() -> int {
        if (next == size) {
            at += static_cast<int64_t>(size);
            next = 0;
            size = file.read(at, buffer.data(), buffer.size());
            if (size == 0) return -1;
        }
        return buffer[next++];
    };
    // The next number, or for P1 samples the next digit; -1 at the end of the file.
    auto number = [&](bool digit) -> int64_t {
        int c;
        for (;;) {
            c = byte();
            if (c == '#') {
                while (c >= 0 && c != '\n' && c != '\r') c = byte();
            }
            if (c < 0) return -1;
            if (c >= '0' && c <= '9') break;
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
                throw corrupt("a PNM sample is not a number");
            }
        }
        int64_t value = c - '0';
        if (digit) return value;
        for (int digits = 1;; ++digits) {
            c = byte();
            if (c < '0' || c > '9') break;
            if (digits >= 9) throw corrupt("a PNM sample of more than 9 digits");
            value = value * 10 + (c - '0');
        }
        if (c >= 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' &&
            c != '#') {
            throw corrupt("a PNM sample is not a number");
        }
        if (c == '#') --next;  // the comment is skipped with the next number
        return value;
    };
    const int64_t width = number(false), height = number(false);
    const int64_t maximum = kind == '1' ? 1 : number(false);
    if (width <= 0 || height <= 0 || maximum < 1 || maximum > 65535) {
        throw corrupt("its PNM header is incomplete or says no pixels");
    }
    check_pixels(path, width, height, max_pixels);

    Image image = make_image(static_cast<int32_t>(width), static_cast<int32_t>(height), 255);
    const int channels = kind == '3' ? 3 : 1;
    uint8_t* out = image.pixels.data();
    for (int64_t i = 0; i < width * height; ++i, out += 4) {
        uint8_t sample[3];
        for (int c = 0; c < channels; ++c) {
            const int64_t v = number(kind == '1');
            if (v < 0) throw corrupt("the file ends before its PNM samples do");
            if (v > maximum) throw corrupt("a PNM sample above its maximum");
            sample[c] = kind == '1' ? (v ? 0 : 255)
                                    : static_cast<uint8_t>(maximum > 255 ? v >> 8 : v);
        }
        out[0] = sample[channels == 3 ? 2 : 0];
        out[1] = sample[channels == 3 ? 1 : 0];
        out[2] = sample[0];
    }
    return image;
}

}  // namespace veltrane
