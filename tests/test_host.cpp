// The veltrane command run as a user runs it: its output files compared with direct Process calls
// on the same pixels, every kind of bad input with its message, exit status and untouched output,
// the contact sheet, info, and validate on our plug-in and on deliberately broken ones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "contract/checks.h"
#include "host/Session.h"
#include "host/commands.h"
#include "host/errors.h"
#include "host/image.h"
#include "host/sequence.h"
#include "hostkit/Canvas.h"
#include "hostkit/ChildProcess.h"
#include "support/files.h"
#include "support/plugin_under_test.h"
#include "veltrane/version.h"
#include "stb_image_write.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Suffix for the program file: the Windows build's executable ends in ".exe", so veltrane()
// appends this to the program name.
const std::string kExe = ".exe";
// Builds the path by plain concatenation, for example "veltrane_x87" becomes the executable folder
// followed by "veltrane_x87.dll", so executable_folder() must already end in a separator.
std::string library_file(const std::string& name) { return executable_folder() + name + ".dll"; }
#else
// Empty here, so the program path is the executable folder followed by plain "veltrane".
const std::string kExe;
// Adds the "lib" prefix and ".so" suffix: "veltrane" becomes the executable folder followed by
// "libveltrane.so", so "veltrane_crash" becomes "libveltrane_crash.so" in the same folder.
std::string library_file(const std::string& name) {
    return executable_folder() + "lib" + name + ".so";
}
#endif

// Takes the arguments by value so the program path can be put in front as the first argument
// without touching the caller's vector; each call starts a fresh child process and returns its
// status and both output streams.
ChildResult veltrane(std::vector<std::string> args) {
    args.insert(args.begin(), executable_folder() + "veltrane" + kExe);
    return run_child(args, 300);
}

// Parameters come in the order the bytes are stored in each pixel: byte 0 blue, 1 green, 2 red, 3
// alpha, as the host passes pixels to the plug-in.
Image uniform_image(int32_t width, int32_t height, uint8_t blue, uint8_t green, uint8_t red,
                    uint8_t alpha) {
    Image image = make_image(width, height);
    // Steps four bytes at a time, so the vector's size must be width * height * 4; for 3 x 2
    // pixels that is 24 bytes, or 6 pixels.
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = blue;
        image.pixels[i + 1] = green;
        image.pixels[i + 2] = red;
        image.pixels[i + 3] = alpha;
    }
    return image;
}

// Every output is compared with expected_masked, built from direct Process calls on the same
// pixels, so any difference shows up in how the command reads options or handles files, not in the
// blending itself.
TEST(HostBlend, WritesWhatProcessStores) {
    Folder folder;
    const Image first = pattern_image(37, 23, 1), second = pattern_image(37, 23, 2);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    // The PNG round trip must lose nothing; otherwise later mismatches could come from the file
    // format rather than from the composite.
    ASSERT_EQ(read_image(folder / "a.png").pixels, first.pixels) << "PNG keeps every byte";

    struct Case {
        std::string mode;
        int index;
        std::string opacity;
    };
    // Several spellings must map to one index: "multiply", "Multiply" and "4" all give 4, and
    // "Andy's Softlight" and "andys-softlight" both give 17. Opacities of 150 and -50 lie outside
    // 0-100 yet must still succeed and match expected_masked at that same value.
    const Case cases[] = {
        {"Dark", 0, "100"},
        {"multiply", 4, "50"},
        {"Multiply", 4, "50%"},
        {"4", 4, "150"},
        {"HardLight", 12, "-50"},
        {"ps softlight", 13, "100"},
        {"Andy's Softlight", 17, "70"},
        {"andys-softlight", 17, "33.3"},
        {"GRAINMERGE", 27, "100"},
        {"27", 27, "0"},
    };
    for (const Case& c : cases) {
        // Every case writes the same out.png, overwriting the last, which is why only one out.png
        // appears in the final listing.
        const std::string out = folder / "out.png";
        const ChildResult r = veltrane({"blend", folder / "a.png", folder / "b.png", "-o", out,
                                        "--mode", c.mode, "--opacity", c.opacity});
        // An assertion rather than an expectation: if the run failed, out.png would still hold the
        // previous case's result and the pixel comparison below would mislead.
        ASSERT_TRUE(r.exited && r.exit_code == 0) << c.mode << ": " << r.how << "\n" << r.err;
        // std::stod reads the leading number and stops at the first character it cannot use, so
        // "50%" gives 50 and "33.3" gives 33.3, the same value the command should derive from the
        // text.
        EXPECT_EQ(read_image(out).pixels,
                  expected_masked(first, second, c.index, std::stod(c.opacity)).pixels)
            << "--mode " << c.mode << " --opacity " << c.opacity;
    }
    // Without --mode and --opacity: Dark at 100.
    const ChildResult r =
        veltrane({"blend", folder / "a.png", folder / "b.png", "-o", folder / "default.png"});
    // The default run must use mode 0 at 100, checked against expected_masked with exactly those
    // arguments.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_image(folder / "default.png").pixels,
              expected_masked(first, second, 0, 100).pixels);
    // --ignore-alpha: every pixel at the opacity, as one Process call stores it.
    const ChildResult ignore = veltrane({"blend", folder / "a.png", folder / "b.png", "-o",
                                         folder / "ignore.png", "--mode", "Screen", "--opacity",
                                         "60", "--ignore-alpha"});
    ASSERT_EQ(ignore.exit_code, 0) << ignore.err;
    // expected_composite runs one Process call over the whole image with no alpha mask; mode 10 is
    // the Screen the command was asked for.
    EXPECT_EQ(read_image(folder / "ignore.png").pixels,
              expected_composite(first, second, 10, 60).pixels);
    // The exact list of five names proves no temporary or extra file was left beside the outputs
    // after eleven runs.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"a.png", "b.png", "default.png",
                                                        "ignore.png", "out.png"}));
}

// Red reaches the plug-in as byte 2: Overlay treats byte 2 alone differently. A = 50, B = 200
// stores 78 in byte 2 and 166 in bytes 0 and 1; the output keeps the first image's alpha.
TEST(HostBlend, RedIsByteTwoAndAlphaComesFromFirst) {
    Folder folder;
    // All three colour bytes of each input are equal, so any difference between output bytes 0, 1
    // and 2 can only come from the mode treating byte positions differently. The first image's
    // alpha of 77 is distinct from the second's 255, so the check can tell which image the output
    // alpha came from.
    write_image(folder / "a.png", uniform_image(3, 2, 50, 50, 50, 77));
    write_image(folder / "b.png", uniform_image(3, 2, 200, 200, 200, 255));
    const ChildResult r = veltrane(
        {"blend", folder / "a.png", folder / "b.png", "-o", folder / "o.png", "--mode", "Overlay"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image out = read_image(folder / "o.png");
    // Every one of the 6 pixels is checked, so a single pixel handled differently would also be
    // caught.
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        EXPECT_EQ(out.pixels[i + 2], 78) << "red";
        EXPECT_EQ(out.pixels[i + 1], 166) << "green";
        EXPECT_EQ(out.pixels[i], 166) << "blue";
        EXPECT_EQ(out.pixels[i + 3], 77) << "alpha of the first image";
    }
}

// A well-formed PNG header for an image of 40000 x 30000 pixels: beyond the bound of 2^30.
std::string huge_png() {
    // The std::string is built with an explicit length of 13 because the data holds zero bytes,
    // and a plain C string would end at the first of them. No pixel data follows the header, so
    // the "too large" message this file must get has to be reached from the header alone.
    const std::string ihdr{"\x00\x00\x9C\x40\x00\x00\x75\x30\x08\x06\x00\x00\x00", 13};
    // The 8-byte signature is also given an explicit length; the file ends right after the IHDR
    // and IEND chunks.
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IEND", "");
}

// Input PNGs of every colour type become B, G, R, A bytes.
TEST(HostImages, GreyRgbAndPalettePngsBecomeBgra) {
    Folder folder;
    // Writes a 2 x 2 PNG with comp samples a pixel into memory, 2 * comp bytes a row, then to
    // disk. Success is judged by whether stb produced any bytes, not by its return value, which is
    // ignored.
    auto write_png = [](const std::string& path, int comp, const uint8_t* pixels) {
        std::string bytes;
        // A lambda with no captures converts to the plain function pointer stb needs; the
        // std::string comes back through the context pointer, here &bytes.
        auto append = [](void* to, void* data, int size) {
            static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
        };
        stbi_write_png_to_func(append, &bytes, 2, 2, comp, pixels, 2 * comp);
        write_bytes(path, bytes);
        return !bytes.empty();
    };
    // One grey sample a pixel: each becomes equal blue, green and red with alpha 255, so 100
    // becomes 100, 100, 100, 255.
    const uint8_t grey[] = {0, 100, 200, 255};
    ASSERT_TRUE(write_png(folder / "grey.png", 1, grey));
    // Grey and alpha pairs: (10, 20) becomes blue, green and red 10 with alpha 20.
    const uint8_t grey_alpha[] = {10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_TRUE(write_png(folder / "ga.png", 2, grey_alpha));
    // Samples in R, G, B order, so the expected bytes come out reversed: 200, 100, 50 becomes 50,
    // 100, 200, 255.
    const uint8_t rgb[] = {200, 100, 50, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(write_png(folder / "rgb.png", 3, rgb));

    // A palette PNG: three colours, the second half transparent, pixels 0 1 / 2 1.
    const std::string ihdr{"\x00\x00\x00\x02\x00\x00\x00\x02\x08\x03\x00\x00\x00", 13};
    const std::string plte{"\xC8\x64\x32\x0A\x14\x1E\xFF\x00\x80", 9};
    const std::string trns{"\xFF\x80", 2};
    const std::string idat = zlib(std::string("\0\0\x01\0\x02\x01", 6));  // filter byte, indices
    write_bytes(folder / "palette.png", std::string("\x89PNG\r\n\x1a\n", 8) +
                                            png_chunk("IHDR", ihdr) + png_chunk("PLTE", plte) +
                                            png_chunk("tRNS", trns) + png_chunk("IDAT", idat) +
                                            png_chunk("IEND", ""));

    using Bytes = std::vector<uint8_t>;
    // Each expected vector holds 16 bytes: four pixels of B, G, R, A in row order.
    EXPECT_EQ(read_image(folder / "grey.png").pixels,
              (Bytes{0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255}));
    EXPECT_EQ(read_image(folder / "ga.png").pixels,
              (Bytes{10, 10, 10, 20, 30, 30, 30, 40, 50, 50, 50, 60, 70, 70, 70, 80}));
    EXPECT_EQ(read_image(folder / "rgb.png").pixels,
              (Bytes{50, 100, 200, 255, 3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}));
    // Palette index 1 appears twice, at pixels 1 and 3, both with alpha 128. The third palette
    // entry lies beyond the two tRNS entries and so is read as opaque, 255, as PNG specifies for
    // entries the table does not cover.
    EXPECT_EQ(read_image(folder / "palette.png").pixels,
              (Bytes{50, 100, 200, 255, 30, 20, 10, 128, 128, 0, 255, 255, 30, 20, 10, 128}));
}

// Every bad command line must end with its expected status, a message on standard error, the
// earlier out.png unchanged and no new file in the folder.
TEST(HostBadInput, ClearMessageExitStatusAndNoLostFile) {
    Folder folder;
    const std::string a = folder / "a.png", b = folder / "b.png", out = folder / "out.png";
    write_image(a, pattern_image(64, 48, 3));
    write_image(b, pattern_image(64, 48, 4));
    write_image(folder / "small.png", pattern_image(10, 10, 5));
    // 1 x 20000 pixels: scaled by --fit cover onto a 64 x 48 FIRST, its width grows 64 times,
    // giving 64 x 1280000, the size the "fitted beyond the bound" message must name.
    write_image(folder / "thin.png", pattern_image(1, 20000, 5));
    write_bytes(folder / "empty.png", "");
    write_bytes(folder / "text.png", "this is not an image\n");
    const std::string whole = read_bytes(a);
    // Half of a valid PNG: the header reads correctly, but the pixel data stops short.
    write_bytes(folder / "truncated.png", whole.substr(0, whole.size() / 2));
    write_bytes(folder / "huge.png", huge_png());
    const std::string precious = "an earlier result that must survive";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;  // in standard error
    };
    // Never created, so the first case and the plug-in case both meet a missing file.
    const std::string missing = folder / "missing.png";
    // Status 1 marks problems found in files or their contents; status 2 marks command lines that
    // are wrong in themselves, such as an unknown mode, bad opacity text or a missing -o.
    const std::vector<Case> cases = {
        {"missing file", {"blend", missing, b, "-o", out}, 1, missing + ": cannot open"},
        {"empty file",
         {"blend", a, folder / "empty.png", "-o", out},
         1,
         "empty.png: the file is empty"},
        {"not an image", {"blend", folder / "text.png", b, "-o", out}, 1, "text.png: not an image"},
        {"truncated",
         {"blend", a, folder / "truncated.png", "-o", out},
         1,
         "truncated.png: the image is corrupt or truncated"},
        {"sizes differ",
         {"blend", a, folder / "small.png", "-o", out},
         1,
         "small.png is 10 x 10; to composite images of different sizes, place SECOND with "
         "--offset X,Y or --gravity, or scale it with --fit"},
        {"too large",
         {"blend", folder / "huge.png", b, "-o", out},
         1,
         "huge.png: the image is too large to hold"},
        {"plug-in missing", {"blend", a, b, "-o", out, "--plugin", missing}, 1, "missing.png: no such file"},
        {"fitted, truncated",
         {"blend", a, folder / "truncated.png", "-o", out, "--fit", "contain"},
         1,
         "truncated.png: the image is corrupt or truncated"},
        {"placed, truncated",
         {"blend", a, folder / "truncated.png", "-o", out, "--gravity", "South"},
         1,
         "truncated.png: the image is corrupt or truncated"},
        {"fitted beyond the bound",
         {"blend", a, folder / "thin.png", "-o", out, "--fit", "cover"},
         1,
         "would be 64 x 1280000 pixels, too large to hold"},
        {"unknown mode",
         {"blend", a, b, "-o", out, "--mode", "Darker"},
         2,
         "unknown mode \"Darker\""},
        {"mode index 28", {"blend", a, b, "-o", out, "--mode", "28"}, 2, "outside 0-27"},
        {"mode index -1", {"blend", a, b, "-o", out, "--mode", "-1"}, 2, "outside 0-27"},
        {"opacity text",
         {"blend", a, b, "-o", out, "--opacity", "half"},
         2,
         "the opacity must be a decimal number in percent, as 50 or 50%, not \"half\""},
        {"opacity nan", {"blend", a, b, "-o", out, "--opacity", "nan"}, 2, "decimal number"},
        {"no output", {"blend", a, b}, 2, "no output: name it with -o OUT"},
        {"no second image", {"blend", a, "-o", out}, 2, "SECOND is missing"},
        {"no command", {}, 2, "Usage: veltrane"},
        {"unknown command", {"mix", a, b}, 2, "unknown command \"mix\""},
        {"sheet, sizes differ", {"sheet", a, folder / "small.png", "-o", out}, 1, "different sizes"},
        {"sheet, corrupt", {"sheet", a, folder / "truncated.png", "-o", out}, 1, "truncated.png"},
        {"sheet, opacity text", {"sheet", a, b, "-o", out, "--opacity", "x"}, 2, "decimal number"},
    };
    // Written before the listing is taken, so out.png is part of the baseline that every case's
    // listing must match.
    write_bytes(out, precious);
    const auto files_before = folder.names();
    for (const Case& c : cases) {
        // Rewritten before each case, so one case that changed the file cannot make a later case
        // pass or fail.
        write_bytes(out, precious);
        const ChildResult r = veltrane(c.args);
        EXPECT_TRUE(r.exited) << c.what << ": " << r.how;
        // The stream is printed with the status, so a wrong status shows what the program said.
        EXPECT_EQ(r.exit_code, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": standard error says\n"
                                                            << r.err;
        EXPECT_FALSE(r.err.empty()) << c.what;
        // A failing run must not replace or truncate an existing output, even partly.
        EXPECT_EQ(read_bytes(out), precious) << c.what << ": the existing output was touched";
        // Any temporary or half-written file left behind would change the listing.
        EXPECT_EQ(folder.names(), files_before) << c.what << ": files left behind";
    }
}

// Searches standard output for fixed texts, including column-aligned labels whose exact spacing is
// part of the expected output.
TEST(HostInfo, ShowsEverythingThePlugInAnswers) {
    const ChildResult r = veltrane({"info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* text :
         {"Veltrane", "com.veltrane.blend", "This is a sample", "0x00483D38", "0x00828282",
          "Integer A        70", "Integer B        3", "Parameters       2", "Opacity",
          "range          0 to 27", "range          0 to 100", "3 (item list)", "0 (number)"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    for (size_t i = 0; i < mode_names().size(); ++i) {
        // Each mode index has a line that starts "item " and its number.
        const std::string line = "item " + std::to_string(i);
        // The trailing space keeps "item 1" from matching the start of "item 12" or any other
        // two-digit index.
        const auto at = r.out.find(line + " ");
        ASSERT_NE(at, std::string::npos) << line;
        // The search starts at the item's own line, so a name shown only above it, under an
        // earlier item, does not count.
        EXPECT_NE(r.out.find(mode_names()[i], at), std::string::npos) << mode_names()[i];
    }
}

// Sheet layout: tiles of the input's size (here 160 x 100) in 7 columns with gaps of 6, a title of
// two-pixel text (18 rows) and a gap above them, under each tile a caption line of 9 + 2 rows.
TEST(HostSheet, TwentyEightLabelledTilesOfTheComposites) {
    Folder folder;
    const Image first = pattern_image(160, 100, 6), second = pattern_image(160, 100, 7);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    const ChildResult r = veltrane({"sheet", folder / "a.png", folder / "b.png", "-o",
                                    folder / "sheet.png", "--opacity", "80"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image sheet = read_image(folder / "sheet.png");
    // kTitle 24 is the 18 text rows plus a gap; kCaption 11 is 9 + 2 rows.
    constexpr int kGap = 6, kTitle = 18 + kGap, kCaption = 11;
    // 6 + 7 * (160 + 6) = 1168 pixels wide.
    ASSERT_EQ(sheet.width, kGap + 7 * (160 + kGap));
    // 28 modes in 7 columns make 4 rows: 6 + 24 + 4 * (100 + 11 + 6) = 498 pixels high.
    ASSERT_EQ(sheet.height, kGap + kTitle + 4 * (100 + kCaption + kGap));

    for (int mode = 0; mode < 28; ++mode) {
        const Image want = expected_masked(first, second, mode, 80);
        // Tile position of a mode: mode 9 sits in column 2, row 1, so left = 6 + 2 * 166 = 338 and
        // top = 6 + 24 + 117 = 147.
        const int left = kGap + (mode % 7) * (160 + kGap);
        const int top = kGap + kTitle + (mode / 7) * (100 + kCaption + kGap);
        // Below the label the tile is the composite, made opaque.
        bool same_below = true;
        // Rows 50 to 99 of the tile lie below the label, where the tile must be exactly the
        // composite.
        for (int y = 50; y < 100; ++y) {
            for (int x = 0; x < 160; ++x) {
                const uint8_t* got = sheet.pixel(left + x, top + y);
                const uint8_t* expect = want.pixel(x, y);
                // Colour bytes must equal the composite, and alpha must be 255 whatever alpha the
                // composite had.
                same_below = same_below && std::equal(got, got + 3, expect) && got[3] == 255;
            }
        }
        EXPECT_TRUE(same_below) << mode_names()[mode];
        // The label sits 25 pixels down; where it is drawn the tile differs from the composite.
        int changed = 0;
        // Rows 25 to 44 hold the label; more than 40 pixels there must differ from the composite,
        // or no label was drawn.
        for (int y = 25; y < 45; ++y) {
            for (int x = 0; x < 160; ++x) {
                changed += !std::equal(sheet.pixel(left + x, top + y),
                                       sheet.pixel(left + x, top + y) + 3, want.pixel(x, y));
            }
        }
        EXPECT_GT(changed, 40) << mode_names()[mode] << ": no label";
    }
}

TEST(HostSheet, WideInputsShrinkToTilesOf512) {
    Folder folder;
    // At 1100 pixels wide the inputs are wider than a tile of 512, so they must shrink: 200 * 512
    // / 1100 = 93.09 gives the 93 rows below.
    write_image(folder / "a.png", pattern_image(1100, 200, 8));
    write_image(folder / "b.png", pattern_image(1100, 200, 9));
    const ChildResult r =
        veltrane({"sheet", folder / "a.png", folder / "b.png", "-o", folder / "sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image sheet = read_image(folder / "sheet.png");
    // Tiles of 512 x 93; captions at scale 2 (22 rows), the title at scale 3 (27 rows + 6).
    EXPECT_EQ(sheet.width, 6 + 7 * (512 + 6));
    // 6 + 33 + 4 * (93 + 22 + 6) = 523 pixels high.
    EXPECT_EQ(sheet.height, 6 + 33 + 4 * (93 + 22 + 6));
}

TEST(HostShrink, AveragesBoxes) {
    Image image = make_image(4, 2);
    for (int x = 0; x < 4; ++x) {
        // Only byte 0 is set, to 40 per column and 20 per row, so each 2 x 2 box has a known mean.
        for (int y = 0; y < 2; ++y) image.pixel(x, y)[0] = static_cast<uint8_t>(x * 40 + y * 20);
    }
    // Halves the width and the height: 4 x 2 pixels become 2 x 1, each output pixel the mean of a
    // 2 x 2 box.
    const Image half = shrink(image, 2, 1);
    // (0 + 40 + 20 + 60) / 4 = 30.
    EXPECT_EQ(half.pixel(0, 0)[0], 30);   // 0, 40, 20, 60
    // (80 + 120 + 100 + 140) / 4 = 110.
    EXPECT_EQ(half.pixel(1, 0)[0], 110);  // 80, 120, 100, 140
}

// Reduces a validate report to "VERDICT name" strings: only lines starting PASS, FAIL or SKIP are
// kept. The check name is read from column 6 up to the next space, so a line "FAIL  bounds
// Process wrote ..." becomes "FAIL bounds".
std::vector<std::string> verdicts(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        // The last line may have no newline; it then runs to the end of the text.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        if (line.rfind("PASS", 0) == 0 || line.rfind("FAIL", 0) == 0 ||
            line.rfind("SKIP", 0) == 0) {
            // If no space follows the name, find gives npos, and substr takes the rest of the
            // line.
            lines.push_back(line.substr(0, 4) + " " + line.substr(6, line.find(' ', 6) - 6));
        }
        // Past the last newline, start becomes out.size() or more and the loop ends.
        start = end + 1;
    }
    return lines;
}

// Whole-string match: "PASS load" does not match "PASS loader".
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HostValidate, PassesOurPlugInTheSameOnEveryRun) {
    // The default library and the same library named explicitly must give byte-identical reports.
    const ChildResult first = veltrane({"validate"});
    const ChildResult second = veltrane({"validate", library_file("veltrane")});
    ASSERT_TRUE(first.exited) << first.how;
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    const auto lines = verdicts(first.out);
    // Exactly one verdict line per check in contract::checks(), so a check that printed nothing,
    // or twice, is caught.
    EXPECT_EQ(lines.size(), contract::checks().size()) << first.out;
    for (const auto& line : lines) EXPECT_NE(line.substr(0, 4), "FAIL") << first.out;
#ifdef _WIN32
    EXPECT_TRUE(has(lines, "PASS stack-words")) << first.out;
    EXPECT_TRUE(has(lines, "PASS export-ordinals")) << first.out;
    EXPECT_TRUE(has(lines, "PASS failing-allocator")) << first.out;
    EXPECT_TRUE(has(lines, "PASS quiet-load")) << first.out;
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's runtime makes system calls of its own: the filter check skips itself.
    EXPECT_TRUE(has(lines, "SKIP system-call-filter")) << first.out;
#else
    EXPECT_TRUE(has(lines, "PASS system-call-filter")) << first.out;
#endif
    EXPECT_TRUE(has(lines, "PASS host-float-states")) << first.out;
    EXPECT_TRUE(has(lines, "PASS small-stack")) << first.out;
    EXPECT_TRUE(has(lines, "PASS guardless-stack")) << first.out;
    // Identical output across runs and across ways of naming the library means the report holds
    // nothing that varies, such as timings or addresses.
    EXPECT_EQ(first.out, second.out) << "the same library, named or by default, the same report";
    // A third run must match the first byte for byte.
    EXPECT_EQ(veltrane({"validate"}).out, first.out) << "the report is the same on every run";
}

// Each deliberately altered library must fail the one check aimed at its change while passing
// checks it does not touch, which shows each check singles out what it is for.
TEST(HostValidate, FailsBrokenBuilds) {
    const ChildResult x87 = veltrane({"validate", library_file("veltrane_x87")});
    EXPECT_EQ(x87.exit_code, 1) << x87.out;
    EXPECT_TRUE(has(verdicts(x87.out), "FAIL every-byte-pair")) << x87.out;
    // The x87 build must still pass constants, so only the byte results mark it out.
    EXPECT_TRUE(has(verdicts(x87.out), "PASS constants")) << x87.out;

    // Computes in the caller's floating-point state: right bytes in the default state only.
    const ChildResult host_float = veltrane({"validate", library_file("veltrane_host_float")});
    EXPECT_EQ(host_float.exit_code, 1) << host_float.out;
    EXPECT_TRUE(has(verdicts(host_float.out), "FAIL host-float-states")) << host_float.out;
    // The failure must name the floating-point state it was found in.
    EXPECT_NE(host_float.out.find("rounding down: "), std::string::npos) << host_float.out;
    EXPECT_TRUE(has(verdicts(host_float.out), "PASS every-byte-pair")) << host_float.out;
    EXPECT_TRUE(has(verdicts(host_float.out), "PASS small-stack")) << host_float.out;
#ifdef _WIN32
    const ChildResult hookc = veltrane({"validate", library_file("veltrane_hookc")});
    EXPECT_EQ(hookc.exit_code, 1) << hookc.out;
    EXPECT_TRUE(has(verdicts(hookc.out), "FAIL stack-words")) << hookc.out;
    // The finding must name the slot, the function and both word counts.
    EXPECT_NE(hookc.out.find("slot 13 HookC: removes 4 stack words, the contract says 5"),
              std::string::npos)
        << hookc.out;
    EXPECT_TRUE(has(verdicts(hookc.out), "PASS every-byte-pair")) << hookc.out;

    const ChildResult ordinals = veltrane({"validate", library_file("veltrane_ordinals")});
    EXPECT_EQ(ordinals.exit_code, 1) << ordinals.out;
    EXPECT_TRUE(has(verdicts(ordinals.out), "FAIL export-ordinals")) << ordinals.out;
    // Each listed finding must appear, including the swapped ordinals and the extra export.
    for (const char* finding : {"ordinal 3: GetPluginName, expected GetPluginID",
                                "ordinal 4: GetPluginID, expected GetPluginName",
                                "ordinal 6: GetPluginTest is exported besides the five"}) {
        EXPECT_NE(ordinals.out.find(finding), std::string::npos) << finding << "\n" << ordinals.out;
    }
#endif
}

// A plug-in that crashes inside checks must not end the run: every check still gets a verdict
// line, the crashes are reported as failures and the report repeats exactly on a second run.
TEST(HostValidate, ReportsACrashingPlugInAndCarriesOn) {
    const ChildResult r = veltrane({"validate", library_file("veltrane_crash")});
    ASSERT_TRUE(r.exited) << r.how;
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const auto lines = verdicts(r.out);
    EXPECT_EQ(lines.size(), contract::checks().size()) << r.out;
    EXPECT_TRUE(has(lines, "PASS load")) << r.out;
    EXPECT_TRUE(has(lines, "FAIL constants")) << r.out;
    EXPECT_TRUE(has(lines, "FAIL out-of-range-modes")) << r.out;
    // The crash is reported in words inside the failing check's text.
    EXPECT_NE(r.out.find("the check crashed with "), std::string::npos) << r.out;
    EXPECT_EQ(veltrane({"validate", library_file("veltrane_crash")}).out, r.out);
}

// A plug-in that ends the process, lets an exception out, hangs deaf to signals, writes past the destination on large
// images only, writes into a source or floods its output fails the check it breaks, with the reason
// in words, and validate still ends with a bounded report.
TEST(HostValidate, HostilePlugInsFailTheCheckTheyBreak) {
    // Each hostile library is paired with the verdict it must get and a phrase its reason must
    // contain.
    struct Case {
        const char* library;
        const char* verdict;
        const char* reason;
    } cases[] = {
        {"veltrane_exit_in_create", "FAIL load",
         "the process ended with exit status 0 before the check finished: the plug-in ended it"},
#ifdef _WIN32
        {"veltrane_throw_in_create", "FAIL load",
         "the process ended with exit status 3 (abort or an uncaught exception)"},
#else
        {"veltrane_throw_in_create", "FAIL load",
         "an exception left the plug-in or the check: thrown across the interface"},
#endif
        {"veltrane_hang", "FAIL parameter-block", "no answer within 2 seconds (--timeout)"},
        {"veltrane_past_destination", "FAIL bounds",
         "Process wrote 1 byte(s) past the end of the destination (mode 0 \"Dark\", 58 x 1 pixels)"},
        {"veltrane_writes_source", "FAIL bounds",
         "Process wrote the second source at byte 11, which it must not change (mode 0 \"Dark\", 1 x 3 "
         "pixels)"},
        {"veltrane_flood", "FAIL label", "printed more than 1048576 bytes; the check was stopped"},
    };
    for (const Case& c : cases) {
        // --timeout 2 keeps the hanging plug-in's check to 2 seconds, the value its expected
        // reason names.
        const ChildResult r = veltrane({"validate", "--timeout", "2", library_file(c.library)});
        ASSERT_TRUE(r.exited) << c.library << ": " << r.how;
        EXPECT_EQ(r.exit_code, 1) << c.library << "\n" << r.out;
        EXPECT_TRUE(has(verdicts(r.out), c.verdict)) << c.library << "\n" << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.library << "\n" << r.out;
        // At most 32 lines of at most 210 characters for each of the checks, however much the
        // plug-in prints (under AddressSanitizer several checks report its write at length).
        EXPECT_LT(r.out.size(), contract::checks().size() * 32 * 211) << c.library << ": the report is bounded";
    }
}

// A file that cannot be a plug-in gets one line on stderr naming it and the reason, and exit 1;
// a library of the other build says which build of veltrane to use.
TEST(HostValidate, AFileThatIsNoPlugInGetsOneLine) {
    Folder folder;
    write_bytes(folder / "text.dll", "not a library");
    // Header bytes padded with zeros to 64 bytes in all, 7 + 57.
    write_bytes(folder / "linux.so", std::string("\x7F" "ELF\x01\x01\x01", 7) + std::string(57, '\0'));
    // "MZ" and 62 zeros, 64 bytes in all.
    write_bytes(folder / "windows.dll", "MZ" + std::string(62, '\0'));
    struct Case {
        std::string file, reason;
    } cases[] = {
        {folder / "missing.dll", "missing.dll: no such file"},
#ifdef _WIN32
        {folder / "text.dll", "text.dll is not a Windows DLL"},
        {folder / "linux.so", "linux.so is a Linux (ELF) library; check it with the native build"},
#else
        {folder / "text.dll", "text.dll is not an ELF library"},
        {folder / "windows.dll", "windows.dll is a Windows DLL; check it with veltrane.exe"},
        {folder / "linux.so", "linux.so is a 32-bit ELF library"},
        {library_file("veltrane_gdi"), "is not a plug-in of this interface: exports Create_Plugin, "
                                       "GetCategory, GetPluginID, GetPluginName, Release_Plugin missing"},
#endif
    };
    for (const Case& c : cases) {
        const ChildResult r = veltrane({"validate", c.file});
        // Each non-plug-in file gets status 1, like a failed validation.
        EXPECT_EQ(r.exit_code, 1) << c.file;
        // Nothing may reach standard output: the whole answer is the one line on standard error.
        EXPECT_EQ(r.out, "") << c.file;
        // Exactly one newline means exactly one line, however the file failed.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A bare name is the file in the current folder, not the library beside the program.
TEST(HostValidate, ABareNameIsTheFileInTheCurrentFolder) {
    // The copy under the default library's name is the x87 build, which fails every-byte-pair;
    // that failure proves the file in the current folder was loaded, not the good library beside
    // the program.
    Folder folder;
#ifdef _WIN32
    const std::string name = "veltrane.dll";
#else
    const std::string name = "libveltrane.so";
#endif
    fs::copy_file(library_file("veltrane_x87"), folder / name);
    ChildOptions options;
    // The child starts in the temporary folder, so the bare name must resolve there.
    options.folder = folder / "";
    const ChildResult r =
        run_child({executable_folder() + "veltrane" + kExe, "validate", name}, options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The report names the library by its full path inside the folder.
    EXPECT_NE(r.out.find("Validating " + fs::path(folder / name).string()), std::string::npos) << r.out;
    EXPECT_TRUE(has(verdicts(r.out), "FAIL every-byte-pair")) << r.out;
}

// Substring test, used for words that may appear anywhere in a stream.
bool has_text(const std::string& text, const std::string& word) {
    return text.find(word) != std::string::npos;
}

// What a new user types, habits of other tools included: the exit status, the words that must
// appear on standard output and standard error, and words that must appear on neither.
TEST(HostCommandLine, StatusAndWordsOfEachCommandLine) {
    Folder folder;
    const std::string a = folder / "a.png", b = folder / "b.png", out = folder / "out.png";
    write_image(a, pattern_image(16, 8, 10));
    write_image(b, pattern_image(16, 8, 11));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out, err, absent;
    };
    // Each case gives the arguments, the expected status, words that must appear on standard
    // output, words that must appear on standard error, and words that must appear on neither.
    const std::vector<Case> cases = {
        {{}, 2, {}, {"Usage: veltrane", "Exit status"}, {}},
        {{"--version"}, 0, {"veltrane " VELTRANE_VERSION}, {}, {}},
        {{"--help"},
         0,
         {"Exit status", "FIRST is the base", "info", "modes", "blend", "sheet", "validate",
          "samples", "help"},
         {},
         {}},
        {{"help"}, 0, {"Exit status", "samples"}, {}, {}},
        {{"help", "blend"},
         0,
         {"veltrane blend", "--mode", "--opacity", "-q,--quiet", "numbered frames"},
         {},
         {"Exit status", "--columns"}},
        {{"sheet", "--help"}, 0, {"--columns", "--tile", "--modes"}, {}, {"Exit status", "frames"}},
        {{"validate", "--help"}, 0, {"LIB"}, {}, {"--plugin", "Exit status", "--run-check"}},
        {{"info", "--help"}, 0, {"--plugin"}, {}, {"Exit status", "--opacity"}},
        {{"bogus"}, 2, {}, {"unknown command \"bogus\"", "blend"}, {}},
        {{"help", "bogus"}, 2, {}, {"no command \"bogus\""}, {}},
        {{"-v", "blend", a, b, "-o", out}, 2, {}, {"options follow the command"}, {}},
        {{"blend", a, b, out}, 2, {}, {"too many names", "-o " + out, "veltrane help blend"}, {}},
        {{"modes"},
         0,
         {"13  PS Softlight        Softlight 1", "soft light", "b*b / (1 - a)", "GrainMerge"},
         {},
         {}},
        {{"blend", a, b, "-o", out, "--mode", "Multipy"},
         2,
         {},
         {"unknown mode \"Multipy\"; did you mean \"Multiply\"?"},
         {}},
        {{"blend", a, b, "-o", out, "--mode", "darken"}, 2, {}, {"did you mean \"Dark\"?"}, {}},
        {{"blend", a, b, "-o", out, "--opacity", "0.5"}, 0, {}, {"warning", "means 0.5 %"}, {}},
        {{"blend", a, b, "-o", out, "--opacity", "0.5", "-q"}, 0, {}, {}, {"warning"}},

        {{"blend", a, b, "-o", out, "--opacity", "0.5%"}, 0, {}, {}, {"warning"}},
        {{"blend", a, b, "-o", out, "-v"}, 0, {}, {"out.png: Dark of"}, {}},
        {{"blend", a, b, "-o=" + out}, 2, {}, {"write -o "}, {}},
        {{"blend", a, b, "-o", out, "-opacity", "50"}, 2, {}, {"two dashes: --opacity"}, {}},
        {{"blend", a, b, "-o", out, "-mode", "Screen"}, 2, {}, {"two dashes: --mode"}, {}},
        {{"blend", a, b, "-o", out, "-q", "-v"}, 2, {}, {"ask for opposite things"}, {}},
        {{"blend", folder / "f%04d.png", b, "-o", out}, 2, {}, {"OUT does not"}, {}},
        {{"sheet", a, b, "-o", out, "--tile", "20"}, 2, {}, {"--tile"}, {}},
        {{"sheet", a, b, "-o", out, "--modes", "dark,nope"}, 2, {}, {"unknown mode \"nope\""}, {}},
        {{"samples", folder / "new/deeper"}, 0, {"new/deeper/first.png"}, {}, {}},
        // Mistakes in our own words, with the nearest spelling.
        {{"blend", a, b, "-o", out, "--opactiy", "50"},
         2,
         {},
         {"blend has no option --opactiy; did you mean \"--opacity\"?", "veltrane help blend"},
         {"not expected"}},
        {{"blnd", a, b}, 2, {}, {"unknown command \"blnd\"; did you mean \"blend\"?"}, {}},
        {{"blend", a, b, "-o", out, "-opactiy", "50"},
         2,
         {},
         {"\"-opactiy\" would give -o the value \"pactiy\"; did you mean \"--opacity\"?"},
         {}},
        {{"blend", a, b, "-o", out, "--quality", "abc"}, 2, {}, {"--quality takes a whole number"}, {}},
        {{"blend", a, b, "-o", out, "--opacity"}, 2, {}, {"--opacity needs a value"}, {}},
        {{"blend", a, b, "-o", out, "--ignore-alpha=yes"}, 2, {}, {"--ignore-alpha is a switch"}, {}},
        {{"modes", "extra"}, 2, {}, {"too many names: \"extra\" (modes takes none)"}, {}},
        {{"blend", a, "-dash.png", "-o", out},
         2,
         {},
         {"\"-dash.png\" is no option of blend", "./-dash.png", "after --"},
         {"SECOND is"}},
        {{"blend", "-o", out, "--", a, b}, 0, {}, {}, {}},
        {{"blend", a, b, "-mdoe", "screen", "-o", out},
         2,
         {},
         {"\"-mdoe\" is no option of blend; did you mean \"--mode\"?"},
         {}},
        {{"help", "blend"}, 0, {"Usage: veltrane blend FIRST SECOND -o OUT [OPTIONS]"}, {}, {}},
        // A repeated option takes its last value.
        {{"blend", a, b, "-o", out, "--mode", "screen", "--mode", "multiply", "-v"},
         0,
         {},
         {"out.png: Multiply of"},
         {}},
        // Opacities: decimal numbers only; warnings for what is probably a mistake; -q silences them.
        {{"blend", a, b, "-o", out, "--opacity", "1"},
         0,
         {},
         {"warning: --opacity 1 means 1 %", "for full opacity ask for 100"},
         {}},
        {{"blend", a, b, "-o", out, "--opacity", "1%"}, 0, {}, {}, {"warning"}},
        {{"blend", a, b, "-o", out, "--opacity", "50 %", "-v"}, 0, {}, {"at 50 %"}, {"warning"}},
        {{"blend", a, b, "-o", out, "--opacity", "150"}, 0, {}, {"150 is outside 0-100"}, {}},
        {{"blend", a, b, "-o", out, "--opacity", "-10"}, 0, {}, {"-10 is outside 0-100"}, {}},
        {{"blend", a, b, "-o", out, "--opacity", "1e3"}, 0, {}, {"1e3 is outside 0-100"}, {}},
        {{"blend", a, b, "-o", out, "--opacity", "150", "-q"}, 0, {}, {}, {"veltrane"}},
        {{"blend", a, b, "-o", out, "--opacity", "0x10"}, 2, {}, {"not \"0x10\""}, {}},
        {{"blend", a, b, "-o", out, "--opacity", "inf"}, 2, {}, {"not \"inf\""}, {}},
        {{"blend", a, b, "-o", out, "--opacity", " 50"}, 2, {}, {"decimal number"}, {}},
        // The output's name and --format must agree; a missing folder is made.
        {{"blend", a, b, "-o", out, "--format", "jpeg"},
         2,
         {},
         {"out.png: the name says png but --format says jpeg"},
         {}},
        {{"blend", a, b, "-o", folder / "made/here/out.png"}, 0, {}, {}, {}},
        // Placement words.
        {{"blend", a, b, "-o", out, "--gravity", "middle"}, 2, {}, {"unknown gravity \"middle\""}, {}},
        {{"blend", a, b, "-o", out, "--fit", "stretch"}, 2, {}, {"fill, contain or cover"}, {}},
        {{"blend", a, b, "-o", out, "--offset", "3"}, 2, {}, {"X,Y"}, {}},
        {{"blend", a, b, "-o", out, "--offset", "16,0"}, 0, {}, {"b.png lies wholly outside"}, {}},
    };
    for (const Case& c : cases) {
        // The command line is put together only for failure messages.
        std::string line = "veltrane";
        for (const std::string& arg : c.args) line += " " + arg;
        // The folder's a.png, b.png and out.png are shared by every case; successful cases
        // overwrite out.png.
        const ChildResult r = veltrane(c.args);
        ASSERT_TRUE(r.exited) << line << ": " << r.how;
        EXPECT_EQ(r.exit_code, c.status) << line << "\n" << r.out << r.err;
        for (const std::string& word : c.out) {
            EXPECT_TRUE(has_text(r.out, word)) << line << ": " << word << "\n" << r.out;
        }
        for (const std::string& word : c.err) {
            EXPECT_TRUE(has_text(r.err, word)) << line << ": " << word << "\n" << r.err;
        }
        // Absent words are searched for in both streams joined, so a word printed on either one
        // fails the case.
        for (const std::string& word : c.absent) {
            EXPECT_FALSE(has_text(r.out + r.err, word)) << line << ": " << word << "\n"
                                                        << r.out << r.err;
        }
    }
    // The side effects of two cases are checked after the loop: samples made the nested folder
    // new/deeper, and blend made made/here for its output.
    EXPECT_TRUE(fs::is_regular_file(folder / "new/deeper/second.png"));
    EXPECT_TRUE(fs::is_regular_file(folder / "made/here/out.png"));
    // The mode table fits 80 columns (the win32 build ends its lines with "\r\n").
    const std::string modes = veltrane({"modes"}).out;
    for (size_t start = 0, end; start < modes.size(); start = end + 1) {
        end = modes.find('\n', start);
        // The length leaves out a trailing '\r', so "abc\r\n" counts as 3 columns on both builds.
        const size_t length = end - start - (end > start && modes[end - 1] == '\r' ? 1 : 0);
        EXPECT_LE(length, 80u) << modes.substr(start, end - start);
    }
}

// A bare name is a file in the current folder, as in other tools, not one the loader searches for.
TEST(HostCommandLine, PlugInNamedWithoutAFolderIsInTheCurrentOne) {
    // The test process itself moves into the folder, and the child inherits it because veltrane()
    // sets no folder, so the bare name is resolved against it.
    Folder folder;
#ifdef _WIN32
    const std::string copy = "copy.dll";
#else
    const std::string copy = "copy.so";
#endif
    fs::copy_file(library_file("veltrane"), folder / copy);
    // The old folder is restored before any check runs, so a failure cannot leave the rest of the
    // tests running in the temporary folder.
    const fs::path before = fs::current_path();
    fs::current_path(folder / "");
    const ChildResult info = veltrane({"info", "--plugin", copy});
    const ChildResult validate = veltrane({"validate", copy});
    fs::current_path(before);
    EXPECT_EQ(info.exit_code, 0) << info.err;
    // info must print the name of the library it loaded.
    EXPECT_TRUE(has_text(info.out, copy)) << info.out;
    EXPECT_EQ(validate.exit_code, 0) << validate.out << validate.err;
}

// Every name of a request is made absolute before the plug-in is loaded: one that moves the
// process to another folder in Create_Plugin changes no file a relative name means.
TEST(HostCommandLine, RelativeNamesSurviveAPlugInThatChangesFolder) {
    // A plug-in that changes the process's folder while being created would make relative names
    // point elsewhere if they were resolved only after loading.
    Folder folder;
    fs::create_directories(folder / "a");
    const Image first = pattern_image(6, 4, 80, true), second = pattern_image(6, 4, 81);
    write_image(folder / "a/0001.png", first);
    write_image(folder / "a/0002.png", second);
    write_image(folder / "b.png", second);
    ChildOptions options;
    options.folder = folder / "";
    const std::string program = executable_folder() + "veltrane" + kExe;
    const std::string plugin = library_file("veltrane_chdir");
    // Relative names: input a/0001.png and b.png, output out.png, all meant relative to
    // options.folder.
    const ChildResult one = run_child({program, "blend", "a/0001.png", "b.png", "-o", "out.png",
                                       "--plugin", plugin, "--mode", "Screen"},
                                      options);
    ASSERT_EQ(one.exit_code, 0) << one.err;
    // Mode 10 at 100 matches the Screen the command asked for.
    EXPECT_EQ(read_image(folder / "out.png").pixels,
              expected_masked(first, second, 10, 100).pixels);
    // A frame pattern with one fixed SECOND: every frame of a/ is paired with b.png, and the
    // output pattern out/%04d.png names a new subfolder.
    const ChildResult frames = run_child({program, "blend", "a/%04d.png", "b.png", "-o",
                                          "out/%04d.png", "--plugin", plugin, "-q"},
                                         options);
    ASSERT_EQ(frames.exit_code, 0) << frames.err;
    // Frame 2 of a is the same image as b.png, so the expected result is SECOND blended with
    // itself at the default mode 0 and 100.
    EXPECT_EQ(read_image(folder / "out/0002.png").pixels,
              expected_masked(second, second, 0, 100).pixels);
}

TEST(HostSequence, FramePatterns) {
    struct Case {
        std::string pattern;
        long number;
        std::string name;  // empty: no frame number in the pattern
    };
    // The field width is a minimum: 12345 with %04d stays "12345". %% gives a single '%'. Patterns
    // with no number conversion, including a lone '%' and %s, give no pattern.
    const Case cases[] = {
        {"a/%04d.png", 7, "a/0007.png"},
        {"a/%04d.png", 12345, "a/12345.png"},
        {"%d.png", 12, "12.png"},
        {"x%%y_%03d.tga", 5, "x%y_005.tga"},
        {"50%.png", 0, ""},
        {"100%%.png", 0, ""},
        {"a/%s.png", 0, ""},
    };
    for (const Case& c : cases) {
        const auto pattern = frame_pattern(c.pattern);
        // A pattern must exist exactly when the case has an expected name.
        ASSERT_EQ(pattern.has_value(), !c.name.empty()) << c.pattern;
        if (pattern) {
            EXPECT_EQ(pattern->name(c.number), c.name) << c.pattern;
        }
    }
    // Two number conversions in one pattern, in the folder or the file name, are a usage error
    // rather than a pattern.
    EXPECT_THROW(frame_pattern("a%d/b%d.png"), UsageError);
    EXPECT_THROW(frame_pattern("a/%d_%02d.png"), UsageError);
}

TEST(HostSequence, EveryFrameBothInputsHaveAndTheMissingPartners) {
    Folder folder;
    fs::create_directories(folder / "a");
    fs::create_directories(folder / "b");
    std::vector<Image> firsts, seconds;
    // a holds frames 1 to 4 and b only 1 to 3, so frame 4 has no partner.
    for (int n = 1; n <= 4; ++n) {
        firsts.push_back(pattern_image(9, 5, 20 + n));
        seconds.push_back(pattern_image(9, 5, 30 + n));
        write_image(folder / ("a/000" + std::to_string(n) + ".png"), firsts.back());
        if (n <= 3) write_image(folder / ("b/000" + std::to_string(n) + ".png"), seconds.back());
    }
    auto check_frames = [&](const std::string& out, const std::vector<std::string>& names,
                            const std::vector<int>& seconds_used) {
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(read_image(folder / (out + "/" + names[i])).pixels,
                      expected_masked(firsts[i], seconds[seconds_used[i]], 10, 70).pixels)
                << names[i];
        }
    };

    // Frame 4 of FIRST has no partner, nor frame 9 of SECOND; a/7.png is no name %04d writes.
    write_image(folder / "b/0009.png", seconds[0]);
    // a/7.png is not a name %04d writes, since %04d writes 0007.png, so it must not count as frame
    // 7.
    write_image(folder / "a/7.png", firsts[0]);
    const ChildResult r = veltrane({"blend", folder / "a/%04d.png", folder / "b/%04d.png", "-o",
                                    folder / "out/f%d.png", "--mode", "Screen", "--opacity", "70"});
    // Any frame without a partner makes the status 1, though the paired frames are still written.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    for (const char* word : {"frame 4: ", "0004.png has no partner ", "frame 9: ",
                             "3 of 5 frames composited", "2 without a partner"}) {
        EXPECT_TRUE(has_text(r.err, word)) << word << "\n" << r.err;
    }
    EXPECT_FALSE(has_text(r.err, "frame 7")) << r.err;
    check_frames("out", {"f1.png", "f2.png", "f3.png"}, {0, 1, 2});
    // Only the three paired frames are written; the output pattern f%d gives f1.png to f3.png.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "out"), fs::directory_iterator()), 3);

    // One SECOND image for every frame; nothing unpaired.
    const ChildResult one = veltrane({"blend", folder / "a/%04d.png", folder / "b/0002.png", "-o",
                                      folder / "one/%04d.png", "--mode", "10", "--opacity", "70",
                                      "-q"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.err, "") << "quiet";
    check_frames("one", {"0001.png", "0002.png", "0003.png", "0004.png"}, {1, 1, 1, 1});

    // A frame that cannot be read fails alone; the others are written.
    fs::create_directories(folder / "d");
    // d holds frame 1 valid and frame 2 unreadable; b holds 1, 2, 3 and 9.
    write_image(folder / "d/0001.png", firsts[0]);
    write_bytes(folder / "d/0002.png", "not an image");
    const ChildResult bad = veltrane({"blend", folder / "d/%04d.png", folder / "b/%04d.png", "-o",
                                      folder / "bad/%04d.png", "--mode", "Screen", "--opacity",
                                      "70"});
    EXPECT_EQ(bad.exit_code, 1) << bad.err;
    EXPECT_TRUE(has_text(bad.err, "0002.png: not an image")) << bad.err;
    // Frames 1, 2, 3 and 9 make 4; only frame 1 is composited, frame 2 fails to read, and 3 and 9
    // have no partner in d.
    EXPECT_TRUE(has_text(bad.err, "1 of 4 frames composited")) << bad.err;  // b has 3 and 9 too
    EXPECT_TRUE(has_text(bad.err, "2 without a partner; 1 failed")) << bad.err;
    check_frames("bad", {"0001.png"}, {0});

    // Folder c does not exist, so neither side finds a frame and the run must fail with a message.
    const ChildResult none = veltrane({"blend", folder / "c/%04d.png", folder / "b/%04d.png", "-o",
                                       folder / "none/%04d.png"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(has_text(none.err, "no frames match")) << none.err;
}

// Three shards of a sequence with gaps and partners missing on both sides: each frame number
// goes to exactly one shard, so the shards write the whole sequence's files and bytes between
// them and report each missing partner once.
TEST(HostSequence, ShardsTogetherWriteTheWholeSequence) {
    // a and b each hold 7 numbers, 8 numbers across both; frames 9 and 10 have one side only.
    Folder folder;
    fs::create_directories(folder / "a");
    fs::create_directories(folder / "b");
    for (const int n : {1, 2, 3, 5, 8, 9, 12}) {
        write_image(folder / ("a/" + std::to_string(n) + ".png"), pattern_image(6, 4, n));
    }
    for (const int n : {1, 2, 3, 5, 8, 10, 12}) {  // 9 has no partner in b, 10 none in a
        write_image(folder / ("b/" + std::to_string(n) + ".png"), pattern_image(6, 4, 50 + n));
    }
    // The shared arguments lack -o, which run() adds with its own output folder.
    const std::vector<std::string> blend = {"blend", folder / "a/%d.png", folder / "b/%d.png",
                                            "--mode", "Overlay", "--opacity", "60"};
    // run() adds -o with out/%d.png and any extra arguments, such as --shard.
    auto run = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = blend;
        args.push_back("-o");
        args.push_back(folder / (out + "/%d.png"));
        args.insert(args.end(), more.begin(), more.end());
        return veltrane(args);
    };
    // Maps each file name in a folder to its pixels, so comparing two maps checks the names and
    // every pixel together.
    auto files = [&](const std::string& out) {
        std::map<std::string, std::vector<uint8_t>> found;
        for (const auto& entry : fs::directory_iterator(folder / out)) {
            found[entry.path().filename().string()] = read_image(entry.path().string()).pixels;
        }
        return found;
    };
    const ChildResult whole = run("whole", {});
    // Frames 9 and 10 have no partner, so the unsharded run also ends with status 1.
    EXPECT_EQ(whole.exit_code, 1) << whole.err;

    // Positions 0 to 7 of the numbers 1 2 3 5 8 9 10 12: shard 0 takes 1, 5 and 10; shard 1
    // takes 2, 8 and 12; shard 2 takes 3 and 9.
    const std::vector<std::string> summaries = {
        "2 of 3 frames composited", "3 of 3 frames composited", "1 of 2 frames composited"};
    size_t missing_partners = 0;
    for (int k = 0; k < 3; ++k) {
        const std::string shard = std::to_string(k) + "/3";
        // All three shards write to the same split folder, so together they must fill it as the
        // single run filled whole.
        const ChildResult r = run("split", {"--shard", shard});
        // Only shard 1, with frames 2, 8 and 12, all paired, ends with status 0; the other two
        // each hold one frame with no partner.
        EXPECT_EQ(r.exit_code, k == 1 ? 0 : 1) << shard << "\n" << r.err;
        EXPECT_TRUE(has_text(r.err, summaries[k])) << shard << "\n" << r.err;
        EXPECT_TRUE(has_text(r.err, "(shard " + shard + " of 8 frames)")) << r.err;
        // Each shard adds how many of the two missing-partner frames it reported; a total of 2
        // means each was reported once, by one shard.
        missing_partners += has_text(r.err, "frame 9: ") + has_text(r.err, "frame 10: ");
    }
    EXPECT_EQ(missing_partners, 2u);
    EXPECT_EQ(files("split"), files("whole"));
    // 8 frame numbers less the 2 without a partner leave 6 files.
    EXPECT_EQ(files("whole").size(), 6u);
}

TEST(HostSequence, ShardMustBeKOfN) {
    Folder folder;
    fs::create_directories(folder / "a");
    write_image(folder / "a/1.png", pattern_image(3, 2, 1));
    struct Case {
        std::string shard;
        std::string words;
    };
    // "3/3" gets a hint of its own, since counting from 1 is the likely mistake; "/4" is an empty
    // K before the slash.
    const Case cases[] = {
        {"3/3", "shards count from 0, so the last of 3 is 2/3"},
        {"4/3", "0 <= K < N"},
        {"0/0", "0 <= K < N"},
        {"-1/3", "not \"-1/3\""},
        {"1", "takes K/N"},
        {"1/3/4", "takes K/N"},
        {"/4", "takes K/N"},  // an unset $SLURM_ARRAY_TASK_ID
        {"", "takes K/N"},
        {"a/b", "takes K/N"},
    };
    for (const Case& c : cases) {
        const ChildResult r = veltrane({"blend", folder / "a/%d.png", folder / "a/1.png", "-o",
                                        folder / "out/%d.png", "--shard", c.shard});
        EXPECT_EQ(r.exit_code, 2) << c.shard;
        EXPECT_TRUE(has_text(r.err, c.words)) << c.shard << "\n" << r.err;
    }
    // No rejected shard may create the output folder, so the argument check runs before anything
    // is written.
    EXPECT_FALSE(fs::exists(folder / "out"));
    // --shard with single images, not numbered frames, is a usage error.
    const ChildResult single = veltrane({"blend", folder / "a/1.png", folder / "a/1.png", "-o",
                                         folder / "one.png", "--shard", "0/2"});
    EXPECT_EQ(single.exit_code, 2);
    EXPECT_TRUE(has_text(single.err, "--shard splits numbered frames")) << single.err;
    // A shard with no frame of its own has nothing to do, and that is no failure.
    const ChildResult idle = veltrane({"blend", folder / "a/%d.png", folder / "a/1.png", "-o",
                                       folder / "idle/%d.png", "--shard", "1/2"});
    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_TRUE(has_text(idle.err, "0 of 0 frames composited")) << idle.err;
}

// Inputs of 8 x 6 would vanish under the plug-in's label: each pixel becomes a 16 x 16 block, a
// tile of 128 x 96. Captions (the index dimmer than the name) sit under each tile, within its
// width; the title above the tiles.
TEST(HostSheet, TinyInputsAreEnlargedAndCaptioned) {
    Folder folder;
    const Image first = pattern_image(8, 6, 40), second = pattern_image(8, 6, 41);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    const ChildResult r = veltrane({"sheet", folder / "a.png", folder / "b.png", "-o",
                                    folder / "sheet.png", "--modes", "Multiply,27,ps softlight",
                                    "--columns", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image sheet = read_image(folder / "sheet.png");
    // 8 * 16 = 128 and 6 * 16 = 96: each input pixel becomes a 16 x 16 block.
    constexpr int kGap = 6, kTitle = 18 + kGap, kCaption = 11, kTileW = 128, kTileH = 96;
    // 6 + 3 * (128 + 6) = 408 pixels wide; one row of tiles gives 6 + 24 + 96 + 11 + 6 = 143
    // pixels high.
    ASSERT_EQ(sheet.width, kGap + 3 * (kTileW + kGap));
    ASSERT_EQ(sheet.height, kGap + kTitle + kTileH + kCaption + kGap);

    // A sheet pixel counts as a given grey only if blue, green and red all equal that level.
    auto grey = [&](int x, int y, uint8_t level) {
        const uint8_t* p = sheet.pixel(x, y);
        return p[0] == level && p[1] == level && p[2] == level;
    };
    constexpr uint8_t kName = 0xE6, kIndex = 0x9A, kBackground = 0x2A;
    int title_ink = 0;
    // The title's 18 rows start one gap below the top; more than 100 pixels of name-coloured ink
    // must appear there.
    for (int y = kGap; y < kGap + 18; ++y) {
        for (int x = 0; x < sheet.width; ++x) title_ink += grey(x, y, kName);
    }
    EXPECT_GT(title_ink, 100);

    // The indices of the three --modes entries in the order given: Multiply 4, 27, and ps
    // softlight 13.
    const int modes[] = {4, 27, 13};
    for (int i = 0; i < 3; ++i) {
        const int left = kGap + i * (kTileW + kGap);
        const int top = kGap + kTitle;
        const Image want = expected_masked(first, second, modes[i], 100);
        bool enlarged = true;  // below the label
        // From row 48 down, below the label, sheet pixel (x, y) must equal composite pixel (x /
        // 16, y / 16); x = 37, y = 50 reads source pixel (2, 3).
        for (int y = 48; y < kTileH; ++y) {
            for (int x = 0; x < kTileW; ++x) {
                enlarged = enlarged && std::equal(want.pixel(x / 16, y / 16),
                                                  want.pixel(x / 16, y / 16) + 3,
                                                  sheet.pixel(left + x, top + y));
            }
        }
        EXPECT_TRUE(enlarged) << mode_names()[modes[i]];

        int first_index = -1, first_name = -1, last_ink = -1;
        // The caption rows just below the tile are scanned, widened by a gap on each side, so ink
        // spilling past the tile is seen.
        for (int y = top + kTileH; y < top + kTileH + kCaption; ++y) {
            for (int x = left - kGap; x < left + kTileW + kGap; ++x) {
                const bool index = grey(x, y, kIndex), name = grey(x, y, kName);
                if (index && (first_index < 0 || x < first_index)) first_index = x;
                if (name && (first_name < 0 || x < first_name)) first_name = x;
                if (index || name) last_ink = std::max(last_ink, x);
                // Every caption pixel must be index ink, name ink or background; any other colour
                // fails.
                EXPECT_TRUE(index || name || grey(x, y, kBackground)) << x << ", " << y;
            }
        }
        // The index must start within 2 pixels of the tile's left edge.
        EXPECT_GE(first_index, left) << mode_names()[modes[i]];
        EXPECT_LE(first_index, left + 2) << mode_names()[modes[i]];
        // The name starts more than 4 pixels after the index.
        EXPECT_GT(first_name, first_index + 4) << mode_names()[modes[i]];
        // The last ink stays inside the tile's width and more than 20 pixels past where the name
        // starts.
        EXPECT_LT(last_ink, left + kTileW) << mode_names()[modes[i]];
        EXPECT_GT(last_ink, first_name + 20) << mode_names()[modes[i]];
    }
}

// A PNG of `channels` samples a pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA) by stb, and the
// colour type of a PNG file (0 grey, 2 RGB, 4 grey and alpha, 6 RGBA).
void write_png_channels(const std::string& path, int width, int height, int channels,
                        unsigned seed) {
    // One byte per sample, width * height * channels bytes, filled from a xorshift generator, so
    // the same seed always gives the same file.
    std::vector<uint8_t> samples(size_t(width) * height * channels);
    // The multiplier is odd, so for the small seeds used here the state starts non-zero; a
    // xorshift state of zero would stay zero and give all-zero samples.
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (uint8_t& sample : samples) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top 8 bits of each state become one sample.
        sample = static_cast<uint8_t>(x >> 24);
    }
    std::string bytes;
    stbi_write_png_to_func(
        [](void* to, void* data, int size) {
            static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
        },
        &bytes, width, height, channels, samples.data(), width * channels);
    write_bytes(path, bytes);
}
// Byte 25 of a PNG file is the IHDR colour type: 8 signature bytes, 4 length, 4 chunk type, 4
// width, 4 height and 1 bit depth come before it. at() throws if the file is shorter.
int png_colour_type(const std::string& path) { return read_bytes(path).at(25); }

// Grey and grey give grey, unless the mode treats red apart; an alpha channel only when FIRST
// has one. The pixels are the composite of the inputs as read. The system codecs of the win32
// build have no grey with alpha: such a FIRST is read and written as colour there.
TEST(HostGrey, GreyStaysGreyAndAlphaComesOnlyFromFirst) {
    Folder folder;
    struct Case {
        int first, second;  // channels
        std::string mode;
        int mode_index, type;
    };
    // Each case gives the channels of FIRST and SECOND, the mode by name and by index, and the
    // colour type the output must have; Overlay (11) on two grey inputs gives colour type 2.
    const Case cases[] = {
        {1, 1, "Multiply", 4, 0},
        {1, 1, "Overlay", 11, 2},
        {1, 1, "GrainMerge", 27, 0},
#ifdef _WIN32
        {2, 1, "Multiply", 4, 6},
#else
        {2, 1, "Multiply", 4, 4},
#endif
        {1, 2, "Screen", 10, 0},
        {3, 1, "Multiply", 4, 2},
        {1, 4, "Multiply", 4, 2},
        {3, 4, "Dark", 0, 2},
        {4, 3, "Dark", 0, 6},
    };
    for (const Case& c : cases) {
        const std::string a = folder / "a.png", b = folder / "b.png", out = folder / "out.png";
        // Distinct seeds, so FIRST and SECOND differ in every case.
        write_png_channels(a, 7, 5, c.first, 1);
        write_png_channels(b, 7, 5, c.second, 2);
        const ChildResult r = veltrane({"blend", a, b, "-o", out, "--mode", c.mode, "--opacity", "70"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string what = std::to_string(c.first) + " + " + std::to_string(c.second) +
                                 " channels, " + c.mode;
        EXPECT_EQ(png_colour_type(out), c.type) << what;
        // The expected pixels come from the files as read back, so each input's conversion to B,
        // G, R, A on reading is shared by both sides of the comparison.
        EXPECT_EQ(read_image(out).pixels,
                  expected_masked(read_image(a), read_image(b), c.mode_index, 70).pixels)
            << what;
    }
}

// SECOND's alpha masks the effect: the pixels of each alpha level come out exactly as Process
// stores them at opacity * alpha / 255, in modes whose results reach infinity and NaN too. Each
// column of SECOND is one level; Process is called directly on that column to compare.
TEST(HostAlpha, EveryLevelIsProcessAtItsOpacity) {
    const Session session("");
    PluginObject plugin;
    constexpr int32_t kWidth = 256, kHeight = 5;
    const Image first = pattern_image(kWidth, kHeight, 50, true);
    Image second = pattern_image(kWidth, kHeight, 51);
    for (int32_t y = 0; y < kHeight; ++y) {
        // SECOND's alpha equals its column, so column 0 has alpha 0 and column 255 has alpha 255.
        for (int32_t x = 0; x < kWidth; ++x) second.pixel(x, y)[3] = static_cast<uint8_t>(x);
    }
    for (const int mode : {4, 6, 16, 27}) {
        for (const double opacity : {100.0, 50.0, 33.3, 150.0, -50.0}) {
            const Image out = composite(session, first, second, mode, opacity);
            for (int32_t level = 0; level < kWidth; ++level) {
                std::vector<uint8_t> a, b;
                for (int32_t y = 0; y < kHeight; ++y) {
                    // Each column becomes an image 1 pixel wide and kHeight tall, four bytes a
                    // pixel, to pass straight to Process.
                    a.insert(a.end(), first.pixel(level, y), first.pixel(level, y) + 4);
                    b.insert(b.end(), second.pixel(level, y), second.pixel(level, y) + 4);
                }
                // The opacity scales with alpha: 50 at level 51 gives 50 * 51 / 255 = 10. Level
                // 255 takes the opacity as given, with no multiply and divide.
                const double at = level == 255 ? opacity : opacity * level / 255;
                const std::vector<uint8_t> want =
                    level == 0 ? a : process(plugin.get(), mode, at, a, b, 1, kHeight, a);
                for (int32_t y = 0; y < kHeight; ++y) {
                    ASSERT_TRUE(std::equal(want.begin() + y * 4, want.begin() + y * 4 + 4,
                                           out.pixel(level, y)))
                        << mode_names()[mode] << " at " << opacity << ", alpha " << level;
                }
            }
            // Without the mask: one Process call at the opacity.
            EXPECT_EQ(composite(session, first, second, mode, opacity, false).pixels,
                      expected_composite(first, second, mode, opacity).pixels);
        }
    }
}

// --offset and --gravity as ImageMagick places a layer; outside SECOND, FIRST is kept, and
// --ignore-alpha counts every pixel of SECOND in full but still none outside it.
TEST(HostPlacement, OffsetAndGravityPutSecondWhereImageMagickWould) {
    Folder folder;
    const Image first = pattern_image(12, 10, 60, true), second = pattern_image(4, 3, 61);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    struct Case {
        std::vector<std::string> args;
        int left, top;
    };
    // FIRST is 12 x 10 and SECOND 4 x 3. SouthEast puts it at (12 - 4, 10 - 3) = (8, 7), and a
    // gravity's offset moves it inward: southeast with 1,2 gives (7, 5), East with 2,0 gives (6,
    // 4). For center, (10 - 3) / 2 = 3.5 is expected as top 4.
    const Case cases[] = {
        {{"--offset", "2,3"}, 2, 3},
        {{"--offset", "-1,-2"}, -1, -2},
        {{"--offset", "10,9"}, 10, 9},
        {{"--offset", "20,20"}, 20, 20},
        {{"--gravity", "center"}, 4, 4},
        {{"--gravity", "North"}, 4, 0},
        {{"--gravity", "SouthEast"}, 8, 7},
        {{"--gravity", "southeast", "--offset", "1,2"}, 7, 5},
        {{"--gravity", "East", "--offset", "2,0"}, 6, 4},
        {{"--gravity", "west", "--offset", "3,1"}, 3, 5},
        {{"--offset", "2,3", "--ignore-alpha"}, 2, 3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"blend", folder / "a.png", folder / "b.png", "-o",
                                         folder / "out.png", "--mode", "Screen", "--opacity", "80"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ChildResult r = veltrane(args);
        ASSERT_EQ(r.exit_code, 0) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        // The layer is FIRST's size; the comparison relies on the pixels SECOND does not reach
        // staying as make_image(..., 0) left them, so FIRST is kept there.
        Image layer = make_image(first.width, first.height, 0);
        const bool ignore = std::find(c.args.begin(), c.args.end(), "--ignore-alpha") != c.args.end();
        for (int32_t y = 0; y < second.height; ++y) {
            for (int32_t x = 0; x < second.width; ++x) {
                const int32_t fx = c.left + x, fy = c.top + y;
                // Pixels off FIRST are dropped, so at 20,20 nothing is copied and the output must
                // equal FIRST blended with an empty layer, still with status 0.
                if (fx < 0 || fy < 0 || fx >= first.width || fy >= first.height) continue;
                std::memcpy(layer.pixel(fx, fy), second.pixel(x, y), 4);
                // With --ignore-alpha every placed pixel counts fully, but pixels outside SECOND
                // keep their empty alpha.
                if (ignore) layer.pixel(fx, fy)[3] = 255;
            }
        }
        EXPECT_EQ(read_image(folder / "out.png").pixels,
                  expected_masked(first, layer, 10, 80).pixels)
            << c.args[0] << " " << c.args[1];
    }
}

// --fit scales SECOND to FIRST's size first. One colour scales to itself, so the rows it covers
// are known exactly: all of them for fill and cover, a centred band for contain, whose letterbox
// keeps FIRST.
TEST(HostPlacement, FitFillsContainsOrCovers) {
    Folder folder;
    const Image first = pattern_image(12, 10, 62, true);
    write_image(folder / "a.png", first);
    write_image(folder / "wide.png", uniform_image(6, 2, 40, 160, 220, 255));
    write_image(folder / "tall.png", uniform_image(2, 6, 40, 160, 220, 255));
    const Image colour = uniform_image(12, 10, 40, 160, 220, 255);
    struct Case {
        std::string second, fit, gravity;
        int top, bottom;  // the rows SECOND covers
    };
    // wide.png is 6 x 2: contain scales it to 12 x 4, centred at (10 - 4) / 2 = 3, so rows 3 to 6;
    // north gives rows 0 to 3 and South rows 6 to 9. Cover scales until both sides cover 12 x 10,
    // so every row is covered.
    const Case cases[] = {
        {"wide.png", "fill", "", 0, 10},    {"tall.png", "fill", "", 0, 10},
        {"wide.png", "contain", "", 3, 7},  {"wide.png", "contain", "north", 0, 4},
        {"wide.png", "contain", "South", 6, 10}, {"tall.png", "cover", "", 0, 10},
        {"wide.png", "cover", "", 0, 10},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"blend", folder / "a.png", folder / c.second, "-o",
                                         folder / "out.png", "--mode", "Multiply", "--fit", c.fit};
        if (!c.gravity.empty()) args.insert(args.end(), {"--gravity", c.gravity});
        const ChildResult r = veltrane(args);
        ASSERT_EQ(r.exit_code, 0) << c.second << " " << c.fit << "\n" << r.err;
        // Starts from the uniform colour at full alpha and clears alpha on the rows SECOND does
        // not cover, so those rows keep FIRST.
        Image layer = colour;
        for (int32_t y = 0; y < layer.height; ++y) {
            if (y >= c.top && y < c.bottom) continue;
            for (int32_t x = 0; x < layer.width; ++x) layer.pixel(x, y)[3] = 0;
        }
        // Multiply, index 4, at 100 over the layer must give the output exactly.
        EXPECT_EQ(read_image(folder / "out.png").pixels,
                  expected_masked(first, layer, 4, 100).pixels)
            << c.second << " --fit " << c.fit << " " << c.gravity;
    }
}

// A file of several frames or pages: the first is used, and the command says so. A GIF of three
// 2 x 1 frames, the first white and black, the others black.
TEST(HostImages, SeveralFramesAreNotedAndTheFirstUsed) {
    Folder folder;
    // Two-colour table (black, white); each frame's LZW data: clear, the two indices, end.
    auto frame = [](const std::string& data) {
        // 0x2c starts a GIF image descriptor; position, size 2 x 1 and flags follow, then the LZW
        // minimum code size.
        std::string bytes = "\x2c";
        bytes += le32(0) + le16(2) + le16(1) + std::string("\0\x02", 2);
        // One sub-block: a length byte, the data, then a zero-length block to end the frame's
        // data; the data stays well under 256 bytes, so one length byte holds it.
        bytes += char(data.size()) + data + '\0';
        return bytes;
    };
    write_bytes(folder / "frames.gif", "GIF89a" + le16(2) + le16(1) + std::string("\x80\0\0", 3) +
                                           std::string("\0\0\0\xff\xff\xff", 6) +
                                           frame(std::string("\x0c\x0a", 2)) +
                                           frame(std::string("\x04\x0a", 2)) +
                                           frame(std::string("\x04\x0a", 2)) + ";");
    // Reading the GIF directly must give only the first frame: a white pixel, then a black one.
    const Image first = read_image(folder / "frames.gif");
    ASSERT_EQ(first.pixels, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255}));
    write_image(folder / "b.png", pattern_image(2, 1, 72, true));

    const ChildResult r =
        veltrane({"blend", folder / "frames.gif", folder / "b.png", "-o", folder / "out.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The note about extra frames goes to standard error, and the run still ends with status 0.
    EXPECT_TRUE(has_text(r.err, "frames.gif has 3 frames or pages; the first is used")) << r.err;
    // The output is mode 0 at 100 applied to the first frame alone.
    EXPECT_EQ(read_image(folder / "out.png").pixels,
              expected_composite(first, read_image(folder / "b.png"), 0, 100).pixels);
}

#ifndef _WIN32
// The help texts shown in the command reference are the program's own: each "$ veltrane ..." line of a text
// block is run, and what follows it up to the next such line or the end of the block must be what
// the program prints.
TEST(HostCommandLine, ReadmeShowsTheHelpAsTheProgramPrintsIt) {
    // Runs every "$ veltrane ..." example of the command reference and checks its shown output
    // against the program's own.
    const std::string readme = read_bytes(VELTRANE_SOURCE_DIR "/docs/command.md");
    ASSERT_FALSE(readme.empty());
    int shown = 0;
    // Each search resumes one past the last match, so consecutive examples are each found once.
    for (size_t at = readme.find("\n$ veltrane "); at != std::string::npos;
         at = readme.find("\n$ veltrane ", at + 1)) {
        const size_t line_end = readme.find('\n', at + 1);
        std::vector<std::string> args;
        // Skips the 12 characters of "\n$ veltrane ": newline, '$', space, "veltrane" and a space,
        // leaving only the arguments.
        std::string words = readme.substr(at + 12, line_end - at - 12);
        for (size_t start = 0, end; start < words.size(); start = end + 1) {
            // Arguments are split at single spaces with no quoting, so an example cannot hold an
            // argument containing a space.
            end = std::min(words.find(' ', start), words.size());
            args.push_back(words.substr(start, end - start));
        }
        // The shown text ends at the next prompt or at the closing fence, whichever comes first; a
        // missing one gives npos, so min picks the other.
        size_t text_end = std::min(readme.find("\n$ ", line_end), readme.find("\n```", line_end));
        // The range takes in the newline at text_end, so the shown text ends in a newline just as
        // the program's output does.
        const std::string shown_text = readme.substr(line_end + 1, text_end + 1 - (line_end + 1));
        const ChildResult r = veltrane(args);
        EXPECT_EQ(r.exit_code, 0) << words;
        // Standard output must equal the shown text byte for byte; any change to a help text must
        // be carried into the reference.
        EXPECT_EQ(shown_text, r.out) << "docs/command.md, veltrane " << words;
        ++shown;
    }
    // At least three examples must be found, so a change to the reference's format that hides
    // every example cannot pass without comparing anything.
    EXPECT_GE(shown, 3);
}
#endif

}  // namespace
}  // namespace veltrane::testing
