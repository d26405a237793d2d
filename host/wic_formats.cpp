/*
 * Decides whether a file held whole in memory is an image this program reads and is sound enough
 * to hand to a decoder, by walking its structure rather than decoding it. check_image_file matches
 * the leading bytes against kFormats and calls that format's checker. Each checker reads through
 * Bytes, testing has() before every access, and applies check_declared_size as soon as the
 * dimensions are known. It fills a CheckedImage with width, height and, where the file carries
 * them, orientation, EXIF and ICC profile. Each refusal is a RunError naming the path: corrupt()
 * for broken structure, unsupported() for valid variants this program does not read.
 */
#include "wic_formats.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "errors.h"
#include "exif.h"
#include "image.h"

namespace veltrane {

namespace {

// The file's bytes, read only after a bounds check.
class Bytes {
public:
    // Keeps a pointer into `bytes`, so the vector must outlive this view and must not be resized
    // while it is in use.
    explicit Bytes(const std::vector<uint8_t>& bytes) : p_(bytes.data()), n_(bytes.size()) {}
    size_t size() const { return n_; }
    // Written so that `at + length` is never computed and nothing can wrap. For a 100-byte file,
    // has(96, 4) holds, has(97, 4) does not, and has(2^63, 1) fails on its first test.
    bool has(uint64_t at, uint64_t length) const { return at <= n_ && length <= n_ - at; }
    // None of the readers check bounds: each read must fall inside a range that an earlier has()
    // accepted.
    const uint8_t* at(uint64_t offset) const { return p_ + offset; }
    uint8_t u8(uint64_t at) const { return p_[at]; }
    // Big-endian reads, the order PNG and JPEG store numbers in; le16 and le32 serve GIF, BMP and
    // little-endian TIFF.
    uint32_t be16(uint64_t at) const { return uint32_t(p_[at] << 8 | p_[at + 1]); }
    uint32_t be32(uint64_t at) const { return be16(at) << 16 | be16(at + 2); }
    uint32_t le16(uint64_t at) const { return uint32_t(p_[at] | p_[at + 1] << 8); }
    uint32_t le32(uint64_t at) const { return le16(at) | le16(at + 2) << 16; }
    // Takes an explicit length because several signatures contain NUL bytes, where a string
    // comparison would stop.
    bool starts(const char* magic, size_t length) const {
        return n_ >= length && std::memcmp(p_, magic, length) == 0;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

// Both helpers never return, so checks call them from a bare `if` and carry on without an else.
[[noreturn]] void corrupt(const std::string& path, const std::string& why) {
    throw RunError(path + ": the image is corrupt or truncated (" + why + ")");
}

[[noreturn]] void unsupported(const std::string& path, const std::string& what) {
    throw RunError(path + ": " + what + ", which this program does not read");
}

// PNG ------------------------------------------------------------------------------------------

uint32_t crc32_of(const uint8_t* data, size_t length) {
    // zlib's CRC-32, started from its initial value, over one contiguous run. PNG chunk lengths
    // are capped at 2^31 - 1 before this is called, so the cast to uInt keeps the whole length.
    return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), data, static_cast<uInt>(length)));
}

// Bytes of filtered image data a PNG of this header holds once inflated: each row of each pass
// with its filter byte.
uint64_t png_data_size(uint64_t width, uint64_t height, unsigned bits_per_pixel, bool interlaced) {
    // A row is one filter byte plus its packed pixels, rounded up to whole bytes; an empty pass
    // has no rows and so no filter bytes. At width 10 and 1 bit a pixel, each row takes 1 + 2 = 3
    // bytes.
    auto rows = [&](uint64_t w, uint64_t h) {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * bits_per_pixel + 7) / 8);
    };
    if (!interlaced) return rows(width, height);
    // Adam7: each pass's first column and row, and its steps.
    static const unsigned x0[] = {0, 4, 0, 2, 0, 1, 0}, dx[] = {8, 8, 4, 4, 2, 2, 1};
    static const unsigned y0[] = {0, 0, 4, 0, 2, 0, 1}, dy[] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    // A pass's width is its columns from x0 in steps of dx, rounded up, and likewise for its
    // height. For a 1 x 1 image only the first pass has a pixel, so at 8 bits a pixel the total is
    // 2 bytes.
    for (int p = 0; p < 7; ++p) {
        total += rows(width > x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0,
                      height > y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0);
    }
    return total;
}

// Inflates the image data as it comes, into a small buffer that is thrown away, to learn that it
// is sound and long enough; no more than one byte past what the image needs is ever inflated.
class InflateCheck {
public:
    // ok_ is false when zlib cannot start; feed then returns false without inflating, which
    // check_png reports as damaged data.
    InflateCheck() { ok_ = inflateInit(&z_) == Z_OK; }
    ~InflateCheck() { inflateEnd(&z_); }
    InflateCheck(const InflateCheck&) = delete;
    InflateCheck& operator=(const InflateCheck&) = delete;

    // Feeds `length` bytes; false when the stream is damaged.
    bool feed(const uint8_t* data, size_t length, uint64_t wanted) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = static_cast<uInt>(length);
        // Runs until the stream ends, the chunk's bytes are used up, or more than `wanted` bytes
        // have come out. Input left once the stream has ended is ignored, and later feeds do
        // nothing.
        while (ok_ && !ended_ && z_.avail_in > 0 && z_.total_out <= wanted) {
            // Caps the output so that total_out stops at wanted + 1, however far the stream would
            // inflate. With wanted 20050 and 20000 already out, at most 51 more bytes are asked
            // for.
            const uint64_t room = wanted + 1 - z_.total_out;
            // One 64 KiB buffer is reused by every call, and what is inflated into it is
            // discarded.
            z_.next_out = buffer_.data();
            z_.avail_out = static_cast<uInt>(std::min<uint64_t>(buffer_.size(), room));
            const int result = inflate(&z_, Z_NO_FLUSH);
            // Z_BUF_ERROR with input still unread and output room free means no progress was
            // possible, which counts as damage. With no input left, it only means the next IDAT
            // chunk is needed.
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (result != Z_OK && result != Z_BUF_ERROR)
                ok_ = false;
            else if (result == Z_BUF_ERROR && z_.avail_in > 0 && z_.avail_out > 0)
                ok_ = false;
        }
        return ok_;
    }
    // At most wanted + 1; check_png compares it with `wanted` when it reaches IEND.
    uint64_t inflated() const { return z_.total_out; }

private:
    z_stream z_ = {};
    bool ok_ = false;
    bool ended_ = false;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(size_t{1} << 16);
};

// The profile of an iCCP chunk: a name, a compression method and the zlib data; empty when the
// chunk is damaged (a decoder would only warn about it).
std::string png_profile(const uint8_t* data, size_t length) {
    // The name ends at the first NUL within the first 80 bytes. The byte after it is the
    // compression method, which must be 0, and the zlib stream follows.
    const auto* end =
        static_cast<const uint8_t*>(std::memchr(data, 0, std::min<size_t>(length, 80)));
    // Rejects a name with no NUL, or with no method byte after its NUL. With length 5 and the NUL
    // at index 4, index + 2 = 6 > 5.
    if (end == nullptr || size_t(end - data) + 2 > length || end[1] != 0) return {};
    const size_t at = size_t(end - data) + 2;
    std::string profile;
    z_stream z = {};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = const_cast<Bytef*>(data + at);
    z.avail_in = static_cast<uInt>(length - at);
    char chunk[1 << 14];
    int result = Z_OK;
    // Stops once 16 MiB have been inflated. A stream not ended by then yields empty, as does one
    // that is truncated or fails.
    while (result == Z_OK && profile.size() < (size_t{16} << 20)) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        profile.append(chunk, sizeof chunk - z.avail_out);
    }
    inflateEnd(&z);
    return result == Z_STREAM_END ? profile : std::string();
}

// Walks the chunks in file order, from the byte after the 8-byte signature up to IEND. Each
// chunk's frame is validated before its content, and IDAT data is inflated as it comes. Chunks
// after IEND are never read.
CheckedImage check_png(const Bytes& b, const std::string& path, int64_t max_bytes) {
    CheckedImage image;
    image.format = ReadFormat::kPng;
    uint64_t wanted = 0;
    unsigned colour_type = 0;
    bool seen_plte = false, in_idat = false, after_idat = false;
    InflateCheck data;
    for (uint64_t at = 8;;) {
        // Every chunk needs at least its length, type and CRC: 12 bytes.
        if (!b.has(at, 12)) corrupt(path, "it ends before its IEND chunk");
        const uint32_t length = b.be32(at);
        // PNG limits a chunk to 2^31 - 1 bytes; larger values are refused before any arithmetic
        // uses them.
        if (length > 0x7FFFFFFF)
            corrupt(path, "a chunk declares " + std::to_string(length) + " bytes");
        if (!b.has(at + 8, uint64_t{length} + 4))
            corrupt(path, "a chunk runs past the end of the file");
        // Type bytes must be letters, because the case of the first letter marks a chunk as
        // critical further down.
        const std::string type(reinterpret_cast<const char*>(b.at(at + 4)), 4);
        for (char c : type) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
                corrupt(path, "a chunk type that is not four letters");
            }
        }
        // The CRC covers the type and the data, not the length field.
        if (crc32_of(b.at(at + 4), length + 4) != b.be32(at + 8 + length)) {
            corrupt(path, "the " + type + " chunk's CRC does not match its bytes");
        }
        const uint64_t body = at + 8;
        // The first chunk, and only that one, must be a 13-byte IHDR.
        if (at == 8) {
            if (type != "IHDR" || length != 13) corrupt(path, "it does not start with IHDR");
            image.width = b.be32(body);
            image.height = b.be32(body + 4);
            const unsigned depth = b.u8(body + 8);
            colour_type = b.u8(body + 9);
            // A palette image of depth d may use 2^d entries. A PLTE holding fewer is not refused;
            // its offset is recorded in short_palette instead.
            if (colour_type == 3 && depth <= 8) image.palette_entries = 1u << depth;
            if (image.width == 0 || image.height == 0) {
                corrupt(path, "its header says " + std::to_string(image.width) + " x " +
                                  std::to_string(image.height) + " pixels");
            }
            // The size is refused before the depth and colour type are looked at, so an oversized
            // image is reported as such.
            check_declared_size(path, image.width, image.height, max_bytes);
            // Channels of each colour type, and the depths it allows as a bit mask.
            unsigned channels = 0, depths = 0;
            switch (colour_type) {
                case 0: channels = 1, depths = 1 | 2 | 4 | 8 | 16; break;
                case 2: channels = 3, depths = 8 | 16; break;
                case 3: channels = 1, depths = 1 | 2 | 4 | 8; break;
                case 4: channels = 2, depths = 8 | 16; break;
                case 6: channels = 4, depths = 8 | 16; break;
                default: break;
            }
            // Bytes 10 and 11 (compression and filter method) must be 0, and byte 12 (interlace)
            // must be 0 or 1. The depth must be at most 16 and share a bit with the colour type's
            // mask.
            if (channels == 0 || depth > 16 || (depths & depth) == 0 || b.u8(body + 10) != 0 ||
                b.u8(body + 11) != 0 || b.u8(body + 12) > 1) {
                corrupt(path, "its header's depth, colour type or methods are not valid");
            }
            // For 100 x 50 RGBA at 8 bits (32 bits a pixel), not interlaced: 50 x (1 + 400) =
            // 20050 bytes.
            wanted = png_data_size(image.width, image.height, depth * channels, b.u8(body + 12));
        } else if (type == "IHDR") {
            corrupt(path, "a second IHDR chunk");
        } else if (type == "PLTE") {
            if (in_idat || after_idat) corrupt(path, "PLTE after the image data");
            seen_plte = true;
            // length / 3 is the number of RGB entries the chunk holds.
            if (length / 3 < image.palette_entries) image.short_palette = at;
        } else if (type == "IDAT") {
            // IDAT chunks must be consecutive: after_idat turns true at the first chunk after
            // them, and any later IDAT is refused.
            if (after_idat) corrupt(path, "its image data is split by other chunks");
            if (colour_type == 3 && !seen_plte) corrupt(path, "a palette image without PLTE");
            in_idat = true;
            if (!data.feed(b.at(body), length, wanted)) {
                corrupt(path, "its compressed image data is damaged");
            }
        } else if (type == "IEND") {
            if (!in_idat && !after_idat) corrupt(path, "it has no image data");
            // Data that inflates to more than `wanted` passes; only short data is refused.
            if (data.inflated() < wanted) corrupt(path, "its image data ends early");
            return image;
        } else if (type[0] >= 'A' && type[0] <= 'Z') {
            corrupt(path, "an unknown critical chunk " + type);
        } else if (in_idat) {
            in_idat = false;
            after_idat = true;
        } else if (type == "eXIf") {
            image.exif.assign(reinterpret_cast<const char*>(b.at(body)), length);
            // The whole body is the EXIF data here, whereas JPEG's APP1 puts a 6-byte prefix
            // before it.
            image.orientation = exif_orientation(b.at(body), length);
        } else if (type == "iCCP") {
            // A damaged profile leaves icc empty rather than refusing the file.
            image.icc = png_profile(b.at(body), length);
        }
        // Moves to the next chunk, past the data and its 4-byte CRC.
        at = body + length + 4;
    }
}

// JPEG -----------------------------------------------------------------------------------------

CheckedImage check_jpeg(const Bytes& b, const std::string& path, int64_t max_bytes) {
    // Walks the markers from offset 2, just past the start-of-image marker that the signature
    // matched, until the end-of-image marker. Scan data is stepped over byte by byte, never
    // decoded.
    CheckedImage image;
    image.format = ReadFormat::kJpeg;
    bool frame = false, exif = false;
    int scans = 0;
    std::vector<std::string> icc;  // the profile's pieces, by their number
    for (uint64_t at = 2;;) {
        // Stray bytes before a marker are skipped, as decoders do (some cameras write them).
        while (b.has(at, 1) && b.u8(at) != 0xFF) ++at;
        if (!b.has(at, 2)) corrupt(path, "it ends before its end marker");
        while (b.has(at + 1, 1) && b.u8(at + 1) == 0xFF) ++at;  // fill bytes
        if (!b.has(at, 2)) corrupt(path, "it ends before its end marker");
        // A run of 0xFF fill bytes leaves `at` on the last of them, so the marker is the byte
        // after it.
        const unsigned marker = b.u8(at + 1);
        at += 2;
        // The walk stops here, so anything after the end-of-image marker is never looked at.
        if (marker == 0xD9) {  // end of image
            if (scans == 0) corrupt(path, "it has no image data");
            // The profile is kept only when every piece from 1 to the first piece's count arrived;
            // one missing piece drops the whole profile.
            if (!icc.empty() && std::none_of(icc.begin(), icc.end(),
                                             [](const std::string& p) { return p.empty(); })) {
                for (const std::string& piece : icc) image.icc += piece;
            }
            return image;
        }
        // Restart markers and 0x01 carry no length field, so the walk goes straight on to the next
        // marker.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        // A second start of image, or 0xFF 0x00 outside scan data, cannot stand where a marker
        // must.
        if (marker == 0xD8 || marker == 0x00) corrupt(path, "a marker out of place");
        if (!b.has(at, 2)) corrupt(path, "it ends before its end marker");
        // The length counts its own two bytes, so 2 is the smallest allowed and the body is length
        // - 2 bytes.
        const uint32_t length = b.be16(at);
        if (length < 2 || !b.has(at, length))
            corrupt(path, "a segment runs past the end of the file");
        const uint64_t body = at + 2, body_length = length - 2;
        // The frame header holds precision, height, width and component count, then 3 bytes per
        // component: id, sampling, table.
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (frame) corrupt(path, "a second frame header");
            frame = true;
            if (body_length < 6) corrupt(path, "a frame header too short");
            const unsigned components = b.u8(body + 5);
            image.height = b.be16(body + 1);
            image.width = b.be16(body + 3);
            if (b.u8(body) != 8)
                unsupported(path, "a JPEG of " + std::to_string(b.u8(body)) + "-bit samples");
            // JPEG allows a height of 0 only when a DNL marker supplies it later, and this program
            // does not read that.
            if (image.height == 0) unsupported(path, "a JPEG whose height follows its data (DNL)");
            if (image.width == 0) corrupt(path, "its frame header says a width of 0");
            // Besides the count, the header must hold each component's 3 bytes: 3 components need
            // a body of at least 15 bytes.
            if ((components != 1 && components != 3 && components != 4) ||
                body_length < 6 + 3 * uint64_t{components}) {
                corrupt(path, "its frame header's components are not valid");
            }
            for (unsigned c = 0; c < components; ++c) {
                // Each component's second byte packs the horizontal (high nibble) and vertical
                // (low nibble) sampling factors, each 1 to 4: 0x22 passes, 0x50 fails.
                const unsigned sampling = b.u8(body + 7 + 3 * c);
                if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 15) < 1 ||
                    (sampling & 15) > 4) {
                    corrupt(path, "its frame header's sampling factors are not valid");
                }
            }
            check_declared_size(path, image.width, image.height, max_bytes);
        } else if (marker >= 0xC3 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                   marker != 0xCC) {
            // 0xC4, 0xC8 and 0xCC are kept out of this range test and are skipped by their length
            // like other segments.
            unsupported(path, "a lossless, hierarchical or arithmetic-coded JPEG");
        } else if (marker == 0xDA) {  // a scan: its header, then entropy-coded data
            if (!frame) corrupt(path, "image data before the frame header");
            // Every scan header counts, so a progressive JPEG counts one per pass.
            if (++scans > kMaxJpegScans) {
                throw RunError(path + ": the JPEG has more than " + std::to_string(kMaxJpegScans) +
                               " scans; refused, as decoding it would take too long");
            }
            // The entropy-coded data starts right after the scan header and has no length of its
            // own.
            uint64_t pos = body + body_length;
            // The data runs to the next marker that is not a stuffed 0xFF 0x00 or a restart.
            while (b.has(pos, 2) && !(b.u8(pos) == 0xFF && b.u8(pos + 1) != 0 &&
                                      !(b.u8(pos + 1) >= 0xD0 && b.u8(pos + 1) <= 0xD7))) {
                ++pos;
            }
            // A scan whose data reaches the end of the file without a marker is refused.
            if (!b.has(pos, 2)) corrupt(path, "it ends inside its image data");
            // Leaves `at` on the 0xFF of the following marker, which the next round reads.
            at = pos;
            continue;
        } else if (marker == 0xE1 && !exif && body_length >= 6 &&
                   std::memcmp(b.at(body), "Exif\0\0", 6) == 0) {
            // Only the first APP1 with the Exif prefix is taken; later ones are skipped.
            exif = true;
            image.exif.assign(reinterpret_cast<const char*>(b.at(body + 6)), body_length - 6);
            image.orientation = exif_orientation(b.at(body + 6), body_length - 6);
        } else if (marker == 0xE2 && body_length > 14 &&
                   std::memcmp(b.at(body), "ICC_PROFILE\0", 12) == 0) {
            // Piece n of count, numbered from 1.
            const unsigned n = b.u8(body + 12), count = b.u8(body + 13);
            // The first piece seen fixes the count. Pieces that disagree with it, or whose number
            // falls outside 1..count, are ignored, and a repeated number overwrites the earlier
            // piece. A first count of 0 leaves the table empty, so the next piece sets it again.
            if (icc.empty()) icc.resize(count);
            if (n >= 1 && n <= icc.size() && count == icc.size()) {
                // body_length > 14 ensures each piece holds at least one byte after its 14-byte
                // header.
                icc[n - 1].assign(reinterpret_cast<const char*>(b.at(body + 14)), body_length - 14);
            }
        }
        // `at` sits on the length field, which the length includes, so this lands on the next
        // marker.
        at += length;
    }
}

// TIFF -----------------------------------------------------------------------------------------

class Tiff {
public:
    // The byte order comes from the first header byte; the signature match has already required
    // "II" or "MM".
    Tiff(const Bytes& b, const std::string& path) : b_(b), path_(path), little_(b.u8(0) == 'I') {}

    // Byte-order-aware reads that, like Bytes' readers, do not check bounds.
    uint32_t u16(uint64_t at) const { return little_ ? b_.le16(at) : b_.be16(at); }
    uint32_t u32(uint64_t at) const { return little_ ? b_.le32(at) : b_.be32(at); }

    struct Entry {
        uint32_t tag = 0, type = 0, count = 0;
        // Checked against the file only when the values take more than 4 bytes. Smaller values sit
        // in the entry's own field, inside the directory that has already been checked.
        uint64_t value_at = 0;  // where the values are: in the entry or elsewhere in the file
    };

    // The directory at `offset`, every entry's values within the file; its subdirectories (EXIF,
    // GPS, interoperability, SubIFDs) are walked too. A directory reached twice is a loop.
    std::vector<Entry> directory(uint64_t offset, uint32_t* next, int depth = 0) {
        // Offsets below 8 would fall inside the file header.
        if (offset < 8 || !b_.has(offset, 2)) corrupt(path_, "a directory outside the file");
        // seen_ is shared by every call on this object, so the first directory, its chain and all
        // subdirectories form one set. An offset reached twice, by any path, stops the walk.
        if (!seen_.insert(offset).second) corrupt(path_, "its directories form a loop");
        // Bounds the total work at 4096 directories per file.
        if (seen_.size() > 4096) corrupt(path_, "more than 4096 directories");
        const uint32_t count = u16(offset);
        // Only a directory walked at depth 0 (the first or a chained one) must have entries; an
        // empty subdirectory passes.
        if (count == 0 && depth == 0) corrupt(path_, "an empty directory");
        // The entries plus the 4-byte offset of the next directory must fit in the file.
        if (!b_.has(offset + 2, uint64_t{count} * 12 + 4)) {
            corrupt(path_, "a directory runs past the end of the file");
        }
        std::vector<Entry> entries;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t e = offset + 2 + uint64_t{i} * 12;
            Entry entry{u16(e), u16(e + 2), u32(e + 4), e + 8};
            // Bytes per value for each field type, indexed by type. Types outside the table count
            // as 0, so their values are neither located nor checked.
            static const unsigned kSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
            // The count is 32-bit and a size is at most 8, so the product fits in 64 bits.
            const uint64_t size = entry.type < 14 ? uint64_t{kSizes[entry.type]} * entry.count : 0;
            if (size > 4) {
                entry.value_at = u32(e + 8);
                if (!b_.has(entry.value_at, size)) {
                    corrupt(path_, "tag " + std::to_string(entry.tag) +
                                       " points past the end of the file");
                }
            }
            entries.push_back(entry);
        }
        // The next offset is only reported here; whether to follow it is the caller's choice.
        if (next) *next = u32(offset + 2 + uint64_t{count} * 12);
        for (const Entry& entry : entries) {
            // Entries that hold offsets of further directories; they are followed only when stored
            // as type 4 or 13.
            const bool sub =
                entry.tag == 330 || entry.tag == 34665 || entry.tag == 34853 || entry.tag == 40965;
            if (!sub || (entry.type != 4 && entry.type != 13)) continue;
            // A subdirectory nested more than 4 levels below a top one is refused.
            if (depth >= 4) corrupt(path_, "directories nested too deep");
            // At most 64 offsets of one entry are followed, and a subdirectory's own next link is
            // read but not followed.
            for (uint32_t i = 0; i < entry.count && i < 64; ++i) {
                uint32_t ignored = 0;
                directory(value(entry, i), &ignored, depth + 1);
            }
        }
        return entries;
    }

    // Value `i` of a SHORT or LONG entry.
    uint32_t value(const Entry& entry, uint32_t i) const {
        // Type 3 values are 2 bytes apart, and every other type is read as 4-byte values. Callers
        // use this only on types 3, 4 or 13, with `i` below the entry's count.
        return entry.type == 3 ? u16(entry.value_at + uint64_t{i} * 2)
                               : u32(entry.value_at + uint64_t{i} * 4);
    }

private:
    const Bytes& b_;
    const std::string& path_;
    bool little_;
    std::set<uint64_t> seen_;
};

// Checks the header and walks every directory for soundness. It then reads the first directory for
// size, orientation, ICC profile, compression, sample layout and where its strips or tiles lie.
CheckedImage check_tiff(const Bytes& b, const std::string& path, int64_t max_bytes) {
    CheckedImage image;
    image.format = ReadFormat::kTiff;
    if (!b.has(0, 8)) corrupt(path, "its header is cut short");
    Tiff tiff(b, path);
    // Version 43 marks BigTIFF, which the signature table lets through so that it gets this
    // message rather than "not an image".
    if (tiff.u16(2) == 43) unsupported(path, "a BigTIFF file");
    uint32_t next = 0;
    const std::vector<Tiff::Entry> first = tiff.directory(tiff.u32(4), &next);
    // Chained directories are walked only to be checked, and their entries are discarded. The loop
    // ends because a repeated offset, or the 4097th directory, throws.
    for (int chained = 0; next != 0; ++chained) tiff.directory(next, &next);

    // Searches only the first directory, and only entries of type 3 or 4 that hold a value; the
    // first match wins.
    auto find = [&](uint32_t tag) -> const Tiff::Entry* {
        for (const Tiff::Entry& e : first) {
            if (e.tag == tag && (e.type == 3 || e.type == 4) && e.count >= 1) return &e;
        }
        return nullptr;
    };
    // Value 0 of the tag, or `fallback` when the tag is absent or has another type.
    auto number = [&](uint32_t tag, uint32_t fallback) {
        const Tiff::Entry* e = find(tag);
        return e ? tiff.value(*e, 0) : fallback;
    };
    if (!find(256) || !find(257)) corrupt(path, "it has no width or height");
    image.width = number(256, 0);
    image.height = number(257, 0);
    if (image.width == 0 || image.height == 0) {
        corrupt(path, "its header says " + std::to_string(image.width) + " x " +
                          std::to_string(image.height) + " pixels");
    }
    check_declared_size(path, image.width, image.height, max_bytes);
    // Orientations outside 1 to 8 are pulled in: 0 becomes 1 and 9 becomes 8.
    image.orientation = std::clamp<int>(int(number(274, 1)), 1, 8);
    for (const Tiff::Entry& e : first) {
        // count > 4 means the value lies elsewhere in the file and directory() checked its range;
        // shorter entries are not taken. When several entries match, the last one wins.
        if (e.tag == 34675 && (e.type == 7 || e.type == 1) && e.count > 4) {
            image.icc.assign(reinterpret_cast<const char*>(b.at(e.value_at)), e.count);
        }
    }

    const uint32_t compression = number(259, 1);
    // Only these codes pass; code 1 is the one whose strips are also measured against their rows
    // below.
    static const uint32_t kCompressions[] = {1, 5, 7, 8, 32773, 32946};
    if (std::find(std::begin(kCompressions), std::end(kCompressions), compression) ==
        std::end(kCompressions)) {
        unsupported(path, "a TIFF of compression " + std::to_string(compression));
    }
    // Both default to 1 when the tags are absent: one sample, not split into planes.
    const uint64_t samples = number(277, 1), planar = number(284, 1);
    uint64_t bits = 0;
    if (const Tiff::Entry* e = find(258)) {
        // Bits a pixel are the sum of the listed per-sample bits. With no such tag each sample
        // counts as 1 bit, so bits = samples.
        for (uint32_t i = 0; i < e->count && i < samples; ++i) bits += tiff.value(*e, i);
    } else {
        bits = samples;
    }
    // Allows at most 16 samples and 1024 bits a pixel.
    if (samples == 0 || samples > 16 || bits == 0 || bits > 16 * 64) {
        corrupt(path, "its samples or bits are not valid");
    }

    // The strips or tiles the first image needs, each within the file; uncompressed ones as
    // long as their rows.
    const Tiff::Entry *offsets = find(273), *counts = find(279);
    uint64_t pieces = 0, rows_per_piece = 0, row_bytes = 0;
    // With planar == 2 each sample is its own plane of strips or tiles, and plane_bits is the
    // average bits per sample.
    const uint64_t planes = planar == 2 ? samples : 1;
    const uint64_t plane_bits = planar == 2 ? bits / samples : bits;
    if (offsets && counts) {
        // Rows per strip default to all rows and are capped at the height. A height of 100 at 16
        // rows a strip gives 7 strips a plane; 3 separate planes make 21 pieces.
        rows_per_piece = std::min<uint64_t>(number(278, 0xFFFFFFFF), image.height);
        if (rows_per_piece == 0) corrupt(path, "zero rows per strip");
        pieces = (image.height + rows_per_piece - 1) / rows_per_piece * planes;
        // One row of one strip in one plane, rounded up to whole bytes. Width 10 at 24 bits
        // contiguous gives 30 bytes; in separate 8-bit planes it gives 10.
        row_bytes = (image.width * plane_bits + 7) / 8;
    } else if ((offsets = find(324)) && (counts = find(325))) {
        const uint64_t tw = number(322, 0), th = number(323, 0);
        // Tile sides must be non-zero multiples of 16.
        if (tw == 0 || th == 0 || tw % 16 != 0 || th % 16 != 0)
            corrupt(path, "its tile size is not valid");
        // Tiles across times tiles down, each rounded up, times planes: 100 x 100 in 64 x 64 tiles
        // gives 2 x 2 = 4 tiles a plane.
        pieces = (image.width + tw - 1) / tw * ((image.height + th - 1) / th) * planes;
        rows_per_piece = th;
        row_bytes = (tw * plane_bits + 7) / 8;
    } else {
        corrupt(path, "it has no image data");
    }
    // Offsets or counts beyond the pieces needed are allowed and ignored.
    if (offsets->count < pieces || counts->count < pieces) {
        corrupt(path, "fewer strips or tiles than its image needs");
    }
    for (uint64_t i = 0; i < pieces; ++i) {
        const uint64_t at = tiff.value(*offsets, uint32_t(i));
        const uint64_t size = tiff.value(*counts, uint32_t(i));
        // Every needed piece must be non-empty and lie wholly inside the file.
        if (size == 0 || !b.has(at, size))
            corrupt(path, "its image data runs past the end of the file");
        // find(273) tells strips from tiles, since `offsets` may now point at the tile tag. Only
        // uncompressed strips can be measured against their rows.
        if (compression == 1 && find(273)) {
            // Pieces run plane after plane, so i modulo the strips per plane gives the strip's
            // place in its plane. The last strip may be short: a height of 100 at 16 rows a strip
            // leaves 4 rows for strip 6.
            const uint64_t strip = i % (pieces / planes);
            const uint64_t rows = std::min(rows_per_piece, image.height - strip * rows_per_piece);
            if (size < rows * row_bytes) corrupt(path, "a strip shorter than its rows");
        }
    }
    return image;
}

// GIF ------------------------------------------------------------------------------------------

// Pixels the LZW data of a frame decodes to, counted without storing them (only the length of
// each table entry is kept); stops once `wanted` are reached. -1 for a code the table cannot
// have yet.
int64_t lzw_pixels(const std::vector<uint8_t>& data, unsigned min_size, uint64_t wanted) {
    // Codes below `clear` are literal pixels, `clear` resets the table and `end` stops decoding.
    // With min_size 2: clear is 4, end is 5, the first new entry is 6, and codes start 3 bits
    // wide.
    const unsigned clear = 1u << min_size, end = clear + 1;
    // The length of each table entry's string, made static thread_local so each thread has its own
    // 16 KiB table off the stack. Entries from end + 1 up are written before they can be read,
    // since a code is read only when it is below `next`.
    static thread_local uint32_t length[4096];
    for (unsigned i = 0; i < clear; ++i) length[i] = 1;
    unsigned next = end + 1, width = min_size + 1;
    int64_t previous = -1;
    uint64_t pixels = 0, bits = 0;
    uint32_t buffer = 0;
    // Keeps going while bytes remain or a whole code is still buffered.
    for (size_t i = 0; i < data.size() || bits >= width;) {
        while (bits < width && i < data.size()) {
            // Codes are packed least-significant bit first, so each new byte goes above the bits
            // already held.
            buffer |= uint32_t{data[i++]} << bits;
            bits += 8;
        }
        if (bits < width) break;
        const unsigned code = buffer & ((1u << width) - 1);
        buffer >>= width;
        bits -= width;
        if (code == clear) {
            next = end + 1, width = min_size + 1, previous = -1;
            continue;
        }
        if (code == end) break;
        uint32_t n;
        // After a clear, or at the start, the first code must be a literal and adds no entry.
        if (previous < 0) {
            if (code >= clear) return -1;
            n = 1;
        } else {
            // A code equal to `next` is the entry about to be added: the previous string plus one
            // pixel, so one longer than the previous string. Any larger code cannot exist yet.
            if (code < next)
                n = length[code];
            else if (code == next)
                n = length[previous] + 1;
            else
                return -1;
            // The table stops at 4096 entries; once it is full, codes stay 12 bits wide and
            // nothing more is added.
            if (next < 4096) {
                length[next++] = length[previous] + 1;
                // The width grows as soon as `next` reaches 2^width. With min_size 2, adding entry
                // 7 makes next 8, and codes become 4 bits wide.
                if (next == (1u << width) && width < 12) ++width;
            }
        }
        pixels += n;
        previous = code;
        // The count may pass `wanted` by part of the last string, which check_gif accepts.
        if (pixels >= wanted) break;
    }
    return static_cast<int64_t>(pixels);
}

// Checks the logical screen, then walks blocks to the first image descriptor, skipping extensions.
// It counts the pixels that frame's LZW data decodes to; later frames are never read.
CheckedImage check_gif(const Bytes& b, const std::string& path, int64_t max_bytes) {
    CheckedImage image;
    image.format = ReadFormat::kGif;
    // The signature table matched only "GIF8"; the version is checked here.
    if (!b.starts("GIF87a", 6) && !b.starts("GIF89a", 6)) corrupt(path, "an unknown GIF version");
    if (!b.has(0, 13)) corrupt(path, "its header is cut short");
    // The logical screen's width and height, stored little-endian.
    image.width = b.le16(6);
    image.height = b.le16(8);
    if (image.width == 0 || image.height == 0) {
        corrupt(path, "its header says " + std::to_string(image.width) + " x " +
                          std::to_string(image.height) + " pixels");
    }
    check_declared_size(path, image.width, image.height, max_bytes);
    const bool global_table = b.u8(10) & 0x80;
    // A global table of 2^(n+1) entries of 3 bytes follows the 13-byte header: n = 7 gives 768
    // bytes. `at` may now lie beyond the file, which the next has() catches.
    uint64_t at = 13 + (global_table ? 3u << ((b.u8(10) & 7) + 1) : 0);
    // Sub-blocks from `at` to their terminator; appended to `out` when given.
    auto blocks = [&](uint64_t& pos, std::vector<uint8_t>* out) {
        for (;;) {
            if (!b.has(pos, 1)) corrupt(path, "it ends inside a block");
            const uint32_t n = b.u8(pos++);
            if (n == 0) return;
            if (!b.has(pos, n)) corrupt(path, "it ends inside a block");
            if (out) out->insert(out->end(), b.at(pos), b.at(pos + n));
            pos += n;
        }
    };
    for (;;) {
        if (!b.has(at, 1)) corrupt(path, "it ends before its first frame");
        const unsigned kind = b.u8(at++);
        if (kind == 0x21) {  // an extension: its label, then sub-blocks
            if (!b.has(at, 1)) corrupt(path, "it ends inside an extension");
            // The label byte is skipped unread, so every extension is passed over by its
            // sub-blocks alone.
            ++at;
            blocks(at, nullptr);
        } else if (kind == 0x2C) {  // the first frame
            // The descriptor takes 9 bytes; the 10th is needed as well, since it is the LZW code
            // size when no local table follows.
            if (!b.has(at, 10)) corrupt(path, "its first frame's header is cut short");
            const uint64_t left = b.le16(at), top = b.le16(at + 2);
            const uint64_t width = b.le16(at + 4), height = b.le16(at + 6);
            const unsigned flags = b.u8(at + 8);
            if (width == 0 || height == 0) corrupt(path, "its first frame has no pixels");
            // A frame reaching beyond the screen enlarges the checked size: a 100 x 100 screen
            // with a 100-wide frame at left 50 is checked as 150 x 100.
            check_declared_size(path, std::max<int64_t>(image.width, left + width),
                                std::max<int64_t>(image.height, top + height), max_bytes);
            at += 9;
            // A local table, of the same 3 x 2^(n+1) form, replaces the global one; with neither
            // table the frame has no colours.
            if (flags & 0x80)
                at += 3u << ((flags & 7) + 1);
            else if (!global_table)
                corrupt(path, "neither the file nor its first frame has a palette");
            if (!b.has(at, 1)) corrupt(path, "it ends before its first frame's data");
            const unsigned min_size = b.u8(at++);
            if (min_size < 2 || min_size > 8)
                corrupt(path, "its first frame's code size is not valid");
            std::vector<uint8_t> data;
            blocks(at, &data);
            // The frame must decode to at least width x height pixels; any data past that point is
            // not read.
            const int64_t pixels = lzw_pixels(data, min_size, width * height);
            if (pixels < 0) corrupt(path, "its first frame's data is damaged");
            if (uint64_t(pixels) < width * height)
                corrupt(path, "its first frame's data ends early");
            return image;
        } else {
            corrupt(path, kind == 0x3B ? "it has no frame" : "an unknown block");
        }
    }
}

// BMP ------------------------------------------------------------------------------------------

CheckedImage check_bmp(const Bytes& b, const std::string& path, int64_t max_bytes) {
    // Checks the file and info headers, then that the colour table and the rows the header
    // declares lie inside the file; no pixel is read here.
    CheckedImage image;
    image.format = ReadFormat::kBmp;
    // 26 bytes: the 14-byte file header and the smallest (12-byte) info header.
    if (!b.has(0, 26)) corrupt(path, "its header is cut short");
    // data_at is where the rows start; `header` is the info header's size, which selects its
    // layout.
    const uint32_t data_at = b.le32(10), header = b.le32(14);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 108 &&
        header != 124) {
        if (header == 64) unsupported(path, "an OS/2 2.x BMP");
        corrupt(path, "an unknown header size of " + std::to_string(header));
    }
    if (!b.has(14, header)) corrupt(path, "its header is cut short");
    int64_t width = 0, height = 0;
    uint32_t planes = 0, bits = 0, compression = 0, colours = 0;
    // The 12-byte header stores width and height as unsigned 16-bit values; the larger headers
    // store them as signed 32-bit.
    if (header == 12) {
        width = b.le16(18), height = b.le16(20), planes = b.le16(22), bits = b.le16(24);
    } else {
        width = int32_t(b.le32(18)), height = int32_t(b.le32(22));
        planes = b.le16(26), bits = b.le16(28), compression = b.le32(30), colours = b.le32(46);
    }
    // A negative height marks rows stored top-down and is taken as its magnitude; the width must
    // be positive.
    if (width <= 0 || height == 0) {
        corrupt(path, "its header says a width of " + std::to_string(width) + " and a height of " +
                          std::to_string(height));
    }
    image.width = width;
    image.height = height < 0 ? -height : height;
    check_declared_size(path, image.width, image.height, max_bytes);
    if (planes != 1) corrupt(path, "its header says " + std::to_string(planes) + " planes");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        corrupt(path, "its header says " + std::to_string(bits) + " bits a pixel");
    }
    if (compression == 1 || compression == 2)
        unsupported(path, "a run-length (RLE) compressed BMP");
    if (compression == 4 || compression == 5) unsupported(path, "a BMP holding a JPEG or PNG");
    // Compression 3 is allowed only at 16 or 32 bits a pixel.
    if (compression != 0 && !(compression == 3 && (bits == 16 || bits == 32))) {
        corrupt(path, "an unknown compression " + std::to_string(compression));
    }
    // A 40-byte header with compression 3 is followed by three 4-byte masks before the colour
    // table.
    uint64_t table_at = 14 + header + (header == 40 && compression == 3 ? 12 : 0);
    if (bits <= 8) {
        // A count of 0, or one beyond 2^bits, means a full table. Entries take 3 bytes after a
        // 12-byte header and 4 after the others: at 8 bits with a 40-byte header the table ends at
        // 14 + 40 + 256 x 4 = 1078.
        if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
        table_at += uint64_t{colours} * (header == 12 ? 3 : 4);
    }
    if (table_at > b.size()) corrupt(path, "its colour table runs past the end of the file");
    // Rows are padded to 4 bytes: width 10 at 24 bits gives (240 + 31) / 32 x 4 = 32 bytes.
    const uint64_t stride = (uint64_t(image.width) * bits + 31) / 32 * 4;
    // Rows may not start inside the headers, and all `height` rows must fit from data_at onwards.
    if (data_at < 14 + header || !b.has(data_at, stride * uint64_t(image.height))) {
        corrupt(path, "its pixel data runs past the end of the file");
    }
    return image;
}

// One row of the signature table: the bytes a file must start with, how many there are, and the
// checker for files that match.
struct Format {
    const char* name;
    const char* signature;
    size_t length;
    CheckedImage (*check)(const Bytes&, const std::string&, int64_t);
};

// Searched in order, and the first match wins; no signature here is a prefix of another. The
// BigTIFF signatures lead to check_tiff so that it can name them as unsupported.
const Format kFormats[] = {
    {"PNG", "\x89PNG\r\n\x1a\n", 8, check_png},
    {"JPEG", "\xFF\xD8\xFF", 3, check_jpeg},
    {"TIFF", "II*\0", 4, check_tiff},
    {"TIFF", "MM\0*", 4, check_tiff},
    {"TIFF", "II+\0", 4, check_tiff},
    {"TIFF", "MM\0+", 4, check_tiff},
    {"GIF", "GIF8", 4, check_gif},
    {"BMP", "BM", 2, check_bmp},
};

}  // namespace

// Shared by every checker. fits_plugin is asked first; then the image at 4 bytes a pixel must not
// exceed max_bytes. For example, 8192 x 8192 x 4 = 256 MiB passes a 256 MiB limit, since only more
// than the limit is refused.
void check_declared_size(const std::string& path, int64_t width, int64_t height,
                         int64_t max_bytes) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (!fits_plugin(width, height)) {
        throw RunError(path + ": the image is too large to hold: " + size +
                       " pixels of 4 bytes reach 2 GiB, beyond what the plug-in can address");
    }
    if (width * height * 4 > max_bytes) {
        // The limit is shown in whole MiB, rounded down.
        throw RunError(path + ": the image is too large to hold: " + size +
                       " pixels of 4 bytes take more than the " + std::to_string(max_bytes >> 20) +
                       " MiB allowed for one image");
    }
}

// The format names shown in messages, in the order of kFormats.
std::string read_formats() { return "PNG, JPEG, TIFF, GIF, BMP"; }

CheckedImage check_image_file(const std::vector<uint8_t>& bytes, const std::string& path,
                              int64_t max_bytes) {
    // `bytes` must stay alive while the checker runs, because Bytes and Tiff only point into it.
    const Bytes b(bytes);
    for (const Format& format : kFormats) {
        // The checker's CheckedImage is returned unchanged; a file that matches no signature falls
        // through and is refused, with the readable formats listed.
        if (b.starts(format.signature, format.length)) return format.check(b, path, max_bytes);
    }
    throw RunError(path + ": not an image in a format this program reads (" + read_formats() + ")");
}

}  // namespace veltrane
