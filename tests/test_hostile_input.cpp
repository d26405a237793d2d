// The host's decoding of hostile files: sizes beyond what the plug-in can address or the memory
// bound allows, refused from the header alone; headers and chunks that lie; the inputs the image
// fuzz target found; and the 16-bit files the host widens itself. The sanitizer build runs these
// too, so an overread shows as a failure even where the result looks right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/errors.h"
#include "host/image.h"
#include "deflate.h"
#include "support/files.h"

// Part of stb_image_write, not declared in its header.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len,
                                             int quality);

namespace veltrane::testing {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string png(uint32_t width, uint32_t height, char depth, char colour_type, std::string rows) {
    const std::string ihdr = be32(width) + be32(height) + depth + colour_type + std::string(3, '\0');
    int length = 0;
    unsigned char* z = stbi_zlib_compress(reinterpret_cast<unsigned char*>(rows.data()),
                                          int(rows.size()), &length, 8);
    const std::string idat(reinterpret_cast<char*>(z), length);
    std::free(z);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
           png_chunk("IEND", "");
}

// Headers of every format the host reads, each declaring width x height and nothing after.
std::vector<std::pair<std::string, std::string>> headers(uint32_t width, uint32_t height) {
    const std::string png_header =
        std::string("\x89PNG\r\n\x1a\n", 8) +
        png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5));
    const std::string bmp = "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(width) +
                            le32(height) + le16(1) + le16(32) + le32(0) + le32(0) + le32(0) +
                            le32(0) + le32(0) + le32(0);
    // A GIF of one frame with a two-colour table and a few bytes of data, then its trailer.
    const std::string gif = "GIF89a" + le16(width) + le16(height) + std::string("\x80\0\0", 3) +
                            std::string("\0\0\0\xff\xff\xff", 6) + "\x2c" + le32(0) +
                            le16(width) + le16(height) + std::string("\0\x02\x02\x44\x01\0;", 7);
    const std::string pnm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
#ifdef _WIN32
    (void)pnm;  // the platform's codecs read no PNM
    return {{"PNG", png_header}, {"BMP", bmp}, {"GIF", gif}};
#else
    return {{"PNG", png_header}, {"BMP", bmp}, {"GIF", gif}, {"PNM", pnm}};
#endif
}

void expect_refused(const Bytes& file, const std::string& what, const std::string& message,
                    int64_t max_bytes = kMaxImageBytes) {
    try {
        decode_image(file, "in.img", max_bytes);
        ADD_FAILURE() << what << ": decoded";
    } catch (const RunError& e) {
        EXPECT_NE(std::string(e.what()).find("in.img: " + message), std::string::npos)
            << what << ": " << e.what();
    }
}

TEST(HostileInput, SizesBeyondTheBoundsAreRefusedFromTheHeader) {
    // 50000 x 50000 and 46341 x 46341 reach 2^31 bytes as 4-byte pixels, beyond the plug-in's
    // offsets; 8193 x 8192 is just over the memory bound; GIF sides stop at 65535.
    for (auto [width, height] : {std::pair{50000u, 50000u}, {46341u, 46341u}, {8193u, 8192u}}) {
        for (const auto& [format, header] : headers(width, height)) {
            if (format == "GIF" && width > 65535) continue;
            expect_refused(bytes_of(header), format + " " + std::to_string(width) + " x " +
                                                 std::to_string(height),
                           "the image is too large to hold");
        }
    }
    // The largest sides a PNG header can state (found by the image fuzz target: their product
    // overflowed in the check that refuses it).
    for (uint32_t side : {0xFFFFFFFFu, 0x80000000u}) {
        const std::string sides = std::to_string(side) + " x " + std::to_string(side);
        expect_refused(bytes_of(headers(side, side)[0].second), "PNG " + sides,
                       "the image is too large to hold");
    }
    // A bound of its own: 3 x 2 pixels take 24 bytes.
    const std::string row = std::string(1, '\0') + std::string(9, '\x07');  // filter byte, then RGB
    const Bytes small = bytes_of(png(3, 2, 8, 2, row + row));
    expect_refused(small, "3 x 2 at a 23-byte bound", "the image is too large to hold", 23);
    EXPECT_EQ(decode_image(small, "in.img", 24).pixels.size(), 24u);
}

// What a PNM case must say: the win32 command reads no PNM at all.
std::string pnm_message(const std::string& message) {
#ifdef _WIN32
    (void)message;
    return "not an image in a format this program reads";
#else
    return message;
#endif
}

// A little-endian TIFF of 8-bit grey declaring width x height, with one strip of four bytes.
std::string tiff(uint32_t width, uint32_t height) {
    auto entry = [](uint16_t tag, uint16_t type, uint32_t value) {
        return le16(tag) + le16(type) + le32(1) + le32(value);
    };
    const std::string ifd = le16(9) + entry(256, 4, width) + entry(257, 4, height) +
                            entry(258, 3, 8) + entry(259, 3, 1) + entry(262, 3, 1) +
                            entry(273, 4, 200) + entry(277, 3, 1) + entry(278, 4, height) +
                            entry(279, 4, 4) + le32(0);
    const std::string head = "II*" + std::string(1, '\0') + le32(8) + ifd;
    return head + std::string(204 - head.size(), '\0');
}

TEST(HostileInput, LyingAndBrokenFilesFailCleanly) {
    const std::string row = std::string(1, '\0') + std::string(9, '\x07');
    const std::string valid = png(3, 2, 8, 2, row + row);
    struct Case {
        const char* what;
        std::string file;
        std::string message;
    } cases[] = {
        // An IDAT chunk claiming 512 MiB in a 45-byte file (found by the image fuzz target): the
        // decoder would grow its buffer to the claim before reading.
        {"IDAT longer than the file",
         std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x03\0\x08\0\x02\x08\x02\0\0\0\x12\x16\xf1M"
                     " \0\0\x1dIDATx\xda" "c`", 45),
         "the image is corrupt or truncated"},
        {"truncated after the header", valid.substr(0, 33), "the image is corrupt or truncated"},
        {"truncated in the data", valid.substr(0, valid.size() - 20),
         "the image is corrupt or truncated"},
        {"zero width", png(0, 2, 8, 2, ""), ""},
        // A PNM width of 48 digits (found by the image fuzz target): the decoder's int overflows.
        {"PNM number too long",
         "P6" + std::string(48, '8') + "\n2 5\n255\n" + std::string(30, '\x11'),
         pnm_message("the image is corrupt")},
        {"PNM number too long after a comment", "P5\n#\n1 " + std::string(12, '9') + "\n255\n",
         pnm_message("the image is corrupt")},
        {"PNM maximum above 16 bits", "P5 1 1 65536\n\x01\x02", pnm_message("")},
        // No pixels: the decoder would warn about its own properties and then fail on writing.
        {"PNM of zero height", "P6 888888888 0 255\n",
         pnm_message("the image is corrupt or truncated (its PNM header says 888888888 x 0")},
        {"PNM of zero width", "P2 0 4 255\n",
         pnm_message("the image is corrupt or truncated (its PNM header says 0 x 4")},
        {"PNM truncated", "P6 4 4 255\n\x01\x02\x03",
         pnm_message("the image is corrupt or truncated")},
        // A 16-bit PNM one byte short (found by the image fuzz target: the decoder's own widening of
        // 16-bit PNM samples wrote and read past its buffer).
        {"16-bit PNM truncated",
         std::string("P6\n2 2\n2525\x01\0\0\0\0\0\0\0\n\0\r@\0\x1a#'5AN[hu\x82\x8f", 35),
         pnm_message("the image is corrupt or truncated")},
        {"GIF header only", headers(4, 4)[2].second.substr(0, 13), ""},
        // A TIFF of no width: its decoder refuses the header before it claims the file.
        {"TIFF of zero width", tiff(0, 5), "the image is corrupt or truncated"},
    };
    for (const Case& c : cases) expect_refused(bytes_of(c.file), c.what, c.message);

    // Formats whose decoder reads a missing byte as 0: a header alone gives an image of its size,
    // or an error, and nothing else.
    for (const auto& [format, header] : headers(4, 3)) {
        for (size_t cut : {header.size(), header.size() - 1, size_t{10}, size_t{3}}) {
            try {
                const Image image = decode_image(bytes_of(header.substr(0, cut)), "in.img");
                EXPECT_EQ(image.width, 4) << format << " cut at " << cut;
                EXPECT_EQ(image.height, 3) << format << " cut at " << cut;
                EXPECT_EQ(image.pixels.size(), 4u * 3u * 4u) << format << " cut at " << cut;
            } catch (const RunError&) {
            }
        }
    }
}

std::string png_with_idat(uint32_t width, uint32_t height, char depth, char colour_type,
                          const std::string& before_idat, const std::string& idat) {
    const std::string ihdr = be32(width) + be32(height) + depth + colour_type + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + before_idat +
           png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

// The hostile files, each either refused with the host's error or decoded into an image of its
// declared size whose every byte is defined: decoding it twice gives the same bytes (memory the
// decoder never wrote would differ between runs, and the sanitizer builds see it too).
TEST(HostileInput, EveryHostileFileIsRefusedOrDecodedTheSameTwice) {
    // 4 x 2 palette pixels, indices 0, 1, 7 and 200 against a palette of two colours.
    const std::string indices = std::string("\0\0\x01\x07\xC8", 5) + std::string("\0\xC8\x07\x01\0", 5);
    int zlen = 0;
    unsigned char* z = stbi_zlib_compress(
        reinterpret_cast<unsigned char*>(const_cast<char*>(indices.data())), int(indices.size()),
        &zlen, 8);
    const std::string palette_idat(reinterpret_cast<char*>(z), zlen);
    std::free(z);

    // A literal, then a copy whose distance code is 30: no such distance exists.
    Deflate far;
    far.bits(1, 1), far.bits(1, 2);
    far.symbol(0), far.symbol(257), far.code(30, 5), far.symbol(256);
    Deflate farther;
    farther.bits(1, 1), farther.bits(1, 2);
    farther.symbol(0), farther.symbol(258), farther.code(31, 5), farther.symbol(256);

    const std::string bomb_png = png_with_idat(1, 1, 8, 2, "", zeros_zlib(uint64_t{256} << 20));

    const std::string tga = std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x04\0\x20\x08", 18) +
                            std::string(20, '\x40');  // 4 x 4 pixels of 4 bytes, 5 given
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"palette indices past the palette",
         png_with_idat(4, 2, 8, 3, png_chunk("PLTE", std::string("\x10\x20\x30\x40\x50\x60", 6)),
                       palette_idat)},
        {"deflate distance code 30", png_with_idat(1, 1, 8, 2, "", far.zlib(1))},
        {"deflate distance code 31", png_with_idat(1, 1, 8, 2, "", farther.zlib(1))},
        {"1 x 1 PNG inflating to 256 MiB", bomb_png},
        {"truncated TGA", tga},
        {"PNG cut inside its data", bomb_png.substr(0, 5000)},
    };
    for (const Case& c : cases) {
        try {
            const Image once = decode_image(bytes_of(c.file), "in.img");
            const Image twice = decode_image(bytes_of(c.file), "in.img");
            EXPECT_EQ(once.pixels.size(), size_t(once.width) * once.height * 4) << c.what;
            EXPECT_EQ(once.pixels, twice.pixels) << c.what << ": bytes differ between runs";
        } catch (const RunError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("in.img: ", 0), 0u) << c.what << ": " << e.what();
        }
    }
}

// A TIFF made here, 3 x 2 pixels A B C / D E F stored, tagged with EXIF orientation 6 (turn 90
// degrees clockwise to show): read upright as 2 x 3 pixels D A / E B / F C, or as stored when
// asked to keep it.
TEST(ImageOrientation, TaggedTiffIsTurnedUpright) {
    const std::string pixels = "AAaBBbCCcDDdEEeFFf";  // R, G, B per pixel
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry entries[] = {{256, 3, 1, 3},  {257, 3, 1, 2},  {258, 3, 1, 8},
                             {259, 3, 1, 1},  {262, 3, 1, 2},  {273, 4, 1, 8},
                             {274, 3, 1, 6},  {277, 3, 1, 3},  {278, 3, 1, 2},
                             {279, 4, 1, uint32_t(pixels.size())}};
    std::string tiff = "II*" + std::string(1, '\0') + le32(8 + uint32_t(pixels.size())) + pixels;
    tiff += le16(uint16_t(std::size(entries)));
    for (const Entry& e : entries) tiff += le16(e.tag) + le16(e.type) + le32(e.count) + le32(e.value);
    tiff += le32(0);

    auto bgra = [](const std::string& rgb) {
        Bytes out;
        for (size_t i = 0; i < rgb.size(); i += 3) {
            out.insert(out.end(), {uint8_t(rgb[i + 2]), uint8_t(rgb[i + 1]), uint8_t(rgb[i]), 255});
        }
        return out;
    };
    const Image shown = decode_image(bytes_of(tiff), "in.tif");
    EXPECT_EQ(shown.width, 2);
    EXPECT_EQ(shown.height, 3);
    EXPECT_EQ(shown.pixels, bgra("DDdAAaEEeBBbFFfCCc"));
    LoadOptions as_stored;
    as_stored.rotate = false;
    const Image stored = decode_image(bytes_of(tiff), "in.tif", kMaxImageBytes, as_stored);
    EXPECT_EQ(stored.width, 3);
    EXPECT_EQ(stored.pixels, bgra(pixels));
}

TEST(HostileInput, SixteenBitFilesKeepEachSamplesHighByte) {
#ifndef _WIN32
    // 16-bit PNMs, whose samples are big-endian; the maximum value does not scale them.
    const std::string ppm = "P6\n2 1\n65535\n" + std::string("\x12\x34\x56\x78\x9A\xBC", 6) +
                            std::string("\xFF\xFF\x00\x01\x80\x00", 6);
    EXPECT_EQ(decode_image(bytes_of(ppm), "in.img").pixels,
              (Bytes{0x9A, 0x56, 0x12, 255, 0x80, 0x00, 0xFF, 255}));
    const std::string pgm = "P5 2 1 1000\n" + std::string("\x03\xE8\x01\xF4", 4);
    EXPECT_EQ(decode_image(bytes_of(pgm), "in.img").pixels,
              (Bytes{3, 3, 3, 255, 1, 1, 1, 255}));

#endif

    // 16-bit PNGs: grey + alpha and RGBA, one row of two pixels each.
    const std::string ga = std::string(1, '\0') + "\x11\x22\x33\x44\xAA\xBB\xCC\xDD";
    EXPECT_EQ(decode_image(bytes_of(png(2, 1, 16, 4, ga)), "in.img").pixels,
              (Bytes{0x11, 0x11, 0x11, 0x33, 0xAA, 0xAA, 0xAA, 0xCC}));
    const std::string rgba =
        std::string(1, '\0') + std::string("\x01\x00\x02\x00\x03\x00\x04\x00\xF1\x00\xF2\x00\xF3\x00\xF4\x00", 16);
    EXPECT_EQ(decode_image(bytes_of(png(2, 1, 16, 6, rgba)), "in.img").pixels,
              (Bytes{3, 2, 1, 4, 0xF3, 0xF2, 0xF1, 0xF4}));
}

}  // namespace
}  // namespace veltrane::testing
