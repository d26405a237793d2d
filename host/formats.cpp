/*
 * Identifies an image file by its first bytes and checks that its structure is whole and its size
 * within the given limits, returning what its header declares. format_of picks the first readable
 * row of the file_formats table whose signature test matches, and check_file runs that row's
 * checker. The checkers read through ByteSource, mostly via the buffered Cursor, and throw
 * RunError through corrupt and unsupported on anything refused. Each checker calls check_pixels
 * once the sides are known, and bmp_layout serves check_bmp as well as outside callers. The same
 * table also yields the format lists used in messages and help text.
 */
#include "formats.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <set>

#include "errors.h"
#include "exif.h"

namespace veltrane {

namespace {

// Every refusal of a damaged file goes through here, so all such messages share one form: the
// path, then the reason in brackets.
RunError corrupt(const std::string& path, const std::string& why) {
    return RunError(path + ": the image is corrupt or truncated (" + why + ")");
}

// For files that are well formed but of a kind or variant not read; `what` names it with its
// article, e.g. "a BigTIFF file".
RunError unsupported(const std::string& path, const std::string& what) {
    return RunError(path + ": " + what + ", which this program does not read");
}

std::string pixels_text(int64_t width, int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Big-endian unsigned value of up to 4 bytes, e.g. bytes 01 02 give 0x0102; with more than 4 the
// high bytes shift out.
uint32_t be(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}
// Little-endian counterpart of be: bytes 01 02 give 0x0201.
uint32_t le(const uint8_t* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// A header shorter than at + length never matches, so a tiny file is simply no match rather than a
// read past `head`.
bool starts(const uint8_t* head, size_t size, const char* magic, size_t length, size_t at = 0) {
    return size >= at + length && std::memcmp(head + at, magic, length) == 0;
}

// A file read forward through a buffer, for the checks that walk a whole file.
class Cursor {
public:
    // at_ is the file offset of buffer_[0]; the buffer starts empty, so the first byte or get
    // fills it from `at`.
    explicit Cursor(ByteSource& file, int64_t at = 0) : file_(file), at_(at) {}
    int64_t position() const { return at_ + static_cast<int64_t>(next_); }
    int64_t left() const { return file_.size() - position(); }
    // The next byte, or -1 at the end of the file.
    int byte() {
        if (next_ == size_ && !fill()) return -1;
        return buffer_[next_++];
    }
    void skip(int64_t count) {
        // A skip within the buffered bytes only advances next_. Any other skip, backwards or past
        // the buffer, moves at_ to the target and empties the buffer; fill then adds the now-zero
        // size_ and reads from there. E.g. at_ 0, 100 bytes buffered, next_ 90, skip(50): at_
        // becomes 140.
        if (count >= 0 && count <= int64_t(size_ - next_)) {
            next_ += size_t(count);
            return;
        }
        const int64_t to = position() + count;
        at_ = to, next_ = size_ = 0;
    }
    // `count` bytes into `to`; false at the end of the file.
    bool get(uint8_t* to, size_t count) {
        // Copies piece by piece, so a count larger than the buffer works; on a short file the
        // bytes up to the end are already copied when false comes back.
        return each(static_cast<int64_t>(count), [&](const uint8_t* piece, size_t n) {
            std::memcpy(to, piece, n);
            to += n;
        });
    }
    bool get(std::string& to, size_t count) {
        // The string is sized first; on a short read the bytes past the end of the file are left
        // as they were.
        to.resize(count);
        return get(reinterpret_cast<uint8_t*>(to.data()), count);
    }
    // The next `count` bytes handed to `use` in pieces; false at the end of the file.
    template <typename Use>
    bool each(int64_t count, Use use) {
        // `use` sees the buffer itself, each piece at most the rest of the buffer, so nothing is
        // copied; a piece stays valid only during its call.
        while (count > 0) {
            if (next_ == size_ && !fill()) return false;
            const size_t n = static_cast<size_t>(std::min<int64_t>(count, int64_t(size_ - next_)));
            use(buffer_ + next_, n);
            next_ += n;
            count -= static_cast<int64_t>(n);
        }
        return true;
    }
    // Moves to just after the next 0xFF byte; false at the end of the file.
    bool after_ff() {
        // memchr searches only the buffered bytes; when none is 0xFF the whole buffer counts as
        // consumed and the next one is filled, so the search crosses buffer boundaries.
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
    // Moves at_ past the bytes just consumed and reads the next block there; a read of 0 bytes, at
    // or past the end, leaves the buffer empty and returns false.
    bool fill() {
        at_ += static_cast<int64_t>(size_);
        next_ = 0;
        size_ = file_.read(at_, buffer_, sizeof buffer_);
        return size_ > 0;
    }
    ByteSource& file_;
    int64_t at_;
    size_t next_ = 0, size_ = 0;
    // 64 KiB are read at a time, and each checker that makes a Cursor holds it as a local.
    uint8_t buffer_[65536];
};

// ---- PNG --------------------------------------------------------------------------------------

// Bytes of filtered image data a PNG of this header holds once inflated: each row of each pass
// with its filter byte.
uint64_t png_data_size(uint64_t width, uint64_t height, unsigned bits_per_pixel, bool interlaced) {
    // Each row is one filter byte plus its pixels' bits rounded up to bytes; a pass with no
    // columns or no rows adds nothing. E.g. 10 pixels of 8-bit RGB (24 bits) give 1 + 30 = 31
    // bytes a row, and 62 for two rows.
    auto rows = [&](uint64_t w, uint64_t h) {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * bits_per_pixel + 7) / 8);
    };
    if (!interlaced) return rows(width, height);
    // Adam7: each pass's first column and row, and its steps.
    static const unsigned x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    static const unsigned y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        // A pass takes ceil((width - x0) / dx) columns, zero when the image is no wider than x0,
        // and likewise for rows. E.g. width 10, pass 1 (x0 4, dx 8): (10 - 4 + 7) / 8 = 1 column.
        total += rows(width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0,
                      height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0);
    }
    return total;
}

// Inflates image data as it comes, into a small buffer that is thrown away, to learn that it is
// sound and long enough; no more than one byte past what the image needs is ever inflated.
class InflateCheck {
public:
    // wanted is the byte count png_data_size gives; if inflateInit fails, ok_ stays false and
    // every feed returns false.
    explicit InflateCheck(uint64_t wanted) : wanted_(wanted) { ok_ = inflateInit(&z_) == Z_OK; }
    ~InflateCheck() { inflateEnd(&z_); }
    InflateCheck(const InflateCheck&) = delete;
    InflateCheck& operator=(const InflateCheck&) = delete;

    // Feeds `length` bytes; false once the stream is damaged.
    bool feed(const uint8_t* data, size_t length) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(length);
        // Stops when the input is used up, the stream ends, or the output passes wanted. room lets
        // total_out reach wanted + 1 at most, which is one byte, enough to see excess data. E.g.
        // wanted 62 with 60 already out: avail_out is 3.
        while (ok_ && !ended_ && z_.avail_in > 0 && z_.total_out <= wanted_) {
            const uint64_t room = wanted_ + 1 - z_.total_out;
            z_.next_out = buffer_.data();
            z_.avail_out = static_cast<uInt>(std::min<uint64_t>(buffer_.size(), room));
            const int result = inflate(&z_, Z_NO_FLUSH);
            // The end of the stream stops the loop. Other errors mark damage, and so does
            // Z_BUF_ERROR while both input and output room remain, since inflate then made no
            // progress; with the output full it only means the buffer filled.
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (result != Z_OK && result != Z_BUF_ERROR)
                ok_ = false;
            else if (result == Z_BUF_ERROR && z_.avail_in > 0 && z_.avail_out > 0)
                ok_ = false;
        }
        return ok_;
    }
    // Excess data passes here: total_out may be wanted + 1.
    bool whole() const { return z_.total_out >= wanted_; }

private:
    z_stream z_ = {};
    uint64_t wanted_;
    bool ok_ = false;
    bool ended_ = false;
    // Scratch output of 64 KiB, overwritten by each inflate call and never read.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(size_t{1} << 16);
};

// The profile of an iCCP chunk: a name, a compression method and the zlib data; empty when the
// chunk is damaged (a decoder would only warn about it).
std::string png_profile(const std::string& chunk) {
    const size_t end = chunk.find('\0');
    // The name must end at a zero byte within the first 79 bytes, and the byte after it, the
    // compression method, must be 0; otherwise the chunk counts as damaged.
    if (end == std::string::npos || end >= 80 || end + 2 > chunk.size() || chunk[end + 1] != 0) {
        return {};
    }
    std::string profile;
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data() + end + 2));
    z.avail_in = static_cast<uInt>(chunk.size() - end - 2);
    char piece[1 << 14];
    int result = Z_OK;
    // Inflates in 16 KiB pieces until the stream ends or errs, or the profile reaches 16 MiB; a
    // profile still running at that size has no Z_STREAM_END and comes back empty.
    while (result == Z_OK && profile.size() < (size_t{16} << 20)) {
        z.next_out = reinterpret_cast<Bytef*>(piece);
        z.avail_out = sizeof piece;
        result = inflate(&z, Z_NO_FLUSH);
        profile.append(piece, sizeof piece - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END ? profile : std::string();
}

// PNG: every chunk is walked, in the order the format asks. A chunk's declared length is what
// libpng allocates for metadata before it reads a byte of it, so a chunk that runs past the file,
// or metadata beyond what any image carries, is refused here.
Declared check_png(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Declared declared;
    // for_system_codec turns on the full checks, every chunk's CRC and the inflation of the image
    // data; otherwise only the chunks whose bodies are used are read.
    const bool verify = limits.for_system_codec;
    std::unique_ptr<InflateCheck> data;
    unsigned colour_type = 0;
    bool seen_plte = false, in_idat = false, after_idat = false;
    // Starts after the 8-byte signature that is_png has already matched.
    Cursor in(file, 8);
    for (bool first = true;; first = false) {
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
        // IHDR must come first and only first: first != (type == "IHDR") catches both a missing
        // header and a repeated one.
        if (first != (type == "IHDR")) {
            throw corrupt(path, first ? "no PNG header chunk" : "a second PNG header chunk");
        }
        if (first && length != 13)
            throw corrupt(path, "a PNG header chunk of " + std::to_string(length) + " bytes");
        if (length > 0x7FFFFFFFu) throw corrupt(path, "a PNG chunk length above 2^31");
        // IDAT is exempt because image data may be large; every other chunk is held to
        // limits.max_png_chunk_bytes before any of it is read.
        if (type != "IDAT" && length > limits.max_png_chunk_bytes) {
            throw corrupt(path, "a PNG " + type + " chunk of " + std::to_string(length) +
                                    " bytes, more than any image's metadata takes");
        }
        // 12 bytes of length, type and CRC surround the body; e.g. a chunk at 33 of length 100
        // needs a file of at least 145 bytes.
        if (at + 12 + int64_t{length} > file.size()) {
            throw corrupt(path, "the PNG " + type + " chunk runs past the end of the file");
        }
        // The chunk's bytes: read where something is taken from them, or verified.
        uint32_t crc = static_cast<uint32_t>(crc32(0, head + 4, 4));
        bool damaged = false;
        std::string body;
        if (type == "IHDR" || type == "eXIf" || type == "iCCP") {
            // These three bodies are kept, and their CRC computed, in every build.
            in.get(body, length);
            crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size())));
        } else if (verify) {
            in.each(length, [&](const uint8_t* piece, size_t n) {
                crc = static_cast<uint32_t>(crc32(crc, piece, static_cast<uInt>(n)));
                // Image data streams into the InflateCheck chunk by chunk, so IDATs split anywhere
                // form one stream; the damage flag is held until the CRC has been tested.
                if (type == "IDAT" && data && !data->feed(piece, n)) damaged = true;
            });
        } else {
            // Unverified bodies are passed over unread, so the CRC test below matters only for the
            // three chunks read in full.
            in.skip(length);
        }
        uint8_t stored[4];
        if (!in.get(stored, 4)) throw corrupt(path, "the file ends before its PNG data does");
        // As libpng: a damaged critical chunk refuses the file, a damaged ancillary one is left
        // out (the bodies read here are checked in both builds).
        const bool intact = crc == be(stored, 4);
        // An upper-case first letter marks a critical chunk.
        const bool critical = type[0] >= 'A' && type[0] <= 'Z';
        if (verify && critical && !intact) {
            throw corrupt(path, "the " + type + " chunk's CRC does not match its bytes");
        }

        if (type == "IHDR") {
            const auto* h = reinterpret_cast<const uint8_t*>(body.data());
            declared.width = be(h, 4);
            declared.height = be(h + 4, 4);
            if (declared.width == 0 || declared.height == 0) {
                throw corrupt(path,
                              "its header says " + pixels_text(declared.width, declared.height));
            }
            // The sides are checked against the limit before any further chunk is read.
            check_pixels(path, declared.width, declared.height, limits.max_pixels);
            const unsigned depth = h[8];
            colour_type = h[9];
            // Channels of each colour type, and the depths it allows as a bit mask.
            unsigned channels = 0, depths = 0;
            switch (colour_type) {
                case 0:
                    channels = 1, depths = 1 | 2 | 4 | 8 | 16;
                    break;
                case 2:
                    channels = 3, depths = 8 | 16;
                    break;
                case 3:
                    channels = 1, depths = 1 | 2 | 4 | 8;
                    break;
                case 4:
                    channels = 2, depths = 8 | 16;
                    break;
                case 6:
                    channels = 4, depths = 8 | 16;
                    break;
                default:
                    break;
            }
            // The depth must be one of the type's bits (the mask holds 1, 2, 4, 8 and 16 as
            // themselves), compression and filter 0, interlace 0 or 1. E.g. type 2 at depth 4: 24
            // & 4 is 0, refused. Depth above 16 is tested on its own, since 24 & 17 is non-zero.
            if (channels == 0 || depth > 16 || (depths & depth) == 0 || h[10] != 0 || h[11] != 0 ||
                h[12] > 1) {
                throw corrupt(path, "its PNG header's depth, colour type or methods are not valid");
            }
            // A palette image may index 2^depth entries; e.g. depth 4 allows 16.
            if (colour_type == 3) declared.palette_entries = 1u << depth;
            if (verify) {
                // Bits per pixel are depth × channels, e.g. 16-bit RGBA gives 64.
                data = std::make_unique<InflateCheck>(
                    png_data_size(declared.width, declared.height, depth * channels, h[12] == 1));
            }
        } else if (type == "PLTE") {
            if (in_idat || after_idat) throw corrupt(path, "a PNG palette after the image data");
            seen_plte = true;
            // A palette with fewer entries than the depth can index is not refused; its chunk's
            // offset goes to short_palette instead. E.g. depth 8 and a 600-byte PLTE: 200 < 256.
            if (length / 3 < declared.palette_entries) declared.short_palette = at;
        } else if (type == "IDAT") {
            // in_idat stays true across consecutive IDATs; any ancillary chunk after them sets
            // after_idat, so a later IDAT is refused.
            if (after_idat) throw corrupt(path, "its PNG image data is split by other chunks");
            if (colour_type == 3 && !seen_plte)
                throw corrupt(path, "a PNG of palette indices without a palette");
            in_idat = true;
            // Raised only now, after the CRC test, so a bad CRC is reported as such first.
            if (damaged) throw corrupt(path, "its compressed image data is damaged");
        } else if (type == "IEND") {
            if (!in_idat && !after_idat) throw corrupt(path, "a PNG without image data");
            // With verification the data must inflate to at least the size the header implies;
            // without it this test is skipped.
            if (data && !data->whole()) throw corrupt(path, "its image data ends early");
            // IEND ends the walk; nothing after it is read.
            return declared;
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            throw corrupt(path, "an unknown critical chunk " + type);
        } else {
            // Any ancillary chunk closes a run of IDATs.
            after_idat = after_idat || in_idat;
            in_idat = false;
            // A damaged eXIf or iCCP is dropped, not refused, and leaves orientation, exif or icc
            // as they were.
            if (intact && type == "eXIf") {
                declared.orientation =
                    exif_orientation(reinterpret_cast<const uint8_t*>(body.data()), body.size());
                declared.exif = std::move(body);
            } else if (intact && type == "iCCP") {
                declared.icc = png_profile(body);
            }
        }
    }
}

// ---- JPEG -------------------------------------------------------------------------------------

// JPEG: the markers are walked to the end of the file, counting the scans (each one a pass over
// the whole image) and, for a progressive or multi-scan file, the coefficients the decoder holds.
Declared check_jpeg(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Declared declared;
    // Starts past the two-byte FF D8 that is_jpeg matched.
    Cursor in(file, 2);
    bool frame = false, progressive = false, ended = false, exif = false;
    int scans = 0;
    // Summed over all components from the frame header; held to the limit only for progressive or
    // multi-scan files.
    int64_t coefficient_bytes = 0;
    std::vector<std::string> icc;  // the profile's pieces, by their number
    // `marker` holds a code already read by the scan-data loop below, or -1 when the next marker
    // must still be read from the stream.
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
        // EOI ends the walk, and this is the only place `ended` becomes true.
        if (code == 0xD9) {
            ended = true;
            break;
        }
        if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue;  // no length
        if (code == 0xD8 || code == 0x00) throw corrupt(path, "a JPEG marker out of place");
        const int high = in.byte(), low = in.byte();
        // Only low is tested: once high meets the end, low does too. The break leaves `ended`
        // false, so the file is refused below as cut short.
        if (low < 0) break;
        const int length = high << 8 | low;
        if (length < 2) throw corrupt(path, "a JPEG marker of length " + std::to_string(length));
        // length counts its own two bytes, so the body is length - 2 bytes and must fit in what is
        // left of the file.
        if (length - 2 > in.left())
            throw corrupt(path, "a JPEG segment runs past the end of the file");
        // Frame headers are C0 to CF less C4, C8 and CC, which are handled as other segments.
        const bool sof =
            code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (sof) {
            const bool arithmetic = code == 0xC9 || code == 0xCA;
            // Only C0 to C2 pass in every build; arithmetic-coded frames (C9, CA) pass only when
            // not checking for the system codec, and all other frame types are refused.
            if (code > 0xC2 && !(arithmetic && !limits.for_system_codec)) {
                throw unsupported(path, arithmetic ? "an arithmetic-coded JPEG"
                                                   : "a lossless or hierarchical JPEG");
            }
            std::string body;
            in.get(body, size_t(length - 2));
            const auto* h = reinterpret_cast<const uint8_t*>(body.data());
            if (frame) throw corrupt(path, "two JPEG frame headers");
            frame = true;
            progressive = code == 0xC2 || code == 0xCA;
            // Precision, height, width and component count take 6 bytes before the component list.
            if (body.size() < 6) throw corrupt(path, "a JPEG frame header too short");
            if (h[0] != 8)
                throw unsupported(path, "a JPEG of " + std::to_string(h[0]) + "-bit samples");
            declared.height = be(h + 1, 2);
            declared.width = be(h + 3, 2);
            if (declared.height == 0)
                throw unsupported(path, "a JPEG whose height follows its data");
            if (declared.width == 0) {
                throw corrupt(path,
                              "its header says " + pixels_text(declared.width, declared.height));
            }
            check_pixels(path, declared.width, declared.height, limits.max_pixels);
            const int components = h[5];
            // Each component takes 3 bytes after the sixth: identifier, sampling factors and
            // table.
            if ((components != 1 && components != 3 && components != 4) ||
                body.size() < 6 + 3 * size_t(components)) {
                throw corrupt(path, "its JPEG frame header's components are not valid");
            }
            int h_max = 1, v_max = 1;
            for (int c = 0; c < components; ++c) {
                // The sampling factors are the high and low nibbles of each component's second
                // byte, each 1 to 4.
                const int hs = h[6 + 3 * c + 1] >> 4, vs = h[6 + 3 * c + 1] & 15;
                if (hs < 1 || hs > 4 || vs < 1 || vs > 4) {
                    throw corrupt(path, "its JPEG sampling factors are not valid");
                }
                h_max = std::max(h_max, hs);
                v_max = std::max(v_max, vs);
            }
            for (int c = 0; c < components; ++c) {  // 64 coefficients of 2 bytes a block
                const int hs = h[6 + 3 * c + 1] >> 4, vs = h[6 + 3 * c + 1] & 15;
                // A component's size is the image's, scaled by its factor over the largest and
                // rounded up, counted in 8x8 blocks of 128 bytes. E.g. 100 x 50 with luma 2x2 and
                // two chroma 1x1: 13 x 7 blocks (11648 bytes) plus 7 x 4 for each chroma (3584),
                // 18816 in all.
                const int64_t w = (declared.width * hs + h_max - 1) / h_max;
                const int64_t t = (declared.height * vs + v_max - 1) / v_max;
                coefficient_bytes += ((w + 7) / 8) * ((t + 7) / 8) * 128;
            }
            continue;
        }
        // Only the first APP1 that starts with Exif\0\0 is kept; the TIFF block after those 6
        // bytes is what exif_orientation reads.
        if (code == 0xE1 && !exif && length - 2 >= 6) {
            std::string body;
            in.get(body, size_t(length - 2));
            if (body.compare(0, 6, std::string("Exif\0\0", 6)) == 0) {
                exif = true;
                declared.exif = body.substr(6);
                declared.orientation = exif_orientation(
                    reinterpret_cast<const uint8_t*>(declared.exif.data()), declared.exif.size());
            }
            continue;
        }
        // An ICC piece holds a 12-byte signature, its number and the count, then data, so a body
        // of 14 bytes or fewer carries nothing.
        if (code == 0xE2 && length - 2 > 14) {
            std::string body;
            in.get(body, size_t(length - 2));
            if (body.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) {
                // Piece n of count, numbered from 1.
                const unsigned n = uint8_t(body[12]), count = uint8_t(body[13]);
                // The first piece fixes the count, and a later piece with another count or a
                // number outside 1 to count is ignored. E.g. count 3: pieces 1, 2 and 3 fill slots
                // 0, 1 and 2.
                if (icc.empty()) icc.resize(count);
                if (n >= 1 && n <= icc.size() && count == icc.size()) icc[n - 1] = body.substr(14);
            }
            continue;
        }
        // Every other segment, and the scan header itself, is skipped; only SOS goes on to its
        // entropy-coded data.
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
            // after_ff leaves the cursor just past a 0xFF, and fill bytes may follow. Then 00 (a
            // stuffed data byte) or a restart code keeps the scan going, and any other code is the
            // next marker, handed to the top of the loop.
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
    // A missing EOI, or no scan at all, means the data was cut short.
    if (!ended || scans == 0) throw corrupt(path, "the file ends inside its JPEG data");
    // Only progressive or multi-scan files are held to this limit; both sizes in the message are
    // in MiB, rounded down by the shift.
    if ((progressive || scans > 1) && coefficient_bytes > limits.max_jpeg_coefficient_bytes) {
        throw RunError(path + ": a " + (progressive ? "progressive" : "multi-scan") + " JPEG of " +
                       std::to_string(declared.width) + " x " + std::to_string(declared.height) +
                       " pixels, whose decoder would hold " +
                       std::to_string(coefficient_bytes >> 20) + " MiB at once, more than the " +
                       std::to_string(limits.max_jpeg_coefficient_bytes >> 20) +
                       " MiB allowed; save it as a baseline JPEG");
    }
    // The profile is kept only when every announced piece arrived, and the pieces are joined in
    // their numbered order.
    if (!icc.empty() &&
        std::none_of(icc.begin(), icc.end(), [](const std::string& p) { return p.empty(); })) {
        for (const std::string& piece : icc) declared.icc += piece;
    }
    return declared;
}

// ---- WebP, BMP, PNM ---------------------------------------------------------------------------

// WebP: the size from the first chunk (lossy, lossless or extended); WebP's sides stop at 16383.
Declared check_webp(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    // 30 bytes reach the last size field read below, the lossy sides at 26 to 29; a shorter file
    // is refused.
    uint8_t h[30] = {};
    if (file.read(0, h, sizeof h) < sizeof h) throw corrupt(path, "the WebP header is cut short");
    Declared declared;
    // The first chunk's four-letter type sits at offset 12, after RIFF, its size and WEBP.
    if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
        if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A)
            throw corrupt(path, "no VP8 start code");
        // Lossy: two 16-bit little-endian sides, the top two bits of each masked off.
        declared.width = le(h + 26, 2) & 0x3FFF;
        declared.height = le(h + 28, 2) & 0x3FFF;
    } else if (std::memcmp(h + 12, "VP8L", 4) == 0) {
        if (h[20] != 0x2F) throw corrupt(path, "no VP8L signature");
        // Lossless: 14-bit sides minus one, packed from bits 0 and 14; e.g. bits 99 | 49 << 14
        // give 100 x 50.
        const uint32_t bits = le(h + 21, 4);
        declared.width = (bits & 0x3FFF) + 1;
        declared.height = (bits >> 14 & 0x3FFF) + 1;
    } else if (std::memcmp(h + 12, "VP8X", 4) == 0) {
        // Extended: 24-bit sides minus one, at 24 and 27.
        declared.width = int64_t{le(h + 24, 3)} + 1;
        declared.height = int64_t{le(h + 27, 3)} + 1;
    } else {
        throw corrupt(path, "an unknown first WebP chunk");
    }
    // The RIFF size counts everything after the first 8 bytes; a file shorter than it says is
    // refused, a longer one is not.
    if (int64_t{le(h + 4, 4)} + 8 > file.size()) {
        throw corrupt(path, "the file is shorter than its WebP header says");
    }
    // Extended sides can reach 2^24 and a lossy side can be 0, so both are tested against WebP's
    // range here.
    if (declared.width == 0 || declared.height == 0 || declared.width > 16383 ||
        declared.height > 16383) {
        throw corrupt(path, "its WebP header says " + std::to_string(declared.width) + " x " +
                                std::to_string(declared.height) +
                                " pixels; WebP sides are 1 to 16383");
    }
    check_pixels(path, declared.width, declared.height, limits.max_pixels);
    return declared;
}

// ---- GIF --------------------------------------------------------------------------------------

// The pixels the LZW data of a GIF frame gives (counted up to `wanted`), its blocks read to their
// end. Only the lengths of the table's strings are kept, not the strings.
int64_t gif_frame_pixels(Cursor& in, const std::string& path, int64_t wanted) {
    // The LZW minimum code size, 2 to 8, opens the frame's data.
    const int minimum = in.byte();
    if (minimum < 0) throw corrupt(path, "the file ends inside its GIF data");
    if (minimum < 2 || minimum > 8) throw corrupt(path, "its first frame's code size is not valid");
    // Codes below clear stand for one pixel each, clear and end follow, and new strings start at
    // clear + 2. E.g. minimum 2: clear 4, end 5, first new code 6, codes 3 bits wide.
    const int clear = 1 << minimum, end = clear + 1;
    std::vector<uint32_t> length(4096);
    for (int i = 0; i < clear; ++i) length[i] = 1;
    int width = minimum + 1, next = clear + 2, previous = -1;
    uint32_t bits = 0;
    int count = 0;
    int64_t pixels = 0;
    bool ended = false;
    // Sub-blocks of 1 to 255 bytes end with a zero-length block; all are read, even after the end
    // code, so the cursor ends past the frame.
    for (int block; (block = in.byte()) != 0;) {
        if (block < 0) throw corrupt(path, "the file ends inside its GIF data");
        for (int i = 0; i < block; ++i) {
            const int b = in.byte();
            if (b < 0) throw corrupt(path, "the file ends inside its GIF data");
            if (ended) continue;
            // Codes are packed least significant bit first: each new byte goes above the bits
            // still held.
            bits |= uint32_t(b) << count;
            count += 8;
            while (count >= width && !ended) {
                const int code = int(bits & ((1u << width) - 1));
                bits >>= width;
                count -= width;
                // Clear resets the width and the next code; the lengths need no reset, as codes
                // are rewritten when reused.
                if (code == clear) {
                    width = minimum + 1, next = clear + 2, previous = -1;
                    continue;
                }
                if (code == end) {
                    ended = true;
                    break;
                }
                uint32_t produced;
                // After a clear only a single-pixel code may follow, otherwise any code already in
                // the table. code == next is the string not yet added: the previous one plus one
                // pixel.
                if (previous < 0 ? code < clear : code < next) {
                    produced = length[code];
                } else if (code == next && previous >= 0) {
                    produced = length[previous] + 1;
                } else {
                    throw corrupt(path, "its first frame's data is damaged");
                }
                // Each code after the first adds previous plus one pixel. When next reaches 1 <<
                // width the width grows, up to 12 bits, and once the table holds 4096 entries
                // nothing more is added.
                if (previous >= 0 && next < 4096) {
                    length[next++] = length[previous] + 1;
                    if (next == 1 << width && width < 12) ++width;
                }
                previous = code;
                pixels += produced;
                // Counting stops at `wanted`, so a frame carrying extra data does not run on.
                if (pixels >= wanted) ended = true;
            }
        }
    }
    return pixels;
}

// GIF: the screen and the first frame, which must have a palette and be complete (its data
// blocks up to their end).
Declared check_gif(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Cursor in(file);
    uint8_t h[13];
    if (!in.get(h, sizeof h)) throw corrupt(path, "the GIF header is cut short");
    Declared declared;
    // The screen size from the header, widened below when the first frame extends past it.
    declared.width = le(h + 6, 2);
    declared.height = le(h + 8, 2);
    const bool global_palette = h[10] & 0x80;
    // A colour table holds 2^(n+1) entries of 3 bytes for its 3-bit size n; e.g. n = 7 gives 3 <<
    // 8 = 768 bytes.
    if (global_palette) in.skip(3 << ((h[10] & 7) + 1));
    // Skips data sub-blocks up to the zero-length one that ends them.
    auto skip_blocks = [&] {
        for (int n; (n = in.byte()) != 0;) {
            if (n < 0) throw corrupt(path, "the file ends inside its GIF data");
            in.skip(n);
        }
    };
    for (;;) {
        const int block = in.byte();
        if (block == 0x21) {
            // The label is not checked, and each extension's body is skipped whatever it holds.
            in.byte();  // the extension's label
            skip_blocks();
        } else if (block == 0x2C) {
            uint8_t d[9];
            if (!in.get(d, sizeof d)) throw corrupt(path, "the file ends inside its GIF data");
            // Descriptor: left, top, width and height, 2 little-endian bytes each, then a flags
            // byte.
            const int64_t width = le(d + 4, 2), height = le(d + 6, 2);
            if (width == 0 || height == 0) throw corrupt(path, "its first frame has no pixels");
            // The declared size covers the frame at its offset; e.g. a 10 x 10 screen with a 20 x
            // 5 frame at left 3 gives width 23.
            declared.width = std::max<int64_t>(declared.width, le(d, 2) + width);
            declared.height = std::max<int64_t>(declared.height, le(d + 2, 2) + height);
            check_pixels(path, declared.width, declared.height, limits.max_pixels);
            if (d[8] & 0x80) {
                in.skip(3 << ((d[8] & 7) + 1));
            } else if (!global_palette) {
                throw corrupt(path, "neither the file nor its first frame has a palette");
            }
            // The frame must decode to all width × height pixels; data that runs out or ends early
            // is refused.
            if (gif_frame_pixels(in, path, width * height) < width * height) {
                throw corrupt(path, "its first frame's data ends early");
            }
            // Only the first frame is checked, and later frames are never read.
            return declared;
        } else if (block == 0x3B || block < 0) {
            throw corrupt(path, "a GIF without an image");
        } else {
            throw corrupt(path, "an unknown GIF block");
        }
    }
}

// ---- TIFF -------------------------------------------------------------------------------------

// The directories of a TIFF or BigTIFF file, read entry by entry.
class Tiff {
public:
    struct Entry {
        uint32_t tag = 0, type = 0;
        uint64_t count = 0;
        int64_t value_at = 0;  // where the values are: in the entry or elsewhere in the file
    };

    Tiff(ByteSource& file, const std::string& path) : file_(file), path_(path) {
        uint8_t h[16] = {};
        const size_t n = file.read(0, h, sizeof h);
        // little_ is set before big_ because number() reads the version in the file's byte order;
        // 43 marks BigTIFF.
        little_ = h[0] == 'I';
        big_ = number(h + 2, 2) == 43;
        if (n < (big_ ? 16u : 8u)) throw corrupt(path, "the TIFF header is cut short");
        // The first directory's offset takes 8 bytes at 8 in BigTIFF and 4 bytes at 4 otherwise.
        first_ = big_ ? number(h + 8, 8) : number(h + 4, 4);
    }
    bool big() const { return big_; }
    uint64_t first() const { return first_; }

    // The directory at `offset`, every entry's values within the file; its subdirectories (EXIF,
    // GPS, interoperability, SubIFDs) are walked too. A directory reached twice is a loop.
    std::vector<Entry> directory(uint64_t offset, uint64_t* next, int depth = 0) {
        // BigTIFF widens the entry count to 8 bytes, entries to 20 and value fields to 8, against
        // 2, 12 and 4 in classic TIFF.
        const int count_size = big_ ? 8 : 2, entry_size = big_ ? 20 : 12, value_size = big_ ? 8 : 4;
        uint8_t count_bytes[8];
        // An offset below 8 would overlap the header.
        if (offset < 8 || offset > uint64_t(file_.size()) ||
            file_.read(int64_t(offset), count_bytes, count_size) < size_t(count_size)) {
            throw corrupt(path_, "a TIFF directory lies outside the file");
        }
        // seen_ persists across calls, so a directory reached twice by any route, not only a
        // cycle, is refused.
        if (!seen_.insert(offset).second) throw corrupt(path_, "its directories form a loop");
        if (seen_.size() > 65536) throw corrupt(path_, "more than 65536 TIFF directories");
        const uint64_t count = number(count_bytes, count_size);
        // An empty subdirectory is accepted; only a top-level directory must have entries.
        if (count == 0 && depth == 0) throw corrupt(path_, "an empty TIFF directory");
        if (count > 4096)
            throw corrupt(path_, "a TIFF directory of " + std::to_string(count) + " entries");
        // A single read takes every entry and the next-directory offset after them; the 4096-entry
        // cap bounds this buffer.
        std::vector<uint8_t> bytes(size_t(count) * entry_size + value_size);
        if (file_.read(int64_t(offset) + count_size, bytes.data(), bytes.size()) < bytes.size()) {
            throw corrupt(path_, "a TIFF directory runs past the end of the file");
        }
        std::vector<Entry> entries;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* e = bytes.data() + i * entry_size;
            // value_at starts at the entry's own value field, after tag, type and count: 8 bytes
            // in classic TIFF, 12 in BigTIFF.
            Entry entry{uint32_t(number(e, 2)), uint32_t(number(e + 2, 2)),
                        number(e + 4, big_ ? 8 : 4),
                        int64_t(offset) + count_size + int64_t(i) * entry_size + (big_ ? 12 : 8)};
            // The size of one value for each type number; types past the table, or sized 0 in it,
            // skip the size checks.
            static const unsigned kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4,
                                              8, 4, 8, 4, 0, 0, 8, 8, 8};
            const uint64_t unit = entry.type < 19 ? kSizes[entry.type] : 0;
            // Comparing count with size / unit avoids forming unit × count at all; e.g. a LONG
            // count of 2^62 fails here.
            if (unit != 0 && entry.count > uint64_t(file_.size()) / unit) {
                throw corrupt(path_, "TIFF tag " + std::to_string(entry.tag) +
                                         " points past the end of the file");
            }
            const uint64_t size = unit * entry.count;
            // Values that fit in the value field stay there; larger ones lie at the offset it
            // holds, which must leave room for all of them.
            if (size > uint64_t(value_size)) {
                entry.value_at = int64_t(number(e + (big_ ? 12 : 8), value_size));
                if (entry.value_at < 0 || uint64_t(entry.value_at) > uint64_t(file_.size()) ||
                    size > uint64_t(file_.size()) - uint64_t(entry.value_at)) {
                    throw corrupt(path_, "TIFF tag " + std::to_string(entry.tag) +
                                             " points past the end of the file");
                }
            }
            entries.push_back(entry);
        }
        // The next-directory offset goes only to a caller that asked; subdirectories pass null.
        if (next) *next = number(bytes.data() + count * entry_size, value_size);
        for (const Entry& entry : entries) {
            // Only these tags, and only with an offset type (LONG, IFD, LONG8 or IFD8), are
            // followed as subdirectories.
            const bool sub =
                entry.tag == 330 || entry.tag == 34665 || entry.tag == 34853 || entry.tag == 40965;
            if (!sub ||
                !(entry.type == 4 || entry.type == 13 || entry.type == 16 || entry.type == 18)) {
                continue;
            }
            // At most four levels below the top and the first 64 offsets of each entry bound the
            // walk; subdirectories are checked and their entries discarded.
            if (depth >= 4) throw corrupt(path_, "TIFF directories nested too deep");
            const std::vector<uint64_t> subs =
                values(entry, 0, std::min<uint64_t>(entry.count, 64));
            for (const uint64_t at : subs) directory(at, nullptr, depth + 1);
        }
        return entries;
    }

    // Values `from` to `from + n` of an integer entry (BYTE, SHORT, LONG, IFD, LONG8, IFD8).
    std::vector<uint64_t> values(const Entry& entry, uint64_t from, uint64_t n) const {
        // One value's size by type: SHORT 2, LONG8 or IFD8 8, BYTE 1, every other type 4.
        const int size = entry.type == 3                        ? 2
                         : entry.type == 16 || entry.type == 18 ? 8
                         : entry.type == 1                      ? 1
                                                                : 4;
        std::vector<uint8_t> bytes(size_t(n) * size);
        // value_at points inside the entry for inline values, so the same read serves both cases.
        const int64_t at = entry.value_at + int64_t(from) * size;
        if (file_.read(at, bytes.data(), bytes.size()) < bytes.size()) {
            throw corrupt(path_, "TIFF tag " + std::to_string(entry.tag) + " is cut short");
        }
        std::vector<uint64_t> out(static_cast<size_t>(n));
        for (size_t i = 0; i < out.size(); ++i) out[i] = number(bytes.data() + i * size, size);
        return out;
    }

    // 8-byte numbers are read as two 4-byte halves, the low half first in little-endian files.
    uint64_t number(const uint8_t* p, int bytes) const {
        if (bytes == 8) {
            const uint64_t a = little_ ? le(p, 4) : be(p, 4),
                           b = little_ ? le(p + 4, 4) : be(p + 4, 4);
            return little_ ? b << 32 | a : a << 32 | b;
        }
        return little_ ? le(p, bytes) : be(p, bytes);
    }

private:
    ByteSource& file_;
    // Refers to the caller's path string, which must outlive the Tiff.
    const std::string& path_;
    bool little_ = true, big_ = false;
    uint64_t first_ = 0;
    // Offsets of every directory visited so far, for the loop test and the 65536 cap.
    std::set<uint64_t> seen_;
};

// TIFF (and BigTIFF): every directory and subdirectory within the file and none reached twice;
// the first image's size, and its strips or tiles within the file, uncompressed ones as long as
// their rows.
Declared check_tiff(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    Tiff tiff(file, path);
    if (tiff.big() && limits.for_system_codec) throw unsupported(path, "a BigTIFF file");
    uint64_t next = 0;
    // Every directory in the chain is walked and checked, but only the first one's entries are
    // kept.
    const std::vector<Tiff::Entry> first = tiff.directory(tiff.first(), &next);
    while (next != 0) tiff.directory(next, &next);

    // Only an entry of type SHORT, LONG or LONG8 with at least one value counts; a tag of another
    // type is treated as absent.
    auto find = [&](uint32_t tag) -> const Tiff::Entry* {
        for (const Tiff::Entry& e : first) {
            const bool integer = e.type == 3 || e.type == 4 || e.type == 16;
            if (e.tag == tag && integer && e.count >= 1) return &e;
        }
        return nullptr;
    };
    // The tag's first value, or `fallback` when find gives nothing.
    auto number = [&](uint32_t tag, uint64_t fallback) {
        const Tiff::Entry* e = find(tag);
        return e ? tiff.values(*e, 0, 1)[0] : fallback;
    };
    if (!find(256) || !find(257)) throw corrupt(path, "no TIFF image size");
    Declared declared;
    // Sides are capped at 2^40 before the cast, so a huge LONG8 cannot turn negative; check_pixels
    // then refuses it.
    declared.width = int64_t(std::min<uint64_t>(number(256, 0), uint64_t{1} << 40));
    declared.height = int64_t(std::min<uint64_t>(number(257, 0), uint64_t{1} << 40));
    if (declared.width == 0 || declared.height == 0) {
        throw corrupt(path, "its header says " + pixels_text(declared.width, declared.height));
    }
    check_pixels(path, declared.width, declared.height, limits.max_pixels);
    // Clamped into 1 to 8: 0 gives 1 and 9 gives 8.
    declared.orientation = int(std::clamp<uint64_t>(number(274, 1), 1, 8));
    for (const Tiff::Entry& e : first) {
        // A profile is taken as BYTE or UNDEFINED data of 5 bytes to just under 64 MiB, whose
        // place in the file directory() has already checked.
        if (e.tag == 34675 && (e.type == 7 || e.type == 1) && e.count > 4 &&
            e.count < (64u << 20)) {
            declared.icc.resize(size_t(e.count));
            file.read(e.value_at, declared.icc.data(), declared.icc.size());
        }
    }

    // Compression is 1 when the tag is absent; the system codec accepts only the values in
    // kCommon.
    const uint64_t compression = number(259, 1);
    static const uint64_t kCommon[] = {1, 5, 7, 8, 32773, 32946};
    if (limits.for_system_codec &&
        std::find(std::begin(kCommon), std::end(kCommon), compression) == std::end(kCommon)) {
        throw unsupported(path, "a TIFF of compression " + std::to_string(compression));
    }
    const uint64_t samples = number(277, 1), planar = number(284, 1);
    uint64_t bits = 0;
    if (const Tiff::Entry* e = find(258)) {
        // Bits are summed over at most `samples` values of tag 258; without the tag one bit per
        // sample is assumed. E.g. RGB at 8 bits gives 24.
        for (const uint64_t b : tiff.values(*e, 0, std::min(e->count, samples))) bits += b;
    } else {
        bits = samples;
    }
    // Up to 16 samples and 1024 bits per pixel in all.
    if (samples == 0 || samples > 16 || bits == 0 || bits > 16 * 64) {
        throw corrupt(path, "its TIFF samples or bits are not valid");
    }

    // The strips or tiles the first image needs.
    const Tiff::Entry *offsets = find(273), *counts = find(279);
    // Strips are used when both their offset and count tags exist; otherwise tiles must have both.
    const bool strips = offsets && counts;
    uint64_t pieces = 0, rows_per_piece = 0, row_bytes = 0;
    // With planar configuration 2 every sample has its own set of strips or tiles, each plane
    // carrying bits / samples bits per pixel.
    const uint64_t planes = planar == 2 ? samples : 1;
    const uint64_t plane_bits = planar == 2 ? bits / samples : bits;
    if (strips) {
        // Rows per strip default to the whole height; e.g. height 100 at 16 rows gives 7 strips,
        // 21 pieces for three separate planes.
        rows_per_piece = std::min<uint64_t>(number(278, 0xFFFFFFFF), uint64_t(declared.height));
        if (rows_per_piece == 0) throw corrupt(path, "zero rows per TIFF strip");
        pieces = (uint64_t(declared.height) + rows_per_piece - 1) / rows_per_piece * planes;
        row_bytes = (uint64_t(declared.width) * plane_bits + 7) / 8;
    } else if ((offsets = find(324)) && (counts = find(325))) {
        const uint64_t tw = number(322, 0), th = number(323, 0);
        if (tw == 0 || th == 0 || tw % 16 != 0 || th % 16 != 0) {
            throw corrupt(path, "its TIFF tile size is not valid");
        }
        // Tiles cover the image rounded up each way; e.g. 100 x 50 in 64 x 64 tiles gives 2 x 1 =
        // 2 tiles per plane.
        pieces = (uint64_t(declared.width) + tw - 1) / tw *
                 ((uint64_t(declared.height) + th - 1) / th) * planes;
        rows_per_piece = th;
        row_bytes = (tw * plane_bits + 7) / 8;
    } else {
        throw corrupt(path, "a TIFF without image data");
    }
    // Only the first `pieces` offsets and counts are read below.
    if (offsets->count < pieces || counts->count < pieces) {
        throw corrupt(path, "fewer TIFF strips or tiles than its image needs");
    }
    // Read a batch at a time: a file may declare millions of them.
    for (uint64_t from = 0; from < pieces; from += 4096) {
        // At most 4096 offsets and counts are held at once, read from the same positions of both
        // entries.
        const uint64_t n = std::min<uint64_t>(4096, pieces - from);
        const std::vector<uint64_t> at = tiff.values(*offsets, from, n),
                                    size = tiff.values(*counts, from, n);
        for (uint64_t j = 0; j < n; ++j) {
            // Each piece must be non-empty and lie wholly in the file; comparing size with file
            // size - at avoids forming at + size.
            if (size[j] == 0 || at[j] > uint64_t(file.size()) ||
                size[j] > uint64_t(file.size()) - at[j]) {
                throw corrupt(path, "its image data runs past the end of the file");
            }
            if (compression == 1 && strips) {
                // The strip's index within its plane, as the planes follow one another; the last
                // strip holds only the leftover rows. E.g. height 100 at 16 rows: strip 6 holds 4.
                const uint64_t strip = (from + j) % (pieces / planes);
                const uint64_t rows =
                    std::min(rows_per_piece, uint64_t(declared.height) - strip * rows_per_piece);
                // An uncompressed strip must hold all its rows; e.g. 4 rows of 10 RGB 8-bit pixels
                // need 120 bytes, and a longer strip passes.
                if (size[j] < rows * row_bytes)
                    throw corrupt(path, "a strip shorter than its rows");
            }
        }
    }
    return declared;
}

// All the checking is bmp_layout's; only the sides are passed on.
Declared check_bmp(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    const BmpLayout layout = bmp_layout(file, path, limits.max_pixels);
    Declared declared;
    declared.width = layout.width;
    declared.height = layout.height;
    return declared;
}

// PNM: the header's numbers (of ten or more digits the decoder's int would overflow), the maximum
// sample (1 to 65535) and, for binary samples, their length.
Declared check_pnm(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    // Starts after 'P', so the first byte read is the kind digit, 1 to 6 as is_pnm matched.
    Cursor in(file, 1);
    const int kind = in.byte();
    // P1 and P4 are bitmaps with width and height but no maximum.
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
            // At most 9 digits, so a number stays below 10^9; e.g. 1234567890 is refused at its
            // tenth digit.
            if (++digits > 9) throw corrupt(path, "a number in its PNM header is too long");
            value[seen] = value[seen] * 10 + (c - '0');
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
                   c == '#') {
            // White space ends a number and '#' does too, also starting a comment to the line's
            // end; a run of separators counts once.
            if (digits > 0) ++seen;
            digits = 0;
            comment = c == '#';
        } else {
            throw corrupt(path, "its PNM header holds something that is no number");
        }
    }
    // Bitmaps get maximum 1 so that the range test passes.
    if (numbers == 2) value[2] = 1;
    if (value[2] < 1 || value[2] > 65535) {
        throw corrupt(path,
                      "its PNM maximum " + std::to_string(value[2]) + " is outside 1 to 65535");
    }
    if (value[0] == 0 || value[1] == 0) {
        throw corrupt(path, "its PNM header says " + std::to_string(value[0]) + " x " +
                                std::to_string(value[1]) + " pixels");
    }
    check_pixels(path, value[0], value[1], limits.max_pixels);
    Declared declared;
    declared.width = value[0];
    declared.height = value[1];
    // P1 to P3 hold text samples; only binary ones get the length test below.
    declared.ascii_pnm = kind <= '3';
    if (kind >= '4') {
        // The samples start right after the one white-space character that ends the header.
        const int64_t row = kind == '4'   ? (value[0] + 7) / 8
                            : kind == '5' ? value[0] * (value[2] > 255 ? 2 : 1)
                                          : value[0] * 3 * (value[2] > 255 ? 2 : 1);
        // Binary rows: P4 one bit a pixel rounded up to bytes, P5 one sample, P6 three, each
        // sample two bytes when the maximum passes 255. E.g. P6 10 wide with maximum 65535: 60
        // bytes a row.
        if (file.size() - in.position() < row * value[1]) {
            throw corrupt(path, "its PNM samples are shorter than its header says");
        }
    }
    return declared;
}

// Each test matches a leading signature in the first bytes read, and a file that matches none has
// no format.
bool is_png(const uint8_t* h, size_t n) { return starts(h, n, "\x89PNG\r\n\x1a\n", 8); }
bool is_jpeg(const uint8_t* h, size_t n) { return starts(h, n, "\xFF\xD8\xFF", 3); }
bool is_webp(const uint8_t* h, size_t n) {
    return starts(h, n, "RIFF", 4) && starts(h, n, "WEBP", 4, 8);
}
bool is_tiff(const uint8_t* h, size_t n) {
    // Classic and BigTIFF signatures, in either byte order.
    return starts(h, n, "II*\0", 4) || starts(h, n, "MM\0*", 4) || starts(h, n, "II+\0", 4) ||
           starts(h, n, "MM\0+", 4);
}
bool is_gif(const uint8_t* h, size_t n) {
    return starts(h, n, "GIF87a", 6) || starts(h, n, "GIF89a", 6);
}
bool is_bmp_file(const uint8_t* h, size_t n) { return starts(h, n, "BM", 2); }
bool is_pnm(const uint8_t* h, size_t n) {
    // PNM is recognised only by 'P' and a digit from 1 to 6.
    return n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6';
}

}  // namespace

// Reads the file header and the DIB header in one go, then works out where the palette and pixels
// lie, refusing what the layout cannot describe; check_bmp uses it too.
BmpLayout bmp_layout(ByteSource& file, const std::string& path, int64_t max_pixels) {
    // 14 file-header bytes, the longest accepted DIB header and 16 bytes of masks, zero-filled so
    // a short file reads zeros past its end.
    uint8_t h[14 + 124 + 16] = {};
    const size_t n = file.read(0, h, sizeof h);
    // 26 bytes reach the end of the 12-byte core header's fields; longer headers are tested
    // against their own size below.
    if (n < 26) throw corrupt(path, "the BMP header is cut short");
    BmpLayout b;
    b.data_at = le(h + 10, 4);
    b.header = le(h + 14, 4);
    uint32_t colours = 0, planes = 1;
    // The 12-byte core header has 16-bit sides, its height signed.
    if (b.header == 12) {
        b.width = le(h + 18, 2);
        b.height = static_cast<int16_t>(le(h + 20, 2));
        planes = le(h + 22, 2);
        b.bits = le(h + 24, 2);
    } else if (b.header == 40 || b.header == 52 || b.header == 56 || b.header == 108 ||
               b.header == 124) {
        if (n < 14 + size_t{b.header}) throw corrupt(path, "the BMP header is cut short");
        b.width = static_cast<int32_t>(le(h + 18, 4));
        b.height = static_cast<int32_t>(le(h + 22, 4));
        planes = le(h + 26, 2);
        b.bits = le(h + 28, 2);
        b.compression = le(h + 30, 4);
        colours = le(h + 46, 4);
    } else if (b.header == 64) {
        throw unsupported(path, "an OS/2 2.x BMP");
    } else {
        throw corrupt(path, "an unknown BMP header size " + std::to_string(b.header));
    }
    if (b.width <= 0 || b.height == 0) {
        throw corrupt(path, "its header says " + pixels_text(b.width, b.height));
    }
    // A negative height marks rows stored top row first; e.g. -20 gives height 20, top-down.
    b.top_down = b.height < 0;
    if (b.top_down) b.height = -b.height;
    check_pixels(path, b.width, b.height, max_pixels);
    if (planes != 1)
        throw corrupt(path, "its BMP header says " + std::to_string(planes) + " planes");
    if (b.compression == 1 || b.compression == 2) {
        throw RunError(path +
                       ": a run-length (RLE) compressed BMP, which this program does not "
                       "read; save it uncompressed");
    }
    if (b.compression == 4 || b.compression == 5)
        throw unsupported(path, "a BMP holding a JPEG or PNG");
    if (b.compression == 3 || b.compression == 6) {  // bit fields
        if (b.bits != 16 && b.bits != 32) {
            throw corrupt(path, "BMP bit fields at " + std::to_string(b.bits) + " bits");
        }
        const size_t at = 54;  // after a 40-byte header, or inside a longer one
        // Four masks, the fourth for alpha, with compression 6 or a header of 56 bytes or more;
        // three otherwise.
        const int count = b.compression == 6 || b.header >= 56 ? 4 : 3;
        if (n < at + 4 * count) throw corrupt(path, "the BMP masks are cut short");
        for (int i = 0; i < count; ++i) b.masks[i] = le(h + at + 4 * i, 4);
    } else if (b.compression != 0) {
        throw corrupt(path, "an unknown BMP compression " + std::to_string(b.compression));
    } else if (b.bits == 16) {
        // Uncompressed 16- and 32-bit pixels take the default 5-5-5 and 8-8-8 masks.
        b.masks[0] = 0x7C00, b.masks[1] = 0x03E0, b.masks[2] = 0x001F;
    } else if (b.bits == 32) {
        b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF;
    }
    // Tested after the masks, so bit fields at another depth are reported as such first.
    if (b.bits != 1 && b.bits != 4 && b.bits != 8 && b.bits != 16 && b.bits != 24 && b.bits != 32) {
        throw corrupt(path, std::to_string(b.bits) + " bits a BMP pixel");
    }
    if (b.bits <= 8) {
        // The palette lies between the header (and its masks) and the pixels, whatever count the
        // header gives; indices past it give black.
        b.palette_entry = b.header == 12 ? 3 : 4;
        // A colour count of 0, or one above 2^bits, means 2^bits entries.
        b.palette_count = colours == 0 || colours > (1u << b.bits) ? (1u << b.bits) : colours;
        b.palette_at = 14 + b.header;
        // The count is then cut to what fits before the pixel data; e.g. 8 bits, header 40, data
        // at 1078: (1078 - 54) / 4 = 256 entries.
        const int64_t room = std::max<int64_t>(0, b.data_at - b.palette_at) / b.palette_entry;
        b.palette_count = uint32_t(std::min<int64_t>(b.palette_count, room));
    }
    // Rows are padded to 4 bytes; e.g. 10 pixels of 24 bits: (240 + 31) / 32 × 4 = 32 bytes.
    b.stride = ((static_cast<int64_t>(b.width) * b.bits + 31) / 32) * 4;
    // Pixels must start after the headers and every row must fit; dividing by stride avoids
    // forming stride × height.
    if (b.data_at < 14 + int64_t{b.header} || b.data_at > file.size() ||
        (file.size() - b.data_at) / b.stride < b.height) {
        throw corrupt(path, "its pixel data runs past the end of the file");
    }
    return b;
}

// The table that format_of and the format lists read; WebP and PNM appear only off Windows, and
// the BMP row differs between the two builds.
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

// Only the first 16 bytes are read; rows are tried in table order, and only rows marked as read
// can match.
const FileFormat* format_of(ByteSource& file) {
    uint8_t head[16];
    const size_t n = file.read(0, head, sizeof head);
    for (const FileFormat& format : file_formats()) {
        if (format.reads && format.matches(head, n)) return &format;
    }
    return nullptr;
}

// An empty file is refused before detection; otherwise the matching row's checker gives the
// declared facts, paired with the row.
CheckedFile check_file(ByteSource& file, const std::string& path, const ReadLimits& limits) {
    if (file.size() == 0) throw RunError(path + ": the file is empty, not an image");
    const FileFormat* format = format_of(file);
    if (format == nullptr) {
        throw RunError(path + ": not an image in a format this program reads (" +
                       read_format_list() + ")");
    }
    return {format, format->check(file, path, limits)};
}

namespace {

// "a, b and c" of the rows `pick` chooses, each as `show` gives it.
template <typename Pick, typename Show>
std::string list(Pick pick, Show show, const char* last) {
    // Joins with ", " and puts `last` before the final item, as in "PNG, JPEG and GIF"; one item
    // stands alone and none gives an empty string.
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
    // Each readable format's name, with its note in brackets when the note is non-empty.
    return list([](const FileFormat& f) { return f.reads; },
                [](const FileFormat& f) {
                    return std::string(f.name) + (*f.note ? std::string(" (") + f.note + ")" : "");
                },
                " and ");
}

// Replaces every {read} and {written} in `text`; formats that are written are listed by id, joined
// with "or".
std::string with_format_lists(std::string text) {
    const std::string written = list([](const FileFormat& f) { return f.writes; },
                                     [](const FileFormat& f) { return std::string(f.id); }, " or ");
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{read}", read_format_list()},
          {"{written}", written}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

void check_pixels(const std::string& path, int64_t width, int64_t height, int64_t max_pixels) {
    // Either side alone above the limit fails before the product is considered; e.g. against
    // 50000, 100000 x 1 fails on width and 300 x 200 on the product.
    if (width > max_pixels || height > max_pixels || width * height > max_pixels) {
        throw RunError(path + ": the image is too large to hold: " + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels, more than the " +
                       std::to_string(max_pixels) + " allowed");
    }
}

}  // namespace veltrane
