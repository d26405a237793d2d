// The native command's image files as users meet them: every lossless pair of formats keeps
// exactly the plug-in's bytes; standard input and output; EXIF orientation; alpha only when an
// input had one; the output rules (devices, FIFOs, links, modes, hard links, the temporary file
// and the signals that must not leave it behind).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "deflate.h"
#include "host/commands.h"
#include "host/errors.h"
#include "host/image.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"
#include "stb_image_write.h"
#include "support/files.h"
#include "support/plugin_under_test.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

ChildResult veltrane(std::vector<std::string> args) {
    args.insert(args.begin(), executable_folder() + "veltrane");
    return run_child(args, 300);
}

// Runs a shell command line; VELTRANE names the command.
ChildResult shell(const std::string& line) {
    return run_child({"/bin/sh", "-c", "VELTRANE='" + executable_folder() + "veltrane'; " + line},
                     300);
}

// The bands and size of an image file as libvips reads its header.
struct Header {
    int width = 0, height = 0, bands = 0;
};
Header header_of(const std::string& path) {
    Header h;
    VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);
    if (image == nullptr) {
        vips_error_clear();
        return h;
    }
    h = {image->Xsize, image->Ysize, image->Bands};
    g_object_unref(image);
    return h;
}

// Files in the lossless formats the command reads, written by other encoders than ours where
// we have one, else by libvips.
void write_input(const std::string& path, const std::string& format, const Image& image) {
    std::vector<uint8_t> rgb;
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        rgb.insert(rgb.end(), {image.pixels[i + 2], image.pixels[i + 1], image.pixels[i]});
    }
    if (format == "bmp") {
        std::string bytes;
        stbi_write_bmp_to_func(
            [](void* to, void* data, int size) {
                static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
            },
            &bytes, image.width, image.height, 3, rgb.data());
        write_bytes(path, bytes);
    } else if (format == "ppm") {
        write_bytes(path, "P6\n" + std::to_string(image.width) + " " +
                              std::to_string(image.height) + "\n255\n" +
                              std::string(rgb.begin(), rgb.end()));
    } else {
        SaveOptions options;
        options.format = format;
        options.lossless = true;
        write_image(path, image, options);
    }
}

TEST(ImageFiles, EveryLosslessPairKeepsThePluginsBytes) {
    Folder folder;
    struct Input {
        const char* format;
        bool alpha;  // the format keeps alpha
    };
    const Input inputs[] = {{"png", true}, {"tiff", true}, {"webp", true}, {"bmp", false},
                            {"ppm", false}};
    const char* outputs[] = {"png", "tiff", "webp"};
    for (const Input& in : inputs) {
        const Image first = pattern_image(29, 17, 1, !in.alpha);
        const Image second = pattern_image(29, 17, 2, !in.alpha);
        const std::string a = folder / (std::string("a.") + in.format);
        const std::string b = folder / (std::string("b.") + in.format);
        write_input(a, in.format, first);
        write_input(b, in.format, second);
        ASSERT_EQ(read_image(a).pixels, first.pixels) << in.format << " is read back exactly";
        const Image want = expected_masked(first, second, 11, 70);  // Overlay: byte 2 apart
        for (const char* out_format : outputs) {
            const std::string out = folder / (std::string("out.") + out_format);
            std::vector<std::string> args = {"blend", a, b, "-o", out, "--mode", "Overlay",
                                             "--opacity", "70"};
            if (std::string(out_format) == "webp") args.push_back("--lossless");
            const ChildResult r = veltrane(args);
            ASSERT_EQ(r.exit_code, 0) << in.format << " -> " << out_format << "\n" << r.err;
            EXPECT_EQ(read_image(out).pixels, want.pixels) << in.format << " -> " << out_format;
            EXPECT_EQ(header_of(out).bands, in.alpha ? 4 : 3) << in.format << " -> " << out_format;
        }
    }
}

// BMP files of every kind the reader takes, bytes made here: palettes (an index past the palette
// gives black), bit fields with and without alpha, top-down rows, 1-bit rows with padding.
TEST(ImageFiles, BmpKinds) {
    auto bmp = [&](int32_t width, int32_t height, int bits, uint32_t compression,
                   const std::string& extra, const std::string& pixels, uint32_t header = 40) {
        const std::string info = le32(header) + le32(uint32_t(width)) + le32(uint32_t(height)) +
                                 le16(1) + le16(bits) + le32(compression) + le32(0) + le32(0) +
                                 le32(0) + le32(0) + le32(0) + std::string(header - 40, '\0');
        const uint32_t at = 14 + header + uint32_t(extra.size());
        return "BM" + le32(at + uint32_t(pixels.size())) + le32(0) + le32(at) + info + extra + pixels;
    };
    using Bytes = std::vector<uint8_t>;
    const std::string palette = std::string("\x10\x20\x30\0\x40\x50\x60\0", 8);  // B, G, R, 0
    std::string v3 = bmp(1, 1, 32, 3, "", le32(0x80112233), 56);
    // The masks of a 56-byte header sit right after its first 40 bytes.
    v3.replace(54, 16, le32(0x00FF0000) + le32(0x0000FF00) + le32(0x000000FF) + le32(0xFF000000));
    struct Case {
        const char* what;
        std::string file;
        int width, height;
        Bytes pixels;
    } cases[] = {
        {"8-bit palette, bottom-up, index 5 of 2",
         bmp(3, 2, 8, 0, palette, std::string("\0\x01\x05\0\x01\0\0\0", 8)), 3, 2,
         Bytes{0x40, 0x50, 0x60, 255, 0x10, 0x20, 0x30, 255, 0x10, 0x20, 0x30, 255,
               0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255, 0, 0, 0, 255}},
        {"16-bit 5-6-5 bit fields, top-down",
         bmp(2, -1, 16, 3, le32(0xF800) + le32(0x07E0) + le32(0x001F), le16(0xF800) + le16(0x07E0)),
         2, 1, Bytes{0, 0, 255, 255, 0, 255, 0, 255}},
        {"32-bit bit fields with alpha", v3, 1, 1, Bytes{0x33, 0x22, 0x11, 0x80}},
        {"1-bit, nine pixels", bmp(9, 1, 1, 0, palette, std::string("\x80\x80\0\0", 4)), 9, 1,
         [] {
             Bytes b;
             for (int x = 0; x < 9; ++x) {
                 const bool second = x == 0 || x == 8;
                 b.insert(b.end(), {uint8_t(second ? 0x40 : 0x10), uint8_t(second ? 0x50 : 0x20),
                                    uint8_t(second ? 0x60 : 0x30), 255});
             }
             return b;
         }()},
    };
    for (const Case& c : cases) {
        const Image image = decode_image(Bytes(c.file.begin(), c.file.end()), "in.bmp");
        EXPECT_EQ(image.width, c.width) << c.what;
        EXPECT_EQ(image.height, c.height) << c.what;
        EXPECT_EQ(image.pixels, c.pixels) << c.what;
    }
    const std::string rle = bmp(2, 2, 8, 1, palette, std::string(8, '\0'));
    EXPECT_THROW(decode_image(Bytes(rle.begin(), rle.end()), "in.bmp"), RunError) << "RLE";
}

// Alpha is written when the first image has it, and is its alpha; the second image's alpha masks
// the effect and adds no channel. Lossy formats at their defaults, standard input and output.
TEST(ImageFiles, AlphaStandardStreamsAndLossyFormats) {
    Folder folder;
    const Image rgba = pattern_image(16, 8, 3, false), rgb = pattern_image(16, 8, 4, true);
    write_image(folder / "rgba.png", rgba);
    write_image(folder / "rgb.png", rgb);
    struct Case {
        const char* first;
        const char* second;
        int bands;
        Image want;
    };
    const Case cases[] = {{"rgb.png", "rgb.png", 3, expected_composite(rgb, rgb, 4, 50)},
                          {"rgba.png", "rgb.png", 4, expected_composite(rgba, rgb, 4, 50)},
                          {"rgb.png", "rgba.png", 3, expected_masked(rgb, rgba, 4, 50)}};
    for (const Case& c : cases) {
        const ChildResult r = veltrane({"blend", folder / c.first, folder / c.second, "-o",
                                        folder / "out.png", "--mode", "4", "--opacity", "50"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(header_of(folder / "out.png").bands, c.bands) << c.first << " + " << c.second;
        EXPECT_EQ(read_image(folder / "out.png").pixels, c.want.pixels) << c.first;
    }

    // Standard input as the first or second image, standard output as PNG or --format.
    const ChildResult piped = shell("cd '" + folder.path() +
                                    "' && cat rgba.png | \"$VELTRANE\" blend - rgb.png -o - "
                                    "--mode 4 --opacity 50 > piped.png && "
                                    "\"$VELTRANE\" blend rgba.png - -o - --format tif --mode 4 "
                                    "--opacity 50 < rgb.png > piped.tif");
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(read_image(folder / "piped.png").pixels, cases[1].want.pixels);
    EXPECT_EQ(read_image(folder / "piped.tif").pixels, cases[1].want.pixels);

    // JPEG and lossy WebP: the size and a close likeness; a lower quality makes a smaller file.
    for (const char* name : {"out.jpg", "out.webp"}) {
        for (const char* quality : {"90", "30"}) {
            const ChildResult r = veltrane({"blend", folder / "rgb.png", folder / "rgb.png", "-o",
                                            folder / (quality + std::string(name)), "--quality",
                                            quality});
            ASSERT_EQ(r.exit_code, 0) << name << r.err;
        }
        const Header h = header_of(folder / (std::string("90") + name));
        EXPECT_EQ(h.width, 16);
        EXPECT_EQ(h.height, 8);
        EXPECT_LT(fs::file_size(folder / (std::string("30") + name)),
                  fs::file_size(folder / (std::string("90") + name)))
            << name;
    }
}

// A file stored turned (EXIF orientation 6: turn 90 degrees clockwise to show) is turned upright,
// so it matches its upright twin; --no-rotate takes it as stored.
TEST(ImageFiles, ExifOrientationTurnsTheImageUpright) {
    Folder folder;
    const Image upright = pattern_image(12, 5, 5, true), other = pattern_image(12, 5, 6, true);
    write_image(folder / "upright.png", upright);
    write_image(folder / "other.png", other);
    // Stored as the upright image turned 90 degrees anticlockwise, tagged 6.
    Image stored = make_image(5, 12);
    for (int y = 0; y < 12; ++y) {
        for (int x = 0; x < 5; ++x) {
            std::copy_n(upright.pixel(11 - y, x), 4, stored.pixel(x, y));
        }
    }
    write_image(folder / "stored.tif", stored);
    {
        VipsImage* image = vips_image_new_from_file((folder / "stored.tif").c_str(), nullptr);
        ASSERT_NE(image, nullptr);
        VipsImage* copy = nullptr;
        ASSERT_EQ(vips_copy(image, &copy, nullptr), 0);
        vips_image_set_int(copy, "orientation", 6);
        ASSERT_EQ(vips_tiffsave(copy, (folder / "turned.tif").c_str(), nullptr), 0);
        g_object_unref(copy);
        g_object_unref(image);
    }
    const ChildResult r = veltrane({"blend", folder / "turned.tif", folder / "other.png", "-o",
                                    folder / "out.png", "--mode", "Screen"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_image(folder / "out.png").pixels,
              expected_composite(upright, other, 10, 100).pixels);

    const ChildResult kept = veltrane({"blend", folder / "turned.tif", folder / "other.png", "-o",
                                       folder / "kept.png", "--no-rotate"});
    EXPECT_EQ(kept.exit_code, 1);
    EXPECT_NE(kept.err.find("is 5 x 12 pixels but"), std::string::npos) << kept.err;
}

// What the command refuses before it touches a file: usage errors, exit status 2.
TEST(ImageFiles, UsageErrorsWriteNothing) {
    Folder folder;
    write_image(folder / "a.png", pattern_image(4, 4, 7, true));
    const std::string a = folder / "a.png";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-o", folder / "out.xyz"}, "cannot tell the output format from the extension \".xyz\""},
        {{"-o", folder / "out"}, "a name without extension"},
        {{"-o", folder / "out.png", "--format", "gif"}, "unknown output format \"gif\""},
        {{"-o", folder / "out.jpg", "--quality", "101"}, "quality must be between 1 and 100"},
        {{"-o", folder / "out.jpg", "--quality", "0"}, "quality must be between 1 and 100"},
        {{"-o", folder / "out.png", "--compression", "10"}, "between 0 and 9"},
        {{"-o", folder / "out.png", "--compression", "-1"}, "between 0 and 9"},
        {{"-o", folder / "out.png", "--threads", "-2"}, "thread count"},
    };
    const auto before = folder.names();
    for (const Case& c : cases) {
        std::vector<std::string> args = {"blend", a, a};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = veltrane(args);
        EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(folder.names(), before) << c.message;
    }
    const ChildResult twice = veltrane({"blend", "-", "-", "-o", folder / "out.png"});
    EXPECT_EQ(twice.exit_code, 2);
    EXPECT_NE(twice.err.find("standard input (-) can be only one"), std::string::npos);
}

// Inputs that are no image file: devices, FIFOs, folders, standard input from a device, and files
// far larger than any image of the bound (sparse here, so they cost no disk) are refused at once
// with the reason, before anything is decoded.
TEST(ImageFiles, NonRegularAndHugeInputsAreRefused) {
    Folder folder;
    const std::string a = folder / "a.png";
    write_image(a, pattern_image(8, 8, 12, true));
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0644), 0);
    fs::create_directory(folder / "dir.png");
    // A 1 x 1 PNG followed by 2.5 GB of zeros, and a file of 17.2 GB.
    const std::string head = read_bytes(a).substr(0, 33);
    write_bytes(folder / "sparse.png", head);
    fs::resize_file(folder / "sparse.png", uint64_t{2500} << 20);
    write_bytes(folder / "huge.png", head);
    fs::resize_file(folder / "huge.png", (uint64_t{1} << 34) + (uint64_t{1} << 30));
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"/dev/zero", "/dev/zero: is not a regular file"},
        {folder / "fifo", "fifo: is not a regular file"},
        {folder / "dir.png", "dir.png: is a folder"},
        {folder / "huge.png", "huge.png: the file is too large"},
        {folder / "sparse.png", "sparse.png: the image is corrupt or truncated"},
    };
    for (const Case& c : cases) {
        const ChildResult r = veltrane({"blend", c.input, a, "-o", folder / "out.png"});
        EXPECT_EQ(r.exit_code, 1) << c.input << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const ChildResult zero =
        shell("exec \"$VELTRANE\" blend - '" + a + "' -o '" + (folder / "out.png") + "' < /dev/zero");
    EXPECT_EQ(zero.exit_code, 1);
    EXPECT_NE(zero.err.find("-: standard input is a device"), std::string::npos) << zero.err;
    EXPECT_FALSE(fs::exists(folder / "out.png"));
}

// A PNG declaring 1 x 1 pixel whose data inflates to 256 MiB costs no more memory than its
// declared size needs (the largest child so far, all of them small, stays far below it).
TEST(ImageFiles, DecompressionBombCostsItsDeclaredSize) {
    Folder folder;
    const std::string path = folder / "bomb.png";
    write_bytes(path, std::string("\x89PNG\r\n\x1a\n", 8) +
                          png_chunk("IHDR", be32(1) + be32(1) + std::string("\x08\x02\0\0\0", 5)) +
                          png_chunk("IDAT", zeros_zlib(uint64_t{256} << 20)) +
                          png_chunk("IEND", ""));
    const ChildResult r = veltrane({"blend", path, path, "-o", folder / "out.png"});
    EXPECT_TRUE(r.exited) << r.how;
    rusage usage = {};
    getrusage(RUSAGE_CHILDREN, &usage);
    EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "KiB at the peak of the largest child";
}

// ---- Outputs ----

struct Composite {
    Folder folder;
    std::string a = folder / "a.png", b = folder / "b.png";
    Image want;
    Composite() {
        const Image first = pattern_image(40, 30, 8, true), second = pattern_image(40, 30, 9, true);
        write_image(a, first);
        write_image(b, second);
        want = expected_composite(first, second, 4, 100);
    }
    ChildResult run(const std::string& out) const {
        return veltrane({"blend", a, b, "-o", out, "--mode", "Multiply"});
    }
    // No temporary file is left in the folder.
    void expect_no_temporary(const std::string& what) const {
        for (const auto& name : folder.names()) {
            EXPECT_NE(name[0], '.') << what << ": " << name << " left behind";
        }
    }
};

mode_t mode_of(const std::string& path) {
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

TEST(OutputFiles, LinksModesAndOutputEqualToInput) {
    Composite c;
    // A mode-600 file keeps its mode.
    write_bytes(c.folder / "private.png", "old");
    chmod((c.folder / "private.png").c_str(), 0600);
    ASSERT_EQ(c.run(c.folder / "private.png").exit_code, 0);
    EXPECT_EQ(mode_of(c.folder / "private.png") & 07777, 0600u);
    EXPECT_EQ(read_image(c.folder / "private.png").pixels, c.want.pixels);

    // A symbolic link stays a link; its target gets the image and keeps its mode.
    write_bytes(c.folder / "target.png", "old");
    chmod((c.folder / "target.png").c_str(), 0640);
    fs::create_symlink("target.png", c.folder / "link.png");
    ASSERT_EQ(c.run(c.folder / "link.png").exit_code, 0);
    EXPECT_TRUE(S_ISLNK(mode_of(c.folder / "link.png")));
    EXPECT_EQ(mode_of(c.folder / "target.png") & 07777, 0640u);
    EXPECT_EQ(read_image(c.folder / "target.png").pixels, c.want.pixels);

    // A link to nothing yet: its target is created.
    fs::create_symlink("new.png", c.folder / "dangling.png");
    ASSERT_EQ(c.run(c.folder / "dangling.png").exit_code, 0);
    EXPECT_EQ(read_image(c.folder / "new.png").pixels, c.want.pixels);

    // Two hard links keep showing one file.
    write_bytes(c.folder / "one.png", "old");
    fs::create_hard_link(c.folder / "one.png", c.folder / "two.png");
    ASSERT_EQ(c.run(c.folder / "one.png").exit_code, 0);
    EXPECT_EQ(fs::hard_link_count(c.folder / "two.png"), 2u);
    EXPECT_EQ(read_image(c.folder / "two.png").pixels, c.want.pixels);

    // The output may be an input.
    const std::string copy = c.folder / "copy.png";
    fs::copy_file(c.a, copy);
    ASSERT_EQ(veltrane({"blend", copy, c.b, "-o", copy, "--mode", "Multiply"}).exit_code, 0);
    EXPECT_EQ(read_image(copy).pixels, c.want.pixels);
    c.expect_no_temporary("links and modes");
}

TEST(OutputFiles, DevicesAndFifosAreWrittenNeverReplaced) {
    Composite c;
    // A FIFO: a reader gets the whole PNG, and the FIFO stays a FIFO.
    const std::string fifo = c.folder / "fifo.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] { received = read_bytes(fifo); });
    const ChildResult r = c.run(fifo);
    reader.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
    write_bytes(c.folder / "from-fifo.png", received);
    EXPECT_EQ(read_image(c.folder / "from-fifo.png").pixels, c.want.pixels);

    // A character device (the null device, made here) stays a device.
    // (A container may deny even root the making of device nodes; then there is none to try.)
    const std::string null = c.folder / "null";
    if (geteuid() == 0 && mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        const ChildResult d = c.run(null);
        EXPECT_EQ(d.exit_code, 0) << d.err;
        EXPECT_TRUE(S_ISCHR(mode_of(null)));
    }

    // /dev/stdout (here the deleted temporary file the test reads back): written directly, PNG.
    const ChildResult piped = c.run("/dev/stdout");
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    write_bytes(c.folder / "from-stdout.png", piped.out);
    EXPECT_EQ(read_image(c.folder / "from-stdout.png").pixels, c.want.pixels);

    // A folder is refused.
    fs::create_directory(c.folder / "dir.png");
    const ChildResult dir = c.run(c.folder / "dir.png");
    EXPECT_EQ(dir.exit_code, 1);
    EXPECT_NE(dir.err.find("dir.png: is a folder"), std::string::npos) << dir.err;
    c.expect_no_temporary("devices");
}

TEST(OutputFiles, UnwritablePlacesFailAndKeepTheOldFile) {
    Composite c;
    fs::create_directory(c.folder / "ro");
    write_bytes(c.folder / "ro/out.png", "precious");
    write_bytes(c.folder / "readonly.png", "precious");
    chmod((c.folder / "readonly.png").c_str(), 0444);
    chmod((c.folder / "ro").c_str(), 0555);
    if (geteuid() != 0) {  // root writes where the modes say no one may
        for (const std::string name : {"ro/out.png", "readonly.png"}) {
            const ChildResult r = c.run(c.folder / name);
            EXPECT_EQ(r.exit_code, 1) << name;
            EXPECT_NE(r.err.find(name + ": cannot write"), std::string::npos) << r.err;
            EXPECT_EQ(read_bytes(c.folder / name), "precious");
        }
    }
    // A missing folder is made, as a sequence's is; one that cannot be made is an error.
    const ChildResult r = c.run(c.folder / "missing/out.png");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(c.folder / "missing/out.png"));
    if (geteuid() != 0) {
        const ChildResult denied = c.run(c.folder / "ro/missing/out.png");
        EXPECT_EQ(denied.exit_code, 1);
        EXPECT_NE(denied.err.find("ro/missing: cannot make the output's folder"), std::string::npos)
            << denied.err;
    }
    chmod((c.folder / "ro").c_str(), 0755);
    c.expect_no_temporary("unwritable");
}

// Runs the command in a child of our own, its standard input the pipe `input` (-1: none), with
// a file size limit when `size_limit` > 0; returns the process id.
pid_t start_veltrane(const std::vector<std::string>& args, int input, rlim_t size_limit) {
    // Everything the child needs is made before fork: other threads may hold the allocator.
    const std::string program = executable_folder() + "veltrane";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (input >= 0) dup2(input, STDIN_FILENO);
        if (size_limit > 0) {
            const rlimit limit = {size_limit, size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (int s : {SIGINT, SIGTERM, SIGXFSZ}) signal(s, SIG_DFL);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM and SIGINT while the output is being written, and SIGXFSZ when the file outgrows the
// size limit, leave the old output as it was and no temporary file.
TEST(OutputFiles, SignalsLeaveNoTemporaryBehind) {
    Composite c;
    write_bytes(c.folder / "out.png", "precious");
    // A plug-in that takes a fifth of a second a strip keeps the output being written.
    write_image(c.folder / "big.png", pattern_image(400, 300, 10, true));
    write_image(c.folder / "big-b.png", pattern_image(400, 300, 11, true));
    const std::string slow = executable_folder() + "libveltrane_slow.so";
    for (int signal_number : {SIGTERM, SIGINT}) {
        const pid_t pid =
            start_veltrane({"blend", c.folder / "big.png", c.folder / "big-b.png", "-o",
                            c.folder / "out.png", "--plugin", slow, "--threads", "1"},
                           -1, 0);
        bool temporary = false;
        for (int i = 0; i < 300 && !temporary; ++i) {
            for (const auto& name : c.folder.names()) temporary |= name.rfind(".out.png.", 0) == 0;
            if (!temporary) usleep(10000);
        }
        EXPECT_TRUE(temporary) << strsignal(signal_number) << ": a temporary while writing";
        kill(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        EXPECT_EQ(read_bytes(c.folder / "out.png"), "precious") << strsignal(signal_number);
        c.expect_no_temporary(strsignal(signal_number));
    }
    const pid_t pid = start_veltrane(
        {"blend", c.a, c.b, "-o", c.folder / "out.png", "--compression", "0"}, -1, 1024);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_EQ(read_bytes(c.folder / "out.png"), "precious");
    c.expect_no_temporary("SIGXFSZ");
}

}  // namespace
}  // namespace veltrane::testing
