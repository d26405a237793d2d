#include "formats.h"

#include <algorithm>

#include "errors.h"

namespace veltrane {

namespace {

RunError corrupt(const std::string& path, const std::string& why) {
    return RunError(path + ": the image is corrupt or truncated (" + why + ")");
}

uint32_t be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}
uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool starts(const uint8_t* head, size_t size, const char* magic, size_t length, size_t at = 0) {
    return size >= at + length && std::memcmp(head + at, magic, length) == 0;
}

// A file read forward through a buffer, for the checks that walk a whole file.
class Cursor {
public:
    explicit Cursor(ByteSource& file, int64_t at = 0) : file_(file), at_(at) {}
    int64_t position() const { return at_ + static_cast<int64_t>(next_); }
    // The next byte, or -1 at the end of the file.
    int byte() {
        if (next_ == size_ && !fill()) return -1;
        return buffer_[next_++];
    }
    void skip(int64_t count) {
        if (count >= 0 && count <= int64_t(size_ - next_)) {
            next_ += size_t(count);
            return;
        }
        const int64_t to = position() + count;
        at_ = to, next_ = size_ = 0;
    }
    // `count` bytes into `to`; false at the end of the file.
    bool get(uint8_t* to, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int b = byte();
            if (b < 0) return false;
            to[i] = static_cast<uint8_t>(b);
        }
        return true;
    }
    // Moves to just after the next 0xFF byte; false at the end of the file.
    bool after_ff() {
        for (;;) {
            if (next_ == size_ && !fill()) return false;
            const void* found = std::memchr(buffer_ + next_, 0xFF, size_ - next_);
            if (found != nullptr) {
                next_ = static_cast<size_t>(static_cast<const uint8_t*>(found) - buffer_) + 1;
                return true;
            }
            next_ = size_;
        }
    }

private:
    bool fill() {
        at_ += static_cast<int64_t>(size_);
        next_ = 0;
        size_ = file_.read(at_, buffer_, sizeof buffer_);
        return size_ > 0;
    }
    ByteSource& file_;
    int64_t at_;
    size_t next_ = 0, size_ = 0;
    uint8_t buffer_[65536];
};

// PNG: every chunk is walked. A chunk's declared length is what libpng allocates for metadata
// before it reads a byte of it, so a chunk that runs past the file, or metadata beyond what any
// image carries, is refused here.
Declared check_png(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Declared declared;
    const int64_t size = file.size();
    bool header = false;
    Cursor in(file, 8);
    for (;;) {
        const int64_t at = in.position();
        uint8_t head[8];
        if (!in.get(head, 8)) throw corrupt(path, "the file ends before its PNG data does");
        const uint32_t length = be(head, 4);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        for (const char c : type) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                throw corrupt(path, "a PNG chunk whose type is not four letters");
            }
        }
        if (!header) {
            uint8_t ihdr[8];
            if (type != "IHDR" || length != 13) throw corrupt(path, "no PNG header chunk");
            if (file.read(at + 8, ihdr, 8) < 8) throw corrupt(path, "the PNG header is cut short");
            declared.width = be(ihdr, 4);
            declared.height = be(ihdr + 4, 4);
            if (declared.width == 0 || declared.height == 0) {
                throw corrupt(path, "its header says " + std::to_string(declared.width) + " x " +
                                        std::to_string(declared.height) + " pixels");
            }
            check_pixels(path, declared.width, declared.height, limits.max_pixels);
            header = true;
        }
        if (length > 0x7FFFFFFFu) throw corrupt(path, "a PNG chunk length above 2^31");
        if (type != "IDAT" && length > limits.max_png_chunk_bytes) {
            throw corrupt(path, "a PNG " + type + " chunk of " + std::to_string(length) +
                                    " bytes, more than any image's metadata takes");
        }
        if (at + 12 + int64_t{length} > size) {
            throw corrupt(path, "the PNG " + type + " chunk runs past the end of the file");
        }
        if (type == "IEND") return declared;
        in.skip(int64_t{length} + 4);  // the data and the CRC
    }
}

// JPEG: the markers are walked to the end of the file, counting the scans (each one a pass over
// the whole image) and, for a progressive or multi-scan file, the coefficients the decoder holds.
Declared check_jpeg(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Declared declared;
    Cursor in(file, 2);
    bool frame = false, progressive = false, ended = false;
    int scans = 0;
    int64_t coefficient_bytes = 0;
    for (int marker = -1; !ended;) {
        if (marker < 0) {  // the next marker: 0xFF, any fill bytes, then its code
            const int first = in.byte();
            if (first < 0) break;
            if (first != 0xFF) throw corrupt(path, "bytes between JPEG markers");
            while ((marker = in.byte()) == 0xFF) {
            }
            if (marker < 0) break;
        }
        const int code = marker;
        marker = -1;
        if (code == 0xD9) {
            ended = true;
            break;
        }
        if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;  // no length
        const int high = in.byte(), low = in.byte();
        if (low < 0) break;
        const int length = high << 8 | low;
        if (length < 2) throw corrupt(path, "a JPEG marker of length " + std::to_string(length));
        const bool sof = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof) {
            uint8_t h[6 + 3 * 4] = {};
            const size_t n = std::min<size_t>(sizeof h, size_t(length - 2));
            for (size_t i = 0; i < n; ++i) {
                const int b = in.byte();
                if (b < 0) throw corrupt(path, "the file ends inside its JPEG header");
                h[i] = static_cast<uint8_t>(b);
            }
            in.skip(length - 2 - static_cast<int64_t>(n));
            if (frame) throw corrupt(path, "two JPEG frame headers");
            frame = true;
            progressive = code == 0xC2 || code == 0xC6 || code == 0xCA || code == 0xCE;
            declared.height = be(h + 1, 2);
            declared.width = be(h + 3, 2);
            if (declared.width == 0 || declared.height == 0) {
                throw corrupt(path, "its header says " + std::to_string(declared.width) + " x " +
                                        std::to_string(declared.height) + " pixels");
            }
            check_pixels(path, declared.width, declared.height, limits.max_pixels);
            const int components = std::min(int{h[5]}, 4);
            int h_max = 1, v_max = 1;
            for (int c = 0; c < components; ++c) {
                h_max = std::max(h_max, h[6 + 3 * c + 1] >> 4);
                v_max = std::max(v_max, h[6 + 3 * c + 1] & 15);
            }
            for (int c = 0; c < components; ++c) {  // 64 coefficients of 2 bytes a block
                const int hs = std::max(1, h[6 + 3 * c + 1] >> 4);
                const int vs = std::max(1, h[6 + 3 * c + 1] & 15);
                const int64_t w = (declared.width * hs + h_max - 1) / h_max;
                const int64_t t = (declared.height * vs + v_max - 1) / v_max;
                coefficient_bytes += ((w + 7) / 8) * ((t + 7) / 8) * 128;
            }
            continue;
        }
        in.skip(length - 2);
        if (code != 0xDA) continue;
        if (!frame) throw corrupt(path, "a JPEG scan before the frame header");
        if (++scans > limits.max_jpeg_scans) {
            throw RunError(path + ": a JPEG of more than " + std::to_string(limits.max_jpeg_scans) +
                           " scans, which this program does not decode (each scan is a pass "
                           "over the whole image; encoders write at most about 10)");
        }
        // Entropy-coded data, up to the next marker that is neither a stuffed 0xFF nor a restart.
        for (;;) {
            if (!in.after_ff()) break;
            int next;
            while ((next = in.byte()) == 0xFF) {
            }
            if (next < 0) break;
            if (next == 0 || (next >= 0xD0 && next <= 0xD7)) continue;
            marker = next;
            break;
        }
        if (marker < 0) break;  // the end of the file
    }
    if (!frame) throw corrupt(path, "the file ends before its JPEG frame header");
    if (!ended || scans == 0) throw corrupt(path, "the file ends inside its JPEG data");
    if ((progressive || scans > 1) && coefficient_bytes > limits.max_jpeg_coefficient_bytes) {
        throw RunError(path + ": a " + (progressive ? "progressive" : "multi-scan") + " JPEG of " +
                       std::to_string(declared.width) + " x " + std::to_string(declared.height) +
                       " pixels, whose decoder would hold " +
                       std::to_string(coefficient_bytes >> 20) + " MiB at once, more than the " +
                       std::to_string(limits.max_jpeg_coefficient_bytes >> 20) +
                       " MiB allowed; save it as a baseline JPEG");
    }
    return declared;
}

// WebP: the size from the first chunk (lossy, lossless or extended); WebP's sides stop at 16383.
Declared check_webp(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    uint8_t h[30] = {};
    if (file.read(0, h, sizeof h) < sizeof h) throw corrupt(path, "the WebP header is cut short");
    Declared declared;
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
        if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) throw corrupt(path, "no VP8 start code");
        declared.width = le(h + 26, 2) & 0x3FFF;
        declared.height = le(h + 28, 2) & 0x3FFF;
    } else if (std::memcmp(h + 12, "VP8L", 4) == 0) {
        if (h[20] != 0x2F) throw corrupt(path, "no VP8L signature");
        const uint32_t bits = le(h + 21, 4);
        declared.width = (bits & 0x3FFF) + 1;
        declared.height = (bits >> 14 & 0x3FFF) + 1;
    } else if (std::memcmp(h + 12, "VP8X", 4) == 0) {
        declared.width = int64_t{le(h + 24, 3)} + 1;
        declared.height = int64_t{le(h + 27, 3)} + 1;
    } else {
        throw corrupt(path, "an unknown first WebP chunk");
    }
    if (int64_t{le(h + 4, 4)} + 8 > file.size()) {
        throw corrupt(path, "the file is shorter than its WebP header says");
    }
    if (declared.width == 0 || declared.height == 0 || declared.width > 16383 ||
        declared.height > 16383) {
        throw corrupt(path, "its WebP header says " + std::to_string(declared.width) + " x " +
                                std::to_string(declared.height) +
                                " pixels; WebP sides are 1 to 16383");
    }
    check_pixels(path, declared.width, declared.height, limits.max_pixels);
    return declared;
}

// The pixels the LZW data of a GIF frame gives (counted up to `wanted`), its blocks read to their
// end. Only the lengths of the table's strings are kept, not the strings.
int64_t gif_frame_pixels(Cursor& in, const std::string& path, int64_t wanted) {
    const int minimum = in.byte();
    if (minimum < 0) throw corrupt(path, "the file ends inside its GIF data");
    if (minimum < 1 || minimum > 11) throw corrupt(path, "a GIF code size of " + std::to_string(minimum));
    const int clear = 1 << minimum, end = clear + 1;
    std::vector<uint32_t> length(4096);
    for (int i = 0; i < clear; ++i) length[i] = 1;
    int width = minimum + 1, next = clear + 2, previous = -1;
    uint32_t bits = 0;
    int count = 0;
    int64_t pixels = 0;
    bool ended = false;
    for (int block; (block = in.byte()) != 0;) {
        if (block < 0) throw corrupt(path, "the file ends inside its GIF data");
        for (int i = 0; i < block; ++i) {
            const int b = in.byte();
            if (b < 0) throw corrupt(path, "the file ends inside its GIF data");
            if (ended) continue;
            bits |= uint32_t(b) << count;
            count += 8;
            while (count >= width && !ended) {
                const int code = int(bits & ((1u << width) - 1));
                bits >>= width;
                count -= width;
                if (code == clear) {
                    width = minimum + 1, next = clear + 2, previous = -1;
                    continue;
                }
                if (code == end) {
                    ended = true;
                    break;
                }
                uint32_t produced;
                if (code < next && (code < clear || previous >= 0 || code > end)) {
                    produced = length[code];
                } else if (code == next && previous >= 0) {
                    produced = length[previous] + 1;
                } else {
                    throw corrupt(path, "a GIF code that is not in its table");
                }
                if (previous >= 0 && next < 4096) {
                    length[next++] = length[previous] + 1;
                    if (next == 1 << width && width < 12) ++width;
                }
                previous = code;
                pixels += produced;
                if (pixels >= wanted) ended = true;
            }
        }
    }
    return pixels;
}

// GIF: the screen and the first frame, which must be complete (its data blocks up to their end).
Declared check_gif(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Cursor in(file);
    uint8_t h[13];
    for (uint8_t& b : h) {
        const int c = in.byte();
        if (c < 0) throw corrupt(path, "the GIF header is cut short");
        b = static_cast<uint8_t>(c);
    }
    Declared declared{le(h + 6, 2), le(h + 8, 2)};
    if (h[10] & 0x80) in.skip(3 << ((h[10] & 7) + 1));
    auto skip_blocks = [&] {
        for (int n; (n = in.byte()) != 0;) {
            if (n < 0) throw corrupt(path, "the file ends inside its GIF data");
            in.skip(n);
        }
    };
    for (;;) {
        const int block = in.byte();
        if (block == 0x21) {
            in.byte();  // the extension's label
            skip_blocks();
        } else if (block == 0x2C) {
            uint8_t d[9];
            for (uint8_t& b : d) {
                const int c = in.byte();
                if (c < 0) throw corrupt(path, "the file ends inside its GIF data");
                b = static_cast<uint8_t>(c);
            }
            declared.width = std::max<int64_t>(declared.width, int64_t{le(d, 2)} + le(d + 4, 2));
            declared.height = std::max<int64_t>(declared.height, int64_t{le(d + 2, 2)} + le(d + 6, 2));
            if (declared.width == 0 || declared.height == 0) throw corrupt(path, "a GIF of no pixels");
            check_pixels(path, declared.width, declared.height, limits.max_pixels);
            if (d[8] & 0x80) in.skip(3 << ((d[8] & 7) + 1));
            const int64_t pixels = int64_t{le(d + 4, 2)} * le(d + 6, 2);
            if (gif_frame_pixels(in, path, pixels) < pixels) {
                throw corrupt(path, "the first GIF frame's data ends before its pixels do");
            }
            break;
        } else if (block == 0x3B || block < 0) {
            throw corrupt(path, "a GIF without an image");
        } else {
            throw corrupt(path, "an unknown GIF block");
        }
    }
    return declared;
}

// TIFF (and BigTIFF): the size from the first directory.
Declared check_tiff(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    uint8_t h[16] = {};
    const size_t n = file.read(0, h, sizeof h);
    const bool little = h[0] == 'I';
    auto num = [&](const uint8_t* p, int bytes) -> uint64_t {
        if (bytes == 8) {
            const uint64_t a = little ? le(p, 4) : be(p, 4), b = little ? le(p + 4, 4) : be(p + 4, 4);
            return little ? b << 32 | a : a << 32 | b;
        }
        return little ? le(p, bytes) : be(p, bytes);
    };
    const bool big = num(h + 2, 2) == 43;
    if (n < (big ? 16u : 8u)) throw corrupt(path, "the TIFF header is cut short");
    const uint64_t ifd = big ? num(h + 8, 8) : num(h + 4, 4);
    uint8_t count_bytes[8];
    const int count_size = big ? 8 : 2, entry_size = big ? 20 : 12;
    if (ifd > uint64_t(file.size()) || file.read(int64_t(ifd), count_bytes, count_size) < size_t(count_size)) {
        throw corrupt(path, "its first TIFF directory lies past the end of the file");
    }
    const uint64_t count = std::min<uint64_t>(num(count_bytes, count_size), 4096);
    Declared declared{-1, -1};
    for (uint64_t i = 0; i < count; ++i) {
        uint8_t e[20] = {};
        if (file.read(int64_t(ifd + count_size + i * entry_size), e, entry_size) < size_t(entry_size)) {
            throw corrupt(path, "its first TIFF directory is cut short");
        }
        const uint64_t tag = num(e, 2), type = num(e + 2, 2);
        const uint8_t* value = e + (big ? 12 : 8);
        const uint64_t v = type == 3 ? num(value, 2) : type == 4 ? num(value, 4)
                                     : type == 16 ? num(value, 8) : 0;
        if (tag == 256) declared.width = int64_t(std::min<uint64_t>(v, uint64_t{1} << 40));
        if (tag == 257) declared.height = int64_t(std::min<uint64_t>(v, uint64_t{1} << 40));
    }
    if (declared.width < 0 || declared.height < 0) throw corrupt(path, "no TIFF image size");
    if (declared.width == 0 || declared.height == 0) {
        throw corrupt(path, "its header says " + std::to_string(declared.width) + " x " +
                                std::to_string(declared.height) + " pixels");
    }
    check_pixels(path, declared.width, declared.height, limits.max_pixels);
    return declared;
}

Declared check_bmp(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    const BmpLayout layout = bmp_layout(file, path, limits.max_pixels);
    return {layout.width, layout.height};
}

// PNM: the header's numbers (of ten or more digits the decoder's int would overflow), the maximum
// sample (1 to 65535) and, for binary samples, their length.
Declared check_pnm(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Cursor in(file, 1);
    const int kind = in.byte();
    const int numbers = kind == '1' || kind == '4' ? 2 : 3;
    int64_t value[3] = {0, 0, 0};
    int digits = 0, seen = 0;
    bool comment = false;
    while (seen < numbers) {
        const int c = in.byte();
        if (c < 0) throw corrupt(path, "the PNM header is cut short");
        if (comment) {
            comment = c != '\n' && c != '\r';
        } else if (c >= '0' && c <= '9') {
            if (++digits > 9) throw corrupt(path, "a number in its PNM header is too long");
            value[seen] = value[seen] * 10 + (c - '0');
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                   c == '#') {
            if (digits > 0) ++seen;
            digits = 0;
            comment = c == '#';
        } else {
            throw corrupt(path, "its PNM header holds something that is no number");
        }
    }
    if (numbers == 2) value[2] = 1;
    if (value[2] < 1 || value[2] > 65535) {
        throw corrupt(path, "its PNM maximum " + std::to_string(value[2]) + " is outside 1 to 65535");
    }
    if (value[0] == 0 || value[1] == 0) {
        throw corrupt(path, "its PNM header says " + std::to_string(value[0]) + " x " +
                                std::to_string(value[1]) + " pixels");
    }
    check_pixels(path, value[0], value[1], limits.max_pixels);
    Declared declared{value[0], value[1], kind <= '3'};
    if (kind >= '4') {
        // The samples start right after the one white-space character that ends the header.
        const int64_t row = kind == '4'   ? (value[0] + 7) / 8
                            : kind == '5' ? value[0] * (value[2] > 255 ? 2 : 1)
                                          : value[0] * 3 * (value[2] > 255 ? 2 : 1);
        if (file.size() - in.position() < row * value[1]) {
            throw corrupt(path, "its PNM samples are shorter than its header says");
        }
    }
    return declared;
}

bool is_png(const uint8_t* h, size_t n) { return starts(h, n, "\x89PNG\r\n\x1a\n", 8); }
bool is_jpeg(const uint8_t* h, size_t n) { return starts(h, n, "\xFF\xD8\xFF", 3); }
bool is_webp(const uint8_t* h, size_t n) { return starts(h, n, "RIFF", 4) && starts(h, n, "WEBP", 4, 8); }
bool is_tiff(const uint8_t* h, size_t n) {
    return starts(h, n, "II*\0", 4) || starts(h, n, "MM\0*", 4) || starts(h, n, "II+\0", 4) ||
           starts(h, n, "MM\0+", 4);
}
bool is_gif(const uint8_t* h, size_t n) { return starts(h, n, "GIF87a", 6) || starts(h, n, "GIF89a", 6); }
bool is_bmp_file(const uint8_t* h, size_t n) { return starts(h, n, "BM", 2); }
bool is_pnm(const uint8_t* h, size_t n) { return n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6'; }

}  // namespace

BmpLayout bmp_layout(ByteSource& file, const std::string& path, int64_t max_pixels) {
    uint8_t h[14 + 124 + 16] = {};
    const size_t n = file.read(0, h, sizeof h);
    if (n < 26) throw corrupt(path, "the BMP header is cut short");
    BmpLayout b;
    b.data_at = le(h + 10, 4);
    b.header = le(h + 14, 4);
    uint32_t colours = 0;
    if (b.header == 12) {
        b.width = le(h + 18, 2);
        b.height = static_cast<int16_t>(le(h + 20, 2));
        b.bits = le(h + 24, 2);
    } else if (b.header >= 40 && b.header <= 124) {
        if (n < 14 + size_t{b.header}) throw corrupt(path, "the BMP header is cut short");
        b.width = static_cast<int32_t>(le(h + 18, 4));
        b.height = static_cast<int32_t>(le(h + 22, 4));
        b.bits = le(h + 28, 2);
        b.compression = le(h + 30, 4);
        colours = le(h + 46, 4);
    } else {
        throw corrupt(path, "an unknown BMP header size " + std::to_string(b.header));
    }
    b.top_down = b.height < 0;
    if (b.top_down) b.height = -b.height;
    if (b.width <= 0 || b.height == 0) {
        throw corrupt(path, "its BMP header says " + std::to_string(b.width) + " x " +
                                std::to_string(b.height) + " pixels");
    }
    check_pixels(path, b.width, b.height, max_pixels);
    if (b.compression == 3 || b.compression == 6) {  // bit fields
        if (b.bits != 16 && b.bits != 32) {
            throw corrupt(path, "BMP bit fields at " + std::to_string(b.bits) + " bits");
        }
        const size_t at = 54;  // after a 40-byte header, or inside a longer one
        const int count = b.compression == 6 || b.header >= 56 ? 4 : 3;
        if (n < at + 4 * count) throw corrupt(path, "the BMP masks are cut short");
        for (int i = 0; i < count; ++i) b.masks[i] = le(h + at + 4 * i, 4);
    } else if (b.compression != 0) {
        throw RunError(path + ": a compressed BMP (method " + std::to_string(b.compression) +
                       "), which this program does not read; save it uncompressed");
    } else if (b.bits == 16) {
        b.masks[0] = 0x7C00, b.masks[1] = 0x03E0, b.masks[2] = 0x001F;
    } else if (b.bits == 32) {
        b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF;
    }
    if (b.bits != 1 && b.bits != 4 && b.bits != 8 && b.bits != 16 && b.bits != 24 && b.bits != 32) {
        throw corrupt(path, std::to_string(b.bits) + " bits a BMP pixel");
    }
    if (b.bits <= 8) {
        b.palette_entry = b.header == 12 ? 3 : 4;
        b.palette_count = colours == 0 || colours > (1u << b.bits) ? (1u << b.bits) : colours;
        b.palette_at = 14 + b.header + (b.compression == 3 ? 12 : 0);
    }
    b.stride = ((static_cast<int64_t>(b.width) * b.bits + 31) / 32) * 4;
    if (b.data_at > file.size() || (file.size() - b.data_at) / b.stride < b.height) {
        throw corrupt(path, "the BMP pixels are cut short");
    }
    return b;
}

const std::vector<FileFormat>& file_formats() {
    // One row per format; the order is the order of help texts and messages.
    static const std::vector<FileFormat> formats = {
        {"PNG", "png", {"png"}, "", true, true, is_png, check_png},
        {"JPEG", "jpeg", {"jpg", "jpeg", "jpe"}, "", true, true, is_jpeg, check_jpeg},
#ifndef _WIN32
        {"WebP", "webp", {"webp"}, "", true, true, is_webp, check_webp},
#endif
        {"TIFF", "tiff", {"tif", "tiff"}, "", true, true, is_tiff, check_tiff},
        {"GIF", "gif", {"gif"}, "first frame", true, false, is_gif, check_gif},
#ifdef _WIN32
        {"BMP", "bmp", {"bmp"}, "", true, true, is_bmp_file, check_bmp},
#else
        {"BMP", "bmp", {"bmp"}, "", true, false, is_bmp_file, check_bmp},
        {"PNM", "pnm", {"ppm", "pgm", "pbm", "pnm"}, "", true, false, is_pnm, check_pnm},
#endif
    };
    (void)is_webp, (void)check_webp, (void)is_pnm, (void)check_pnm;
    return formats;
}

const FileFormat* format_of(ByteSource& file) {
    uint8_t head[16];
    const size_t n = file.read(0, head, sizeof head);
    for (const FileFormat& format : file_formats()) {
        if (format.reads && format.matches(head, n)) return &format;
    }
    return nullptr;
}

namespace {

// "a, b and c" of the rows `pick` chooses, each as `show` gives it.
template <typename Pick, typename Show>
std::string list(Pick pick, Show show, const char* last) {
    std::vector<std::string> items;
    for (const FileFormat& format : file_formats()) {
        if (pick(format)) items.push_back(show(format));
    }
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
    }
    return text;
}

}  // namespace

std::string read_format_list() {
    return list([](const FileFormat& f) { return f.reads; },
                [](const FileFormat& f) {
                    return std::string(f.name) + (*f.note ? std::string(" (") + f.note + ")" : "");
                },
                " and ");
}

std::string with_format_lists(std::string text) {
    const std::string written = list([](const FileFormat& f) { return f.writes; },
                                     [](const FileFormat& f) { return std::string(f.id); }, " or ");
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{read}", read_format_list()},
                                     {"{written}", written}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

void check_pixels(const std::string& path, int64_t width, int64_t height, int64_t max_pixels) {
    if (width > max_pixels || height > max_pixels || width * height > max_pixels) {
        throw RunError(path + ": the image is too large to hold: " + std::to_string(width) +
                       " x " + std::to_string(height) + " pixels, more than the " +
                       std::to_string(max_pixels) + " allowed");
    }
}

}  // namespace veltrane
