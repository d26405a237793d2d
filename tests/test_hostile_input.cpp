// The host's decoding of hostile files: sizes beyond what the plug-in can address or the memory
// bound allows, refused from the header alone; headers and chunks that lie; the inputs the image
// fuzz target found; and the 16-bit files the host widens itself. The sanitizer build runs these
// too, so an overread shows as a failure even where the result looks right.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <filesystem>

#include "hostkit/ChildProcess.h"
#include "host/vips_io.h"
#include "hostkit/PluginLibrary.h"
#endif

#include "host/errors.h"
#include "host/image.h"
#include "deflate.h"
#include "support/files.h"

namespace veltrane::testing {
namespace {

using Bytes = std::vector<uint8_t>;


std::string png(uint32_t width, uint32_t height, char depth, char colour_type, std::string rows) {
    const std::string ihdr = be32(width) + be32(height) + depth + colour_type + std::string(3, '\0');
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", zlib(rows)) +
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
    const std::string palette_idat = zlib(indices);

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

#ifndef _WIN32
// ---- Files whose structure lies, and files cut short, through the command ----

// A GIF of one frame of width x height pixels, 8-bit codes, its LZW data cut after `codes` codes
// (0: whole) but still closed by the end code and the block terminator, as a broken encoder leaves it.
std::string gif_file(int width, int height, size_t codes = 0) {
    std::vector<int> stream;
    for (int i = 0; i < width * height; ++i) {
        if (i % 250 == 0) stream.push_back(256);  // a clear code keeps every code 9 bits
        stream.push_back((i * 7) & 255);
    }
    if (codes != 0) stream.resize(codes);
    stream.push_back(257);
    std::string data;
    uint32_t bits = 0;
    int count = 0;
    for (int code : stream) {
        bits |= uint32_t(code) << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8) data += char(bits & 255);
    }
    if (count > 0) data += char(bits & 255);
    std::string blocks(1, '\x08');
    for (size_t at = 0; at < data.size(); at += 255) {
        const std::string block = data.substr(at, 255);
        blocks += char(block.size()) + block;
    }
    blocks += '\0';
    std::string palette;
    for (int i = 0; i < 256; ++i) palette += {char(i), char(255 - i), char(i * 7)};
    return "GIF89a" + le16(width) + le16(height) + std::string("\xF7\0\0", 3) + palette + "\x2c" +
           le32(0) + le16(width) + le16(height) + std::string(1, '\0') + blocks + ";";
}

// An uncompressed RGB TIFF with its directory first and strips of 8 rows, so that a cut falls in
// the pixels and not in the directory.
std::string stripped_tiff(uint32_t width, uint32_t height) {
    const uint32_t rows = 8, strips = (height + rows - 1) / rows, entries = 10;
    const uint32_t offsets_at = 8 + 2 + entries * 12 + 4, counts_at = offsets_at + 4 * strips;
    const uint32_t bits_at = counts_at + 4 * strips, data_at = bits_at + 6;
    auto entry = [](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        return le16(tag) + le16(type) + le32(count) + le32(value);
    };
    std::string file = "II*" + std::string(1, '\0') + le32(8) + le16(entries) +
                       entry(256, 4, 1, width) + entry(257, 4, 1, height) +
                       entry(258, 3, 3, bits_at) + entry(259, 3, 1, 1) + entry(262, 3, 1, 2) +
                       entry(273, 4, strips, offsets_at) + entry(277, 3, 1, 3) +
                       entry(278, 4, 1, rows) + entry(279, 4, strips, counts_at) +
                       entry(284, 3, 1, 1) + le32(0);
    for (uint32_t i = 0; i < strips; ++i) file += le32(data_at + i * rows * width * 3);
    for (uint32_t i = 0; i < strips; ++i) file += le32(std::min(rows, height - i * rows) * width * 3);
    file += le16(8) + le16(8) + le16(8);
    for (uint32_t i = 0; i < width * height * 3; ++i) file += char(i * 7 % 251);
    return file;
}

// PNM of text samples.
std::string text_ppm(int width, int height) {
    std::string file = "P3\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int i = 0; i < width * height * 3; ++i) file += std::to_string(i * 7 % 256) + (i % 12 == 11 ? "\n" : " ");
    return file;
}

ChildResult run_veltrane(std::vector<std::string> args) {
    args.insert(args.begin(), executable_folder() + "veltrane");
    return run_child(args, 120);
}

// Files cut short or corrupt in the middle of their pixels, each refused with its reason, and the
// same verdict at 1, 2 and 16 threads and run after run: a strip whose decoding failed must never
// reach the output as rows of filler. Sound files of each format are composited at each count.
TEST(HostileInput, CutAndCorruptFilesAreRefusedAtEveryThreadCount) {
    Folder folder;
    const int width = 320, height = 240;
    const Image second = pattern_image(width, height, 2, true);
    write_image(folder / "second.png", second);
    const Image first = pattern_image(width, height, 1, true);
    for (const char* ext : {"png", "jpg", "webp"}) write_image(folder / (std::string("sound.") + ext), first);
    const std::string png = read_bytes(folder / "sound.png"), jpeg = read_bytes(folder / "sound.jpg");
    const std::string webp = read_bytes(folder / "sound.webp"), tiff = stripped_tiff(width, height);
    const std::string gif = gif_file(width, height), ppm = text_ppm(width, height);
    const std::string bmp = "BM" + le32(54 + width * height * 3) + le32(0) + le32(54) + le32(40) +
                            le32(width) + le32(height) + le16(1) + le16(24) + le32(0) +
                            le32(width * height * 3) + le32(0) + le32(0) + le32(0) + le32(0) +
                            std::string(size_t(width) * height * 3, '\x42');
    write_bytes(folder / "sound.tif", tiff);
    write_bytes(folder / "sound.gif", gif);
    write_bytes(folder / "sound.ppm", ppm);
    write_bytes(folder / "sound.bmp", bmp);
    struct Case {
        const char* name;
        std::string file;
        std::string reason;  // empty: composited
    } cases[] = {
        {"sound.png", png, ""},
        {"sound.jpg", jpeg, ""},
        {"sound.webp", webp, ""},
        {"sound.tif", tiff, ""},
        {"sound.gif", gif, ""},
        {"sound.ppm", ppm, ""},
        {"sound.bmp", bmp, ""},
        {"cut.png", png.substr(0, png.size() * 6 / 10), "the PNG IDAT chunk runs past the end of the file"},
        {"cut.jpg", jpeg.substr(0, jpeg.size() * 6 / 10), "the file ends inside its JPEG data"},
        // The entropy data runs out but the file still ends properly: libjpeg would fill the rest
        // grey and only warn.
        {"short.jpg", jpeg.substr(0, jpeg.size() / 2) + "\xFF\xD9", "its pixel data could not be decoded"},
        {"cut.webp", webp.substr(0, webp.size() * 6 / 10), "the file is shorter than its WebP header says"},
        {"cut.tif", tiff.substr(0, tiff.size() * 6 / 10), "its image data runs past the end of the file"},
        {"short.gif", gif_file(width, height, 20000), "its first frame's data ends early"},
        {"cut.ppm", ppm.substr(0, ppm.size() * 6 / 10), "the file ends before its PNM samples do"},
        {"garbage.ppm", ppm.substr(0, 5000) + "12 x7 " + ppm.substr(5006), "a PNM sample is not a number"},
        {"cut.bmp", bmp.substr(0, bmp.size() * 6 / 10), "its pixel data runs past the end of the file"},
    };
    for (const Case& c : cases) {
        write_bytes(folder / c.name, c.file);
        for (const char* threads : {"1", "2", "16"}) {
            const std::string out = folder / "out.png";
            std::filesystem::remove(out);
            const ChildResult r = run_veltrane(
                {"blend", folder / c.name, folder / "second.png", "-o", out, "--threads", threads});
            const std::string what = std::string(c.name) + " at " + threads + " threads: ";
            if (c.reason.empty()) {
                EXPECT_EQ(r.exit_code, 0) << what << r.err;
                continue;
            }
            EXPECT_EQ(r.exit_code, 1) << what << "composited, exit status 0";
            EXPECT_NE(r.err.find(c.name + std::string(": the image is corrupt or truncated (") + c.reason),
                      std::string::npos)
                << what << r.err;
            EXPECT_EQ(r.err.find("write"), std::string::npos) << what << "an input fault called a write error: " << r.err;
            EXPECT_FALSE(std::filesystem::exists(out)) << what << "an output was left";
        }
    }
    // The same verdicts when the file comes through a pipe on standard input.
    for (const Case& c : cases) {
        const ChildResult r = run_child(
            {"/bin/sh", "-c", "cat '" + folder / c.name + "' | '" + executable_folder() +
                                  "veltrane' blend - '" + folder / "second.png" + "' -o '" +
                                  folder / "piped.png" + "'"},
            120);
        EXPECT_EQ(r.exit_code, c.reason.empty() ? 0 : 1) << c.name << " through a pipe: " << r.err;
        if (!c.reason.empty()) {
            EXPECT_NE(r.err.find("-: the image is corrupt or truncated (" + c.reason),
                      std::string::npos)
                << r.err;
        }
    }
}

// Frames decoded side by side each keep their own reason (libvips keeps one error buffer for the
// process); libvips' own words follow only under -v, never an encoder's complaint about an input.
TEST(HostileInput, EachFrameKeepsItsOwnReason) {
    Folder folder;
    std::filesystem::create_directories(folder / "a");
    const Image image = pattern_image(96, 64, 1, true);
    write_image(folder / "b.png", pattern_image(96, 64, 2, true));
    write_image(folder / "sound.png", image);
    write_image(folder / "sound.jpg", image);
    const std::string png = read_bytes(folder / "sound.png"), jpeg = read_bytes(folder / "sound.jpg");
    // Contents by signature, whatever the name says.
    const std::string frames[] = {png, png.substr(0, png.size() - 30), "P2 96 64 255\n1 2 x",
                                  png, jpeg.substr(0, jpeg.size() / 2) + "\xFF\xD9", png};
    for (int i = 0; i < 6; ++i) write_bytes(folder / ("a/000" + std::to_string(i + 1) + ".png"), frames[i]);
    const std::string reasons[] = {
        "a/0002.png: the image is corrupt or truncated (the PNG IDAT chunk runs past the end of the file)",
        "a/0003.png: the image is corrupt or truncated (a PNM sample is not a number)",
        "a/0005.png: the image is corrupt or truncated (its pixel data could not be decoded)"};
    for (const char* verbose : {"-q", "-v"}) {
        for (int run = 0; run < 3; ++run) {
            const ChildResult r = run_veltrane({"blend", folder / "a/%04d.png", folder / "b.png",
                                                "-o", folder / "out/%04d.png", "--threads", "6", verbose});
            EXPECT_EQ(r.exit_code, 1) << r.err;
            for (const std::string& reason : reasons) {
                const size_t at = r.err.find(reason);
                EXPECT_NE(at, std::string::npos) << verbose << ": " << reason << "\n" << r.err;
                EXPECT_EQ(r.err.find(reason, at + 1), std::string::npos) << "said twice: " << r.err;
            }
            EXPECT_EQ(r.err.find("(libvips: ") != std::string::npos, std::string(verbose) == "-v") << r.err;
            EXPECT_EQ(r.err.find("unable to write"), std::string::npos) << r.err;
            for (const char* written : {"out/0001.png", "out/0004.png", "out/0006.png"}) {
                EXPECT_TRUE(std::filesystem::exists(folder / written)) << written;
            }
        }
    }
}

// A JPEG of `scans` scans (a frame header, then scan headers each followed by a byte of data): the
// structure check counts them without decoding. And a real progressive JPEG, of several scans
// with tables between them, is still read.
std::string jpeg_of_scans(uint16_t width, uint16_t height, int scans, char frame = '\xC2') {
    auto be16 = [](uint16_t v) { return std::string{char(v >> 8), char(v & 255)}; };
    std::string file = std::string("\xFF\xD8\xFF", 3) + frame + be16(17) + '\x08' + be16(height) +
                       be16(width) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    for (int i = 0; i < scans; ++i) {
        file += std::string("\xFF\xDA", 2) + be16(8) + std::string("\x01\x01\x00\x00\x00\x00", 6) +
                std::string("\x55\xFF\x00\x55", 4);
    }
    return file + "\xFF\xD9";
}

// Files whose header asks a decoder for more memory or time than the image's size needs: each
// refused with its reason before a decoder sees it.
TEST(HostileInput, DecoderAppetiteIsRefusedFromTheStructure) {
    const std::string ihdr = png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x02\0\0\0", 5));
    const std::string tiny_png = std::string("\x89PNG\r\n\x1a\n", 8) + ihdr;
    auto vp8x = [](uint32_t width, uint32_t height) {
        auto le24 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; };
        return "RIFF" + le32(22) + "WEBPVP8X" + le32(10) + le32(0) + le24(width - 1) + le24(height - 1);
    };
    struct Case {
        const char* what;
        std::string file;
        std::string message;
    } cases[] = {
        // libpng allocates a metadata chunk's declared length before reading it: 2 GiB here.
        {"tEXt chunk of 0x7FFFFFF0 bytes", tiny_png + be32(0x7FFFFFF0) + "tEXt" + std::string(80, 'x'),
         "a PNG tEXt chunk of 2147483632 bytes"},
        {"IDAT past the end", tiny_png + be32(5000) + "IDAT" + std::string(80, 'x'),
         "the PNG IDAT chunk runs past the end of the file"},
        {"PNG without IEND", tiny_png, "the file ends before its PNG data does"},
        // Every scan is a pass over the whole image: 882 of them took a minute.
        {"JPEG of 882 scans", jpeg_of_scans(64, 64, 882), "a JPEG of more than 64 scans"},
        // A progressive file is decoded from all its coefficients at once: 3 GiB here.
        {"progressive 32768 x 32768", jpeg_of_scans(32768, 32768, 2),
         "a progressive JPEG of 32768 x 32768 pixels, whose decoder would hold 3072 MiB"},
        {"baseline of two scans", jpeg_of_scans(32768, 32768, 2, '\xC0'), "a multi-scan JPEG"},
        {"JPEG without its end", jpeg_of_scans(64, 64, 1).substr(0, 33), "the file ends inside its JPEG data"},
        {"WebP of 20000 x 10", vp8x(20000, 10), "WebP sides are 1 to 16383"},
        {"BMP of negative width", "BM" + le32(100) + le32(0) + le32(54) + le32(40) +
             le32(uint32_t(-33)) + le32(17) + le16(1) + le16(24) + std::string(24, '\0'),
         "its header says -33 x 17 pixels"},
        {"BMP compressed", "BM" + le32(100) + le32(0) + le32(54) + le32(40) + le32(4) + le32(4) +
             le16(1) + le16(8) + le32(1) + std::string(20, '\0'), "a run-length (RLE) compressed BMP"},
    };
    for (const Case& c : cases) {
        try {
            decode_image(bytes_of(c.file), "in.img", int64_t{1} << 32);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const RunError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("in.img: ", 0), 0u) << c.what << ": " << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        }
    }

    // A real progressive JPEG, tables between its scans, and one with restart markers: read.
    start_vips();
    VipsImage* image = vips_image_new_from_memory_copy(
        std::vector<uint8_t>(48 * 40 * 3, 0x80).data(), 48 * 40 * 3, 48, 40, 3, VIPS_FORMAT_UCHAR);
    ASSERT_NE(image, nullptr);
    for (const char* option : {"interlace", "restart_interval"}) {
        void* buffer = nullptr;
        size_t size = 0;
        ASSERT_EQ(vips_jpegsave_buffer(image, &buffer, &size, option, 1, nullptr), 0) << option;
        const Bytes file(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
        g_free(buffer);
        EXPECT_EQ(decode_image(file, "in.jpg").width, 48) << option;
    }
    g_object_unref(image);
}

// The peak memory of one run of the command, from the kernel's count for that child alone.
long peak_kib(const std::vector<std::string>& args, int* status) {
    const std::string program = executable_folder() + "veltrane";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    rusage usage = {};
    wait4(pid, status, 0, &usage);
    return usage.ru_maxrss;
}

// Memory follows the image's declared size, never the file's length or a decoder's appetite.
TEST(HostileInput, MemoryFollowsTheDeclaredSize) {
    Folder folder;
    write_image(folder / "one.png", pattern_image(1, 1, 3, true));
    // A 1 x 1 BMP at the start of a sparse 3 GiB file: read whole, it took 4.1 GB.
    write_bytes(folder / "sparse.bmp", "BM" + le32(58) + le32(0) + le32(54) + le32(40) + le32(1) +
                                           le32(1) + le16(1) + le16(24) + std::string(24, '\0') +
                                           std::string("\x10\x20\x30\0", 4));
    std::filesystem::resize_file(folder / "sparse.bmp", uint64_t{3} << 30);
    write_bytes(folder / "text.png", std::string("\x89PNG\r\n\x1a\n", 8) +
                                         png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x02\0\0\0", 5)) +
                                         be32(0x7FFFFFF0) + "tEXt" + std::string(80, 'x'));
    write_bytes(folder / "progressive.jpg", jpeg_of_scans(32768, 32768, 2));
    const struct {
        const char* name;
        int status;
    } cases[] = {{"sparse.bmp", 0}, {"text.png", 1}, {"progressive.jpg", 1}};
    for (const auto& c : cases) {
        int status = 0;
        const long kib = peak_kib({"blend", folder / c.name, folder / "one.png", "-o", folder / "out.png"}, &status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.name << ": " << status;
        // About 35 MB natively and 130 MB under AddressSanitizer; the faults took 2 to 4 GB.
        EXPECT_LT(kib, 200 * 1024) << c.name << ": KiB at the peak";
    }
}

// Disk full, in plain words and naming the output, whatever the format.
TEST(HostileInput, DiskFullIsSaidInPlainWords) {
    Folder folder;
    write_image(folder / "a.png", pattern_image(64, 64, 1, true));
    for (const char* format : {"png", "jpeg", "tiff", "webp"}) {
        const ChildResult r = run_veltrane({"blend", folder / "a.png", folder / "a.png", "-o",
                                            "/dev/full", "--format", format});
        EXPECT_EQ(r.exit_code, 1) << format;
        EXPECT_NE(r.err.find("/dev/full: cannot write: No space left on device"), std::string::npos)
            << format << ": " << r.err;
    }
}

// TIFF into a pipe: its encoder goes back to patch what it wrote, so the file is made whole first
// (it used to end after 12 bytes with exit status 0).
TEST(HostileInput, TiffThroughAPipeIsWhole) {
    Folder folder;
    write_image(folder / "a.png", pattern_image(64, 48, 1, true));
    write_image(folder / "b.png", pattern_image(64, 48, 2, true));
    const std::string program = "'" + executable_folder() + "veltrane'";
    const ChildResult piped = run_child(
        {"/bin/sh", "-c", "set -e; " + program + " blend '" + folder / "a.png" + "' '" + folder / "b.png" +
                              "' -o - --format tiff > '" + folder / "piped.tif" + ".part' ; " + program +
                              " blend '" + folder / "a.png" + "' '" + folder / "b.png" +
                              "' -o - --format tiff | cat > '" + folder / "piped.tif" + "'"},
        120);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    const Image direct = read_image(folder / "piped.tif.part"), through = read_image(folder / "piped.tif");
    EXPECT_EQ(through.width, 64);
    EXPECT_EQ(through.pixels, direct.pixels);
}
#endif

}  // namespace
}  // namespace veltrane::testing
