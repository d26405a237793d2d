// The veltrane command run as a user runs it: its output files compared with direct Process calls
// on the same pixels, every kind of bad input with its message, exit status and untouched output,
// the contact sheet, info, and validate on our plug-in and on deliberately broken ones.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "hostkit/Canvas.h"
#include "hostkit/ChildProcess.h"
#include "host/commands.h"
#include "host/image.h"
#include "support/plugin_under_test.h"
#include "stb_image_write.h"

// Part of stb_image_write, not declared in its header.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len,
                                             int quality);

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string kExe = ".exe";
std::string library_file(const std::string& name) { return executable_folder() + name + ".dll"; }
#else
const std::string kExe;
std::string library_file(const std::string& name) {
    return executable_folder() + "lib" + name + ".so";
}
#endif

ChildResult veltrane(std::vector<std::string> args) {
    args.insert(args.begin(), executable_folder() + "veltrane" + kExe);
    return run_child(args, 300);
}

// A fresh folder for one test, removed afterwards.
class Folder {
public:
    Folder() {
        static std::atomic<int> counter{0};
        path_ = fs::temp_directory_path() /
                ("veltrane-host-" + std::to_string(self_id()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    static unsigned long self_id() {
#ifdef _WIN32
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(getpid());
#endif
    }
    fs::path path_;
};

// Pixels whose bytes all differ from their neighbours', alpha included.
Image pattern_image(int32_t width, int32_t height, unsigned seed) {
    Image image = make_image(width, height);
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (auto& b : image.pixels) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

Image uniform_image(int32_t width, int32_t height, uint8_t blue, uint8_t green, uint8_t red,
                    uint8_t alpha) {
    Image image = make_image(width, height);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = blue;
        image.pixels[i + 1] = green;
        image.pixels[i + 2] = red;
        image.pixels[i + 3] = alpha;
    }
    return image;
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// What blend must write: the first image, with bytes 0 to 2 as Process stores them.
Image expected_composite(const Image& first, const Image& second, double mode, double opacity) {
    PluginObject plugin;
    Image out = first;
    return {first.width, first.height,
            process(plugin.get(), mode, opacity, first.pixels, second.pixels, first.width,
                    first.height, out.pixels)};
}

TEST(HostBlend, WritesWhatProcessStores) {
    Folder folder;
    const Image first = pattern_image(37, 23, 1), second = pattern_image(37, 23, 2);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    ASSERT_EQ(read_image(folder / "a.png").pixels, first.pixels) << "PNG keeps every byte";

    struct Case {
        std::string mode;
        int index;
        std::string opacity;
    };
    const Case cases[] = {
        {"Dark", 0, "100"},
        {"multiply", 4, "50"},
        {"4", 4, "150"},
        {"HardLight", 12, "-50"},
        {"ps softlight", 13, "100"},
        {"Andy's Softlight", 17, "70"},
        {"andys-softlight", 17, "33.3"},
        {"GRAINMERGE", 27, "100"},
        {"27", 27, "0"},
    };
    for (const Case& c : cases) {
        const std::string out = folder / "out.png";
        const ChildResult r = veltrane({"blend", folder / "a.png", folder / "b.png", "-o", out,
                                        "--mode", c.mode, "--opacity", c.opacity});
        ASSERT_TRUE(r.exited && r.exit_code == 0) << c.mode << ": " << r.how << "\n" << r.err;
        EXPECT_EQ(read_image(out).pixels,
                  expected_composite(first, second, c.index, std::stod(c.opacity)).pixels)
            << "--mode " << c.mode << " --opacity " << c.opacity;
    }
    // Without --mode and --opacity: Dark at 100.
    const ChildResult r =
        veltrane({"blend", folder / "a.png", folder / "b.png", "-o", folder / "default.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_image(folder / "default.png").pixels,
              expected_composite(first, second, 0, 100).pixels);
    EXPECT_EQ(folder.names(),
              (std::vector<std::string>{"a.png", "b.png", "default.png", "out.png"}));
}

// Red reaches the plug-in as byte 2: Overlay treats byte 2 alone differently. A = 50, B = 200
// stores 78 in byte 2 and 166 in bytes 0 and 1; the output keeps the first image's alpha.
TEST(HostBlend, RedIsByteTwoAndAlphaComesFromFirst) {
    Folder folder;
    write_image(folder / "a.png", uniform_image(3, 2, 50, 50, 50, 77));
    write_image(folder / "b.png", uniform_image(3, 2, 200, 200, 200, 255));
    const ChildResult r = veltrane(
        {"blend", folder / "a.png", folder / "b.png", "-o", folder / "o.png", "--mode", "Overlay"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image out = read_image(folder / "o.png");
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        EXPECT_EQ(out.pixels[i + 2], 78) << "red";
        EXPECT_EQ(out.pixels[i + 1], 166) << "green";
        EXPECT_EQ(out.pixels[i], 166) << "blue";
        EXPECT_EQ(out.pixels[i + 3], 77) << "alpha of the first image";
    }
}

std::string crc_chunk(const std::string& type, const std::string& data) {
    auto be32 = [](uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const std::string body = type + data;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : body) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return be32(static_cast<uint32_t>(data.size())) + body + be32(~crc);
}

// A well-formed PNG header for an image of 40000 x 20000 pixels: 3.2 GB as RGBA.
std::string huge_png() {
    const std::string ihdr{"\x00\x00\x9C\x40\x00\x00\x4E\x20\x08\x06\x00\x00\x00", 13};
    return std::string("\x89PNG\r\n\x1a\n", 8) + crc_chunk("IHDR", ihdr) + crc_chunk("IEND", "");
}

// Input PNGs of every colour type become B, G, R, A bytes.
TEST(HostImages, GreyRgbAndPalettePngsBecomeBgra) {
    Folder folder;
    auto write_png = [](const std::string& path, int comp, const uint8_t* pixels) {
        std::string bytes;
        auto append = [](void* to, void* data, int size) {
            static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
        };
        stbi_write_png_to_func(append, &bytes, 2, 2, comp, pixels, 2 * comp);
        write_bytes(path, bytes);
        return !bytes.empty();
    };
    const uint8_t grey[] = {0, 100, 200, 255};
    ASSERT_TRUE(write_png(folder / "grey.png", 1, grey));
    const uint8_t grey_alpha[] = {10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_TRUE(write_png(folder / "ga.png", 2, grey_alpha));
    const uint8_t rgb[] = {200, 100, 50, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(write_png(folder / "rgb.png", 3, rgb));

    // A palette PNG: three colours, the second half transparent, pixels 0 1 / 2 1.
    const std::string ihdr{"\x00\x00\x00\x02\x00\x00\x00\x02\x08\x03\x00\x00\x00", 13};
    const std::string plte{"\xC8\x64\x32\x0A\x14\x1E\xFF\x00\x80", 9};
    const std::string trns{"\xFF\x80", 2};
    unsigned char rows[] = {0, 0, 1, 0, 2, 1};  // filter byte, then the indices of each row
    int zlen = 0;
    unsigned char* z = stbi_zlib_compress(rows, sizeof rows, &zlen, 8);
    const std::string idat(reinterpret_cast<char*>(z), zlen);
    std::free(z);
    write_bytes(folder / "palette.png", std::string("\x89PNG\r\n\x1a\n", 8) +
                                            crc_chunk("IHDR", ihdr) + crc_chunk("PLTE", plte) +
                                            crc_chunk("tRNS", trns) + crc_chunk("IDAT", idat) +
                                            crc_chunk("IEND", ""));

    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(read_image(folder / "grey.png").pixels,
              (Bytes{0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 255, 255, 255, 255}));
    EXPECT_EQ(read_image(folder / "ga.png").pixels,
              (Bytes{10, 10, 10, 20, 30, 30, 30, 40, 50, 50, 50, 60, 70, 70, 70, 80}));
    EXPECT_EQ(read_image(folder / "rgb.png").pixels,
              (Bytes{50, 100, 200, 255, 3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255}));
    EXPECT_EQ(read_image(folder / "palette.png").pixels,
              (Bytes{50, 100, 200, 255, 30, 20, 10, 128, 128, 0, 255, 255, 30, 20, 10, 128}));
}

TEST(HostBadInput, ClearMessageExitStatusAndNoLostFile) {
    Folder folder;
    const std::string a = folder / "a.png", b = folder / "b.png", out = folder / "out.png";
    write_image(a, pattern_image(64, 48, 3));
    write_image(b, pattern_image(64, 48, 4));
    write_image(folder / "small.png", pattern_image(10, 10, 5));
    write_bytes(folder / "empty.png", "");
    write_bytes(folder / "text.png", "this is not an image\n");
    const std::string whole = read_bytes(a);
    write_bytes(folder / "truncated.png", whole.substr(0, whole.size() / 2));
    write_bytes(folder / "huge.png", huge_png());
    const std::string precious = "an earlier result that must survive";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string message;  // in standard error
    };
    const std::string missing = folder / "missing.png";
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
         "must have the same size"},
        {"too large",
         {"blend", folder / "huge.png", b, "-o", out},
         1,
         "huge.png: the image is too large to hold"},
        {"output folder missing",
         {"blend", a, b, "-o", folder / "no/such/folder/x.png"},
         1,
         "x.png: cannot write"},
        {"plug-in missing", {"blend", a, b, "-o", out, "--plugin", missing}, 1, "missing.png: no such file"},
        {"unknown mode",
         {"blend", a, b, "-o", out, "--mode", "Darker"},
         2,
         "unknown mode \"Darker\""},
        {"mode index 28", {"blend", a, b, "-o", out, "--mode", "28"}, 2, "outside 0-27"},
        {"mode index -1", {"blend", a, b, "-o", out, "--mode", "-1"}, 2, "outside 0-27"},
        {"opacity text",
         {"blend", a, b, "-o", out, "--opacity", "half"},
         2,
         "the opacity must be a finite number"},
        {"opacity with unit", {"blend", a, b, "-o", out, "--opacity", "50%"}, 2, "finite number"},
        {"opacity nan", {"blend", a, b, "-o", out, "--opacity", "nan"}, 2, "finite number"},
        {"no output", {"blend", a, b}, 2, "--output is required"},
        {"no second image", {"blend", a, "-o", out}, 2, "SECOND is required"},
        {"no command", {}, 2, "subcommand"},
        {"unknown command", {"mix", a, b}, 2, ""},
        {"sheet, sizes differ", {"sheet", a, folder / "small.png", "-o", out}, 1, "same size"},
        {"sheet, corrupt", {"sheet", a, folder / "truncated.png", "-o", out}, 1, "truncated.png"},
        {"sheet, opacity text", {"sheet", a, b, "-o", out, "--opacity", "x"}, 2, "finite number"},
    };
    write_bytes(out, precious);
    const auto files_before = folder.names();
    for (const Case& c : cases) {
        write_bytes(out, precious);
        const ChildResult r = veltrane(c.args);
        EXPECT_TRUE(r.exited) << c.what << ": " << r.how;
        EXPECT_EQ(r.exit_code, c.status) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": standard error says\n"
                                                            << r.err;
        EXPECT_FALSE(r.err.empty()) << c.what;
        EXPECT_EQ(read_bytes(out), precious) << c.what << ": the existing output was touched";
        EXPECT_EQ(folder.names(), files_before) << c.what << ": files left behind";
    }
}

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
        const std::string line = "item " + std::to_string(i);
        const auto at = r.out.find(line + " ");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_NE(r.out.find(mode_names()[i], at), std::string::npos) << mode_names()[i];
    }
}

TEST(HostSheet, TwentyEightLabelledTilesOfTheComposites) {
    Folder folder;
    const Image first = pattern_image(100, 80, 6), second = pattern_image(100, 80, 7);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    const ChildResult r = veltrane({"sheet", folder / "a.png", folder / "b.png", "-o",
                                    folder / "sheet.png", "--opacity", "80"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image sheet = read_image(folder / "sheet.png");
    constexpr int kGap = 6;
    ASSERT_EQ(sheet.width, kGap + 7 * (100 + kGap));
    ASSERT_EQ(sheet.height, kGap + 4 * (80 + kGap));

    for (int mode = 0; mode < 28; ++mode) {
        const Image want = expected_composite(first, second, mode, 80);
        const int left = kGap + (mode % 7) * (100 + kGap), top = kGap + (mode / 7) * (80 + kGap);
        // Below the label the tile is the composite, made opaque.
        bool same_below = true;
        for (int y = 50; y < 80; ++y) {
            for (int x = 0; x < 100; ++x) {
                const uint8_t* got = sheet.pixel(left + x, top + y);
                const uint8_t* expect = want.pixel(x, y);
                same_below = same_below && std::equal(got, got + 3, expect) && got[3] == 255;
            }
        }
        EXPECT_TRUE(same_below) << mode_names()[mode];
        // The label sits 25 pixels down; where it is drawn the tile differs from the composite.
        int changed = 0;
        for (int y = 25; y < 45; ++y) {
            for (int x = 0; x < 100; ++x) {
                changed += !std::equal(sheet.pixel(left + x, top + y),
                                       sheet.pixel(left + x, top + y) + 3, want.pixel(x, y));
            }
        }
        EXPECT_GT(changed, 40) << mode_names()[mode] << ": no label";
    }
}

TEST(HostSheet, WideInputsShrinkToTilesOf512) {
    Folder folder;
    write_image(folder / "a.png", pattern_image(1100, 40, 8));
    write_image(folder / "b.png", pattern_image(1100, 40, 9));
    const ChildResult r =
        veltrane({"sheet", folder / "a.png", folder / "b.png", "-o", folder / "sheet.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Image sheet = read_image(folder / "sheet.png");
    EXPECT_EQ(sheet.width, 6 + 7 * (512 + 6));
    EXPECT_EQ(sheet.height, 6 + 4 * (19 + 6));
}

TEST(HostShrink, AveragesBoxes) {
    Image image = make_image(4, 2);
    for (int x = 0; x < 4; ++x) {
        for (int y = 0; y < 2; ++y) image.pixel(x, y)[0] = static_cast<uint8_t>(x * 40 + y * 20);
    }
    const Image half = shrink(image, 2, 1);
    EXPECT_EQ(half.pixel(0, 0)[0], 30);   // 0, 40, 20, 60
    EXPECT_EQ(half.pixel(1, 0)[0], 110);  // 80, 120, 100, 140
}

std::vector<std::string> verdicts(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        if (line.rfind("PASS", 0) == 0 || line.rfind("FAIL", 0) == 0 ||
            line.rfind("SKIP", 0) == 0) {
            lines.push_back(line.substr(0, 4) + " " + line.substr(6, line.find(' ', 6) - 6));
        }
        start = end + 1;
    }
    return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HostValidate, PassesOurPlugInTheSameOnEveryRun) {
    const ChildResult first = veltrane({"validate"});
    const ChildResult second = veltrane({"validate", library_file("veltrane")});
    ASSERT_TRUE(first.exited) << first.how;
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    const auto lines = verdicts(first.out);
    EXPECT_EQ(lines.size(), 15u) << first.out;
    for (const auto& line : lines) EXPECT_NE(line.substr(0, 4), "FAIL") << first.out;
#ifdef _WIN32
    EXPECT_TRUE(has(lines, "PASS stack-words")) << first.out;
    EXPECT_TRUE(has(lines, "PASS export-ordinals")) << first.out;
#endif
    EXPECT_EQ(first.out, second.out) << "the same library, named or by default, the same report";
    EXPECT_EQ(veltrane({"validate"}).out, first.out) << "the report is the same on every run";
}

TEST(HostValidate, FailsBrokenBuilds) {
    const ChildResult x87 = veltrane({"validate", library_file("veltrane_x87")});
    EXPECT_EQ(x87.exit_code, 1) << x87.out;
    EXPECT_TRUE(has(verdicts(x87.out), "FAIL every-byte-pair")) << x87.out;
    EXPECT_TRUE(has(verdicts(x87.out), "PASS constants")) << x87.out;
#ifdef _WIN32
    const ChildResult hookc = veltrane({"validate", library_file("veltrane_hookc")});
    EXPECT_EQ(hookc.exit_code, 1) << hookc.out;
    EXPECT_TRUE(has(verdicts(hookc.out), "FAIL stack-words")) << hookc.out;
    EXPECT_NE(hookc.out.find("slot 13 HookC: removes 4 stack words, the contract says 5"),
              std::string::npos)
        << hookc.out;
    EXPECT_TRUE(has(verdicts(hookc.out), "PASS every-byte-pair")) << hookc.out;

    const ChildResult ordinals = veltrane({"validate", library_file("veltrane_ordinals")});
    EXPECT_EQ(ordinals.exit_code, 1) << ordinals.out;
    EXPECT_TRUE(has(verdicts(ordinals.out), "FAIL export-ordinals")) << ordinals.out;
    for (const char* finding : {"ordinal 3: GetPluginName, expected GetPluginID",
                                "ordinal 4: GetPluginID, expected GetPluginName",
                                "ordinal 6: GetPluginTest is exported besides the five"}) {
        EXPECT_NE(ordinals.out.find(finding), std::string::npos) << finding << "\n" << ordinals.out;
    }
#endif
}

TEST(HostValidate, ReportsACrashingPlugInAndCarriesOn) {
    const ChildResult r = veltrane({"validate", library_file("veltrane_crash")});
    ASSERT_TRUE(r.exited) << r.how;
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const auto lines = verdicts(r.out);
    EXPECT_EQ(lines.size(), 15u) << r.out;
    EXPECT_TRUE(has(lines, "PASS load")) << r.out;
    EXPECT_TRUE(has(lines, "FAIL constants")) << r.out;
    EXPECT_TRUE(has(lines, "FAIL out-of-range-modes")) << r.out;
    EXPECT_NE(r.out.find("the check crashed with "), std::string::npos) << r.out;
    EXPECT_EQ(veltrane({"validate", library_file("veltrane_crash")}).out, r.out);
}

// A plug-in that ends the process, lets an exception out, hangs deaf to signals, writes past the destination on large
// images only, writes into a source or floods its output fails the check it breaks, with the reason
// in words, and validate still ends with a bounded report.
TEST(HostValidate, HostilePlugInsFailTheCheckTheyBreak) {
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
        const ChildResult r = veltrane({"validate", "--timeout", "2", library_file(c.library)});
        ASSERT_TRUE(r.exited) << c.library << ": " << r.how;
        EXPECT_EQ(r.exit_code, 1) << c.library << "\n" << r.out;
        EXPECT_TRUE(has(verdicts(r.out), c.verdict)) << c.library << "\n" << r.out;
        EXPECT_NE(r.out.find(c.reason), std::string::npos) << c.library << "\n" << r.out;
        // At most 32 lines of at most 210 characters for each of the 15 checks, however much the
        // plug-in prints (under AddressSanitizer several checks report its write at length).
        EXPECT_LT(r.out.size(), 15u * 32 * 211) << c.library << ": the report is bounded";
    }
}

// A file that cannot be a plug-in gets one line on stderr naming it and the reason, and exit 1;
// a library of the other build says which build of veltrane to use.
TEST(HostValidate, AFileThatIsNoPlugInGetsOneLine) {
    Folder folder;
    write_bytes(folder / "text.dll", "not a library");
    write_bytes(folder / "linux.so", std::string("\x7F" "ELF\x01\x01\x01", 7) + std::string(57, '\0'));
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
        EXPECT_EQ(r.exit_code, 1) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

// A bare name is the file in the current folder, not the library beside the program.
TEST(HostValidate, ABareNameIsTheFileInTheCurrentFolder) {
    Folder folder;
#ifdef _WIN32
    const std::string name = "veltrane.dll";
#else
    const std::string name = "libveltrane.so";
#endif
    fs::copy_file(library_file("veltrane_x87"), folder / name);
    ChildOptions options;
    options.folder = folder / "";
    const ChildResult r =
        run_child({executable_folder() + "veltrane" + kExe, "validate", name}, options);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Validating " + fs::path(folder / name).string()), std::string::npos) << r.out;
    EXPECT_TRUE(has(verdicts(r.out), "FAIL every-byte-pair")) << r.out;
}

}  // namespace
}  // namespace veltrane::testing
