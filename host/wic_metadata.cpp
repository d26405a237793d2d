/*
 * Puts an ICC profile and an EXIF block into a file that a codec has already encoded, by splicing
 * bytes rather than re-encoding. with_metadata picks the splicer by the format string. PNG gets
 * iCCP and eXIf chunks right after IHDR. JPEG gets APP1 and APP2 segments after any APP0. TIFF
 * gets a rewritten first directory that points to an appended profile. Each splicer walks the
 * codec's own structure and returns its input unchanged when that structure runs past the end.
 */
#include "wic_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace veltrane {

namespace {

using Bytes = std::vector<uint8_t>;

// Reads PNG chunk lengths, which are big-endian.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void put_be32(Bytes& out, uint32_t v) {
    out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// The CRC covers the type and data but not the length, so `start` is taken after the length has
// been written.
void put_png_chunk(Bytes& out, const char* type, const std::string& data) {
    put_be32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

// A PNG with iCCP and eXIf chunks after IHDR, in place of any the codec wrote (and of sRGB, which
// a profile replaces).
Bytes png_with(const Bytes& png, const ImageMetadata& metadata) {
    // The 33 bytes are the 8-byte signature plus a 25-byte IHDR chunk (4 length, 4 type, 13 data,
    // 4 CRC); the copy relies on IHDR being the first chunk.
    if (png.size() < 33) return png;
    Bytes out(png.begin(), png.begin() + 33);  // signature and IHDR
    if (!metadata.icc.empty()) {
        uLongf size = compressBound(uLong(metadata.icc.size()));
        std::string compressed(size, '\0');
        if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                      reinterpret_cast<const Bytef*>(metadata.icc.data()),
                      uLong(metadata.icc.size()), 9) == Z_OK) {
            compressed.resize(size);
            // iCCP data is the profile name "icc", its terminating zero, compression method 0,
            // then the zlib stream.
            put_png_chunk(out, "iCCP", std::string("icc\0\0", 5) + compressed);
        }
    }
    if (!metadata.exif.empty()) put_png_chunk(out, "eXIf", metadata.exif);
    // Each chunk is 12 bytes of framing (length, type, CRC) plus its length in data.
    for (size_t at = 33; at + 12 <= png.size();) {
        const size_t end = at + 12 + be32(&png[at]);
        // A chunk that overruns the file discards everything built so far and hands back the
        // codec's bytes untouched.
        if (end > png.size()) return png;
        const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
        const bool replaced = type == "eXIf"
                                  ? !metadata.exif.empty()
                                  : (type == "iCCP" || type == "sRGB") && !metadata.icc.empty();
        if (!replaced) out.insert(out.end(), png.begin() + long(at), png.begin() + long(end));
        at = end;
    }
    return out;
}

void put_jpeg_segment(Bytes& out, uint8_t marker, const std::string& head, const char* data,
                      size_t length) {
    const size_t size = 2 + head.size() + length;
    out.insert(out.end(), {0xFF, marker, uint8_t(size >> 8), uint8_t(size)});
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data, data + length);
}

// A JPEG with an APP1 Exif segment and the profile in APP2 segments after its APP0, in place of
// any the codec wrote.
Bytes jpeg_with(const Bytes& jpeg, const ImageMetadata& metadata) {
    // Only input that starts with the SOI marker is spliced.
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return jpeg;
    size_t at = 2;
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    // JFIF's APP0, when there, stays first.
    if (jpeg.size() >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        // The length field counts its own two bytes, so an APP0 at offset 2 with length 16 ends at
        // offset 20.
        at = 4 + (jpeg[4] << 8 | jpeg[5]);
        if (at > jpeg.size()) return jpeg;
        out.insert(out.end(), jpeg.begin() + 2, jpeg.begin() + long(at));
    }
    // The largest segment length, 65535, less 2 for the length field and 14 for "ICC_PROFILE\0"
    // plus the sequence and count bytes, gives 65519.
    const size_t kPiece = 65535 - 2 - 14;
    // An Exif block over 65527 bytes cannot fit in one segment, so it is not written.
    if (!metadata.exif.empty() && metadata.exif.size() <= 65535 - 2 - 6) {
        put_jpeg_segment(out, 0xE1, std::string("Exif\0\0", 6), metadata.exif.data(),
                         metadata.exif.size());
    }
    // Ceiling division: a 100000-byte profile gives 2 pieces, of 65519 and 34481 bytes, and an
    // empty one gives 0. The count travels in one byte, which caps it at 255.
    const size_t pieces = (metadata.icc.size() + kPiece - 1) / kPiece;
    if (pieces <= 255) {
        for (size_t i = 0; i < pieces; ++i) {
            const size_t from = i * kPiece, length = std::min(kPiece, metadata.icc.size() - from);
            put_jpeg_segment(out, 0xE2,
                             std::string("ICC_PROFILE\0", 12) + char(i + 1) + char(pieces),
                             metadata.icc.data() + from, length);
        }
    }
    // The codec's own segments up to the first scan, less those replaced; then the rest.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const size_t end = at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
        if (end > jpeg.size()) return jpeg;
        // 10 bytes cover the marker, the length and the 6-byte identifier; ICC needs 16 for its
        // 12-byte one.
        const bool exif = jpeg[at + 1] == 0xE1 && end - at >= 10 &&
                          std::memcmp(&jpeg[at + 4], "Exif\0\0", 6) == 0;
        const bool icc = jpeg[at + 1] == 0xE2 && end - at >= 16 &&
                         std::memcmp(&jpeg[at + 4], "ICC_PROFILE\0", 12) == 0;
        if (!(exif && !metadata.exif.empty()) && !(icc && !metadata.icc.empty())) {
            out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(end));
        }
        at = end;
    }
    out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
    return out;
}

// A TIFF whose first directory also has the profile (tag 34675): the profile and a copy of the
// directory with the new entry are appended, and the header points to the copy.
Bytes tiff_with(Bytes tiff, const std::string& icc) {
    if (icc.empty() || tiff.size() < 8) return tiff;
    // "II" marks little-endian; anything else is read as big-endian.
    const bool little = tiff[0] == 'I';
    auto u16 = [&](size_t at) {
        return little ? uint32_t(tiff[at] | tiff[at + 1] << 8)
                      : uint32_t(tiff[at] << 8 | tiff[at + 1]);
    };
    auto u32 = [&](size_t at) {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    auto put16 = [&](Bytes& out, uint32_t v) {
        if (little)
            out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
        else
            out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    };
    auto put32 = [&](Bytes& out, uint32_t v) {
        if (little)
            put16(out, v), put16(out, v >> 16);
        else
            put16(out, v >> 16), put16(out, v);
    };
    // The header holds the first directory's offset at bytes 4 to 7.
    const size_t directory = u32(4);
    if (directory + 2 > tiff.size()) return tiff;
    const uint32_t count = u16(directory);
    // The directory needs a 2-byte count, 12-byte entries and a 4-byte next offset. The size cap
    // keeps every appended offset within 32 bits.
    if (directory + 2 + size_t{count} * 12 + 4 > tiff.size() ||
        tiff.size() + icc.size() > 0xFFFF0000u) {
        return tiff;
    }
    // The padding keeps the profile and the new directory at even offsets.
    if (tiff.size() % 2) tiff.push_back(0);
    const uint32_t icc_at = uint32_t(tiff.size());
    tiff.insert(tiff.end(), icc.begin(), icc.end());
    if (tiff.size() % 2) tiff.push_back(0);
    const uint32_t copy_at = uint32_t(tiff.size());
    Bytes copy;
    // The count of count+1 is provisional; it is corrected once the entries are written.
    put16(copy, count + 1);
    bool placed = false;
    for (uint32_t i = 0; i <= count; ++i) {
        const size_t e = directory + 2 + size_t{i} * 12;
        // Tags stay in ascending order: the new entry, of type 7 with the profile's size as its
        // count and its offset as its value, goes before the first larger tag or at the end.
        if (!placed && (i == count || u16(e) > 34675)) {
            put16(copy, 34675), put16(copy, 7), put32(copy, uint32_t(icc.size())),
                put32(copy, icc_at);
            placed = true;
        }
        if (i == count) break;
        if (u16(e) == 34675) continue;  // a profile the codec wrote
        copy.insert(copy.end(), tiff.begin() + long(e), tiff.begin() + long(e + 12));
    }
    put32(copy, u32(directory + 2 + size_t{count} * 12));  // the next directory
    // The entry count is recomputed from the bytes written, less 2 for the count and 4 for the
    // next offset. With 10 entries, one of them a profile, the copy is 2+120+4 = 126 bytes and
    // (126-6)/12 = 10.
    const uint32_t entries = uint32_t((copy.size() - 6) / 12);
    if (little)
        copy[0] = uint8_t(entries), copy[1] = uint8_t(entries >> 8);
    else
        copy[0] = uint8_t(entries >> 8), copy[1] = uint8_t(entries);
    tiff.insert(tiff.end(), copy.begin(), copy.end());
    Bytes header;
    put32(header, copy_at);
    // Only the header is repointed; the original directory stays in the file, unreferenced.
    std::copy(header.begin(), header.end(), tiff.begin() + 4);
    return tiff;
}

}  // namespace

std::vector<uint8_t> with_metadata(std::vector<uint8_t> encoded, const std::string& format,
                                   const ImageMetadata& metadata) {
    if (metadata.icc.empty() && metadata.exif.empty()) return encoded;
    if (format == "png") return png_with(encoded, metadata);
    if (format == "jpeg") return jpeg_with(encoded, metadata);
    // TIFF takes only the profile, so a file with only EXIF comes back unchanged.
    if (format == "tiff") return tiff_with(std::move(encoded), metadata.icc);
    // BMP, and any other format string, passes through untouched.
    return encoded;
}

}  // namespace veltrane
