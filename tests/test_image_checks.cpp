// Files that only look like images we read, or that are of a format we read but broken in ways a
// codec may not survive: each refused with its reason before any decoder is trusted with it, in
// both builds; and EXIF orientation of JPEG files, as both builds apply it.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/image.h"
#include "support/files.h"

namespace veltrane::testing {
namespace {

using Bytes = std::vector<uint8_t>;


// An 8-bit RGB PNG of 3 x 2 pixels whose IDAT holds `rows` (filter byte and 9 bytes a row).
std::string rgb_png(const std::string& rows) {
    const std::string ihdr = be32(3) + be32(2) + std::string("\x08\x02\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", zlib(rows)) + png_chunk("IEND", "");
}
const std::string kRow = std::string(1, '\0') + std::string(9, '\x07');

// A 4 x 4 GIF; `palette` false leaves out every colour table. Its LZW data holds `pixels`
// pixels of index 0, each a clear code and a literal (3-bit codes), then the end code; or the
// given codes.
std::string gif(bool palette, int pixels, std::vector<unsigned> codes = {}) {
    if (codes.empty()) {
        for (int i = 0; i < pixels; ++i) codes.insert(codes.end(), {4, 0});
        codes.push_back(5);
    }
    std::string data;
    unsigned buffer = 0, bits = 0;
    for (unsigned code : codes) {
        buffer |= code << bits;
        bits += 3;
        while (bits >= 8) data += char(buffer & 0xFF), buffer >>= 8, bits -= 8;
    }
    if (bits > 0) data += char(buffer);
    return "GIF89a" + le16(4) + le16(4) + std::string(palette ? "\x80\0\0" : "\0\0\0", 3) +
           (palette ? std::string("\x10\x20\x30\xff\xff\xff", 6) : "") + "\x2c" + le32(0) +
           le16(4) + le16(4) + std::string(1, '\0') + "\x02" + char(data.size()) + data +
           std::string(1, '\0') + ";";
}

// A little-endian TIFF of 4 x 4 8-bit grey pixels in one strip at offset 8, its directory after
// them; `next` is the offset of the directory that follows (0: none), `strip_bytes` the strip's
// byte count, `strip_at` its offset.
std::string grey_tiff(uint32_t next = 0, uint32_t strip_bytes = 16, uint32_t strip_at = 8) {
    auto entry = [](uint16_t tag, uint16_t type, uint32_t value) {
        return le16(tag) + le16(type) + le32(1) + le32(value);
    };
    const std::string pixels(16, '\x55');
    const uint32_t directory = 8 + 16;
    return "II*" + std::string(1, '\0') + le32(directory) + pixels + le16(8) + entry(256, 3, 4) +
           entry(257, 3, 4) + entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 1) +
           entry(273, 4, strip_at) + entry(278, 3, 4) + entry(279, 4, strip_bytes) +
           le32(next == 1 ? directory : next);
}

// A BMP of 4 x 2 pixels of `bits` bits with `compression`, and `data` as its pixel data.
std::string bmp(int32_t width, uint16_t bits, uint32_t compression, const std::string& data) {
    const uint32_t colours = bits <= 8 ? 1u << bits : 0;
    const uint32_t data_at = 54 + colours * 4;
    return "BM" + le32(data_at + uint32_t(data.size())) + le32(0) + le32(data_at) + le32(40) +
           le32(uint32_t(width)) + le32(2) + le16(1) + le16(bits) + le32(compression) +
           le32(uint32_t(data.size())) + le32(0) + le32(0) + le32(colours) + le32(0) +
           std::string(colours * 4, '\x40') + data;
}

// A JPEG of `image` as this build writes one.
std::string jpeg_of(const Image& image) {
    Folder folder;
    SaveOptions options;
    options.quality = 100;
    write_image(folder / "in.jpg", image, options);
    return read_bytes(folder / "in.jpg");
}

std::string image_refused(const std::string& file, int64_t max_bytes = kMaxImageBytes) {
    try {
        const Image image = decode_image(bytes_of(file), "in.img", max_bytes);
        return "decoded as " + std::to_string(image.width) + " x " + std::to_string(image.height);
    } catch (const RunError& e) {
        return e.what();
    }
}

TEST(ImageChecks, FormatsNotReadAreRefusedByTheirFirstBytes) {
    // Formats that some system codecs read but this program does not: each is refused as such,
    // whatever a codec would make of it.
    const std::string tga =
        std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x02\0\x02\0\x20\x08", 18) + std::string(16, '\x40');
    const std::string ico = std::string("\0\0\x01\0\x01\0", 6) +
                            std::string("\x02\x02\0\0\x01\0\x20\0", 8) + le32(40 + 16 + 8) +
                            le32(22) + le32(40) + le32(2) + le32(4) + le16(1) + le16(32) +
                            std::string(24, '\0') + std::string(24, '\x40');
    const std::string dds = "DDS " + le32(124) + std::string(120, '\0') + std::string(16, '\x40');
    struct Case {
        const char* what;
        std::string file;
        const char* message;
    } cases[] = {
        {"TGA", tga, "not an image in a format this program reads"},
        {"ICO", ico, "not an image in a format this program reads"},
        {"DDS", dds, "not an image in a format this program reads"},
        // Variants some decoders read, each differently.
        {"RLE8 BMP", bmp(4, 8, 1, std::string("\x04\x01\0\0\x04\x02\0\x01", 8)),
         "run-length (RLE) compressed BMP, which this program does not read"},
        {"RLE4 BMP", bmp(4, 4, 2, std::string("\x04\x12\0\0\x04\x21\0\x01", 8)),
         "run-length (RLE) compressed BMP, which this program does not read"},
        {"BMP holding a PNG", bmp(4, 24, 5, rgb_png(kRow + kRow)),
         "a BMP holding a JPEG or PNG, which this program does not read"},
    };
    for (const Case& c : cases) {
        const std::string result = image_refused(c.file);
        EXPECT_NE(result.find("in.img: "), std::string::npos) << c.what << ": " << result;
        EXPECT_NE(result.find(c.message), std::string::npos) << c.what << ": " << result;
    }
}

// Files of the formats read, each broken in one way: refused with "the image is corrupt or
// truncated" in both builds, and on win32 (where our own checks come first) with the reason.
TEST(ImageChecks, BrokenFilesAreRefusedWithTheirReason) {
    const std::string png = rgb_png(kRow + kRow);
    std::string bad_crc = png;
    bad_crc[png.size() - 12 - 5] ^= 0x01;  // the IDAT chunk's CRC, before IEND's 12 bytes
    std::string bad_data = png;            // a byte of the compressed data
    bad_data[33 + 8 + 3] ^= 0x5A;
    const std::string short_data = rgb_png(kRow);  // one row of two
    const std::string critical = std::string("\x89PNG\r\n\x1a\n", 8) + png.substr(8, 25) +
                                 png_chunk("ABCD", "x") + png.substr(33);

    const std::string jpeg = jpeg_of(pattern_image(32, 16, 1, true));
    std::string long_segment = jpeg;  // the first segment after SOI claims more than the file
    long_segment[4] = '\xFF', long_segment[5] = '\xF0';

    struct Case {
        const char* what;
        std::string file;
        const char* reason;
        // Natively, where libpng finds the fault itself as it decodes (the system codec would not).
        const char* native_reason = nullptr;
    } cases[] = {
        {"PNG with a wrong CRC", bad_crc, "the IDAT chunk's CRC does not match its bytes",
         "its pixel data could not be decoded"},
        {"PNG whose compressed data is damaged", bad_data, "the IDAT chunk's CRC does not match",
         "its pixel data could not be decoded"},
        {"PNG whose data holds one row of two", short_data, "its image data ends early",
         "its pixel data could not be decoded"},
        {"PNG with an unknown critical chunk", critical, "an unknown critical chunk ABCD"},
        {"PNG without IEND", png.substr(0, png.size() - 12), "the file ends before its PNG data does"},
        {"JPEG cut inside its data", jpeg.substr(0, jpeg.size() - 10),
         "the file ends inside its JPEG data"},
        {"JPEG with a segment past the end", long_segment, "a JPEG segment runs past the end"},
        {"TIFF whose directory points to itself", grey_tiff(1), "its directories form a loop"},
        {"TIFF whose strip lies past the end", grey_tiff(0, 16, 4000),
         "its image data runs past the end of the file"},
        {"TIFF whose strip is shorter than its rows", grey_tiff(0, 5),
         "a strip shorter than its rows"},
        {"GIF without any palette", gif(false, 16),
         "neither the file nor its first frame has a palette"},
        {"GIF whose frame data ends early", gif(true, 9), "its first frame's data ends early"},
        {"GIF with a code not yet in its table", gif(true, 0, {4, 0, 7, 5}),
         "its first frame's data is damaged"},
        {"BMP whose pixels lie past the end", bmp(4, 24, 0, std::string(12, '\x40')),
         "its pixel data runs past the end of the file"},
        {"BMP of negative width", bmp(-33, 24, 0, std::string(48, '\x40')),
         "its header says -33 x 2 pixels"},
    };
    // Each fixture is sound but for its one fault: the same files unbroken decode.
    EXPECT_EQ(decode_image(bytes_of(png), "in.img").width, 3);
    // A damaged ancillary chunk is left out, as libpng leaves it: the image decodes in both builds.
    std::string damaged_text = std::string("\x89PNG\r\n\x1a\n", 8) + png.substr(8, 25) +
                               png_chunk("tEXt", std::string("Comment\0x", 9)) + png.substr(33);
    damaged_text[33 + 20] ^= 0x01;  // the last byte of its CRC
    EXPECT_EQ(decode_image(bytes_of(damaged_text), "in.img").pixels,
              decode_image(bytes_of(png), "in.img").pixels);
    EXPECT_EQ(decode_image(bytes_of(jpeg), "in.img").width, 32);
    auto solid = [](uint8_t blue, uint8_t green, uint8_t red) {
        Bytes out;
        for (int i = 0; i < 16; ++i) out.insert(out.end(), {blue, green, red, 255});
        return out;
    };
    EXPECT_EQ(decode_image(bytes_of(grey_tiff()), "in.img").pixels, solid(0x55, 0x55, 0x55));
    // A stack of 5000 pages, each directory leading to the next, as some cameras write them: the
    // walk that finds loops reads it to its end, and the first page is decoded.
    std::string stack = grey_tiff(24 + 102);
    const std::string page = stack.substr(24, 98);  // a directory without its next offset
    for (uint32_t i = 1; i < 5000; ++i) {
        const uint32_t at = uint32_t(stack.size());
        stack += page + le32(i + 1 < 5000 ? at + 102 : 0);
    }
    EXPECT_EQ(decode_image(bytes_of(stack), "in.img").pixels, solid(0x55, 0x55, 0x55));
    EXPECT_EQ(decode_image(bytes_of(gif(true, 16)), "in.img").pixels, solid(0x30, 0x20, 0x10));
    EXPECT_EQ(decode_image(bytes_of(bmp(4, 24, 0, std::string(24, '\x40'))), "in.img").width, 4);

    for (const Case& c : cases) {
        std::string reason = c.reason;
#ifndef _WIN32
        if (c.native_reason != nullptr) reason = c.native_reason;
#endif
        const std::string result = image_refused(c.file);
        EXPECT_NE(result.find("in.img: the image is corrupt or truncated (" + reason),
                  std::string::npos)
            << c.what << ": " << result;
    }
}

// Sizes refused from the header alone, before a decoder allocates or decodes anything: a JPEG and
// a TIFF of 12000 x 12000 pixels (549 MiB as 4-byte pixels, beyond the 256 MiB bound).
TEST(ImageChecks, LargeJpegAndTiffAreRefusedFromTheirHeader) {
    std::string jpeg = jpeg_of(pattern_image(16, 16, 2, true));
    const size_t frame = jpeg.find("\xFF\xC0");
    ASSERT_NE(frame, std::string::npos);
    jpeg[frame + 5] = char(12000 >> 8), jpeg[frame + 6] = char(12000 & 0xFF);
    jpeg[frame + 7] = char(12000 >> 8), jpeg[frame + 8] = char(12000 & 0xFF);
    std::string tiff = grey_tiff();
    const size_t width = tiff.find(le16(256) + le16(3));
    tiff.replace(width + 8, 2, le16(12000));
    tiff.replace(width + 12 + 8, 2, le16(12000));
    for (const std::string& file : {jpeg, tiff}) {
        const std::string result = image_refused(file);
        EXPECT_NE(result.find("in.img: the image is too large to hold: 12000 x 12000"),
                  std::string::npos)
            << result;
    }
}

// A progressive JPEG is decoded once per scan; one of 65 empty scans is refused unread.
TEST(ImageChecks, JpegOfTooManyScansIsRefused) {
    std::string jpeg = std::string("\xFF\xD8", 2) + "\xFF\xC2" +
                       std::string("\0\x0b\x08\0\x08\0\x08\x01\x01\x11\0", 11);
    for (int i = 0; i < 65; ++i) jpeg += std::string("\xFF\xDA\0\x08\x01\x01\0\0\x3f\0\x12", 11);
    jpeg += "\xFF\xD9";
    EXPECT_NE(image_refused(jpeg).find("in.img: a JPEG of more than 64 scans"),
              std::string::npos)
        << image_refused(jpeg);
}

// An APP1 Exif segment holding only the orientation, to put after a JPEG's SOI.
std::string exif_segment(uint16_t orientation) {
    const std::string tiff = "MM" + std::string("\0\x2a\0\0\0\x08", 6) + std::string("\0\x01", 2) +
                             std::string("\x01\x12\0\x03\0\0\0\x01", 8) + char(orientation >> 8) +
                             char(orientation & 0xFF) + std::string("\0\0\0\0\0\0", 6);
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    return "\xFF\xE1" + std::string(1, char((body.size() + 2) >> 8)) +
           char((body.size() + 2) & 0xFF) + body;
}

// A JPEG of 4 x 2 blocks of 16 x 16 pixels (one block of the encoder's each), each of its own
// flat colour, tagged with each EXIF orientation: both builds show it upright, as 64 x 32 or
// (5 to 8) 32 x 64 pixels whose blocks are where the orientation puts them; --no-rotate keeps
// it as stored.
TEST(ImageOrientation, TaggedJpegIsTurnedUpright) {
    Image stored = make_image(64, 32);
    auto colour = [](int bx, int by) {
        return std::array<uint8_t, 3>{uint8_t(40 + 60 * bx), uint8_t(40 + 150 * by),
                                      uint8_t(200 - 40 * bx)};
    };
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 64; ++x) {
            const auto c = colour(x / 16, y / 16);
            uint8_t* p = stored.pixel(x, y);
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
        }
    }
    const std::string jpeg = jpeg_of(stored);
    for (uint16_t orientation = 1; orientation <= 8; ++orientation) {
        const std::string tagged = jpeg.substr(0, 2) + exif_segment(orientation) + jpeg.substr(2);
        const Image shown = decode_image(bytes_of(tagged), "in.jpg");
        const bool turned = orientation >= 5;
        ASSERT_EQ(shown.width, turned ? 32 : 64) << "orientation " << orientation;
        ASSERT_EQ(shown.height, turned ? 64 : 32) << "orientation " << orientation;
        // The centre of each stored block, and where the orientation shows it.
        for (int by = 0; by < 2; ++by) {
            for (int bx = 0; bx < 4; ++bx) {
                const int x = bx * 16 + 8, y = by * 16 + 8, w = 64, h = 32;
                int sx = x, sy = y;
                switch (orientation) {
                    case 2: sx = w - 1 - x; break;
                    case 3: sx = w - 1 - x, sy = h - 1 - y; break;
                    case 4: sy = h - 1 - y; break;
                    case 5: sx = y, sy = x; break;
                    case 6: sx = h - 1 - y, sy = x; break;
                    case 7: sx = h - 1 - y, sy = w - 1 - x; break;
                    case 8: sx = y, sy = w - 1 - x; break;
                    default: break;
                }
                const uint8_t* p = shown.pixel(sx, sy);
                const auto c = colour(bx, by);
                for (int k = 0; k < 3; ++k) {
                    EXPECT_NEAR(p[k], c[k], 8) << "orientation " << orientation << ", block " << bx
                                               << "," << by << ", byte " << k;
                }
            }
        }
    }
    LoadOptions as_stored;
    as_stored.rotate = false;
    const std::string turned = jpeg.substr(0, 2) + exif_segment(6) + jpeg.substr(2);
    EXPECT_EQ(decode_image(bytes_of(turned), "in.jpg", kMaxImageBytes, as_stored).width, 64);
}

// A CMYK JPEG without a profile, eight flat blocks of 8 x 16 pixels (written by libvips at
// quality 100, as Adobe's inverted CMYK; its DCT blocks are flat, so every decoder gives the inks
// back exactly): each block shows the colour its inks leave of white, (255 - ink)(255 - black)
// / 255 rounded down, in both builds.
TEST(ImageColour, CmykWithoutProfileIsConvertedTheSameInBothBuilds) {
    const Image image = decode_image(
        bytes_of(read_bytes(VELTRANE_SOURCE_DIR "/tests/data/cmyk-without-profile.jpg")), "in.jpg");
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 16);
    struct Block {
        uint8_t c, m, y, k;
        Bytes bgra;
    } blocks[] = {
        {0, 0, 0, 0, {255, 255, 255, 255}},      {255, 0, 0, 0, {255, 255, 0, 255}},
        {0, 255, 0, 0, {255, 0, 255, 255}},      {0, 0, 255, 0, {0, 255, 255, 255}},
        {0, 0, 0, 255, {0, 0, 0, 255}},          {128, 64, 32, 16, {209, 179, 119, 255}},
        {30, 200, 100, 50, {124, 44, 180, 255}}, {0, 0, 0, 128, {127, 127, 127, 255}},
    };
    for (int b = 0; b < 8; ++b) {
        const uint8_t* p = image.pixel(b * 8 + 4, 8);
        EXPECT_EQ(Bytes(p, p + 4), blocks[b].bgra)
            << "CMYK " << int(blocks[b].c) << ", " << int(blocks[b].m) << ", " << int(blocks[b].y)
            << ", " << int(blocks[b].k);
    }
}

}  // namespace
}  // namespace veltrane::testing
