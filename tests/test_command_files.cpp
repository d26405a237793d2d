// The command's files as users name them: names in any script, beside names that a lossy
// conversion would confuse them with; standard input as "-"; what an output keeps of FIRST
// besides its pixels; and a help that lists what this build reads and writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/exif.h"
#include "host/image.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"
#include "hostkit/utf8.h"
#include "support/files.h"

namespace veltrane::testing {
namespace {

#ifdef _WIN32
const std::string kProgram = executable_folder() + "veltrane.exe";
#else
const std::string kProgram = executable_folder() + "veltrane";
#endif

ChildResult veltrane(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return run_child(args, 300);
}

bool has_text(const std::string& text, const std::string& word) {
    return text.find(word) != std::string::npos;
}

// Names outside any one code page: read as themselves, written under their own name and never
// over a file whose name differs from it only in letters a code page would drop (Ωut.png and
// Out.png), in one image and in a sequence; and named as themselves in messages.
TEST(HostNames, AnyScriptNamesItsOwnFile) {
    Folder folder;
    const Image first = pattern_image(16, 8, 1), second = pattern_image(16, 8, 2);
    write_image(folder / "Ωmega.png", first);
    write_image(folder / "日本語の画像.png", second);
    write_image(folder / "Omega.png", pattern_image(16, 8, 3));
    const std::string precious = "an earlier result that must survive";
    write_bytes(folder / "Out.png", precious);

    const ChildResult r = veltrane({"blend", folder / "Ωmega.png", folder / "日本語の画像.png",
                                    "-o", folder / "Ωut.png", "-v"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has_text(r.err, "Ωut.png: Dark of")) << r.err;
    EXPECT_EQ(read_bytes(folder / "Out.png"), precious);
    EXPECT_EQ(read_image(folder / "Ωut.png").pixels,
              expected_masked(first, second, 0, 100).pixels);

    const ChildResult missing =
        veltrane({"blend", folder / "Ωmissing.png", folder / "Omega.png", "-o", folder / "x.png"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(has_text(missing.err, "Ωmissing.png: cannot open")) << missing.err;

    // Numbered frames in a folder of Cyrillic name, written into another.
    std::filesystem::create_directory(utf8_path(folder / "кадры"));
    write_image(folder / "кадры/é0001.png", first);
    write_image(folder / "кадры/é0002.png", second);
    const ChildResult frames = veltrane({"blend", folder / "кадры/é%04d.png", folder / "Omega.png",
                                         "-o", folder / "выход/ü%04d.png"});
    EXPECT_EQ(frames.exit_code, 0) << frames.err;
    EXPECT_EQ(read_image(folder / "выход/ü0002.png").pixels,
              expected_masked(second, pattern_image(16, 8, 3), 0, 100).pixels);

    EXPECT_EQ(folder.names(),
              (std::vector<std::string>{"Omega.png", "Out.png", "Ωmega.png", "Ωut.png", "выход",
                                        "кадры", "日本語の画像.png"}));
}

// A sequence with broken frames among sound ones: at every thread count, the same frames are
// refused with their reasons and the others written right, and nothing else is left.
TEST(HostStreams, BrokenFramesGetTheSameVerdictAtEveryThreadCount) {
    Folder folder;
    std::filesystem::create_directory(utf8_path(folder / "in"));
    const Image second = pattern_image(12, 6, 40);
    write_image(folder / "second.png", second);
    std::vector<Image> frames;
    for (int n = 1; n <= 8; ++n) {
        frames.push_back(pattern_image(12, 6, 40 + n));
        write_image(folder / ("in/" + std::to_string(n) + ".png"), frames.back());
    }
    // Frame 3 with a damaged CRC, frame 5 a TGA under a PNG name, frame 7 cut short.
    std::string damaged = read_bytes(folder / "in/3.png");
    damaged[damaged.size() - 13] ^= 0x40;
    write_bytes(folder / "in/3.png", damaged);
    write_bytes(folder / "in/5.png",
                std::string("\0\0\x02\0\0\0\0\0\0\0\0\0\x0c\0\x06\0\x20\x08", 18) +
                    std::string(12 * 6 * 4, '\x40'));
    const std::string whole = read_bytes(folder / "in/7.png");
    write_bytes(folder / "in/7.png", whole.substr(0, whole.size() / 2));

    for (const char* threads : {"1", "2", "8"}) {
        const std::string out = std::string("out") + threads;
        const ChildResult r = veltrane({"blend", folder / "in/%d.png", folder / "second.png", "-o",
                                        folder / (out + "/%d.png"), "--threads", threads});
        EXPECT_EQ(r.exit_code, 1) << threads << " threads\n" << r.err;
        for (const char* word :
             {"3.png: the image is corrupt or truncated",
              "5.png: not an image in a format this program reads",
              "7.png: the image is corrupt or truncated", "5 of 8 frames composited"}) {
            EXPECT_TRUE(has_text(r.err, word)) << threads << " threads: " << word << "\n" << r.err;
        }
        std::vector<std::string> written;
        for (int n = 1; n <= 8; ++n) {
            if (n == 3 || n == 5 || n == 7) continue;
            written.push_back(std::to_string(n) + ".png");
            EXPECT_EQ(read_image(folder / (out + "/" + written.back())).pixels,
                      expected_masked(frames[n - 1], second, 0, 100).pixels)
                << threads << " threads, frame " << n;
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(utf8_path(folder / out))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, written) << threads << " threads";
    }
}

// "-" as either image, through a shell's redirection as a user types it.
TEST(HostStreams, StandardInputIsAnImage) {
    Folder folder;
    const Image first = pattern_image(16, 8, 4), second = pattern_image(16, 8, 5);
    write_image(folder / "a.png", first);
    write_image(folder / "b.png", second);
    for (const bool input_first : {true, false}) {
        const std::string out = folder / (input_first ? "first.png" : "second.png");
        const std::string a = input_first ? "-" : folder / "a.png";
        const std::string b = input_first ? folder / "b.png" : "-";
        const std::string source = folder / (input_first ? "a.png" : "b.png");
#ifdef _WIN32
        const ChildResult r = run_child({"C:\\windows\\system32\\cmd.exe", "/c", kProgram, "blend",
                                         a, b, "-o", out, "<", source},
                                        300);
#else
        const ChildResult r = run_child({"/bin/sh", "-c",
                                         "'" + kProgram + "' blend '" + a + "' '" + b + "' -o '" +
                                             out + "' < '" + source + "'"},
                                        300);
#endif
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_image(out).pixels, expected_masked(first, second, 0, 100).pixels)
            << (input_first ? "FIRST" : "SECOND") << " from standard input";
    }
}

// A profile of a header only: its size, class, colour spaces and signature right, no tags.
std::string icc_profile() {
    std::string profile =
        be32(132) + "none" + be32(0x02100000) + "mntrRGB XYZ " + std::string(12, '\0') + "acsp";
    profile += std::string(128 - profile.size(), '\0') + be32(0);
    return profile;
}

// Big-endian EXIF data: an image description and orientation 6 (turn 90 degrees clockwise).
std::string exif_block() {
    const std::string entries = be32(0x010E0002) + be32(14) + be32(38) +  // ASCII at 38
                                be32(0x01120003) + be32(1) + be32(6u << 16);
    return "MM" + std::string("\0\x2a", 2) + be32(8) + std::string("\0\x02", 2) + entries +
           be32(0) + std::string("veltrane test\0", 14);
}

// The EXIF orientation of the data that follows `marker` in `file`; 0 when `marker` is absent.
int orientation_after(const std::string& file, const std::string& marker) {
    const size_t at = file.find(marker);
    if (at == std::string::npos) return 0;
    const std::string rest = file.substr(at + marker.size());
    return exif_orientation(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

// FIRST's ICC profile and EXIF data are in the output, whatever its format can hold of them: the
// profile as it was, the EXIF data with its orientation cleared, since the pixels were turned.
TEST(HostMetadata, OutputKeepsFirstsProfileAndExif) {
    Folder folder;
    write_image(folder / "plain.jpg", pattern_image(32, 16, 6, true));
    const std::string plain = read_bytes(folder / "plain.jpg");
    const std::string exif = std::string("Exif\0\0", 6) + exif_block();
    const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + icc_profile();
    auto segment = [](char marker, const std::string& body) {
        return std::string("\xFF", 1) + marker + char((body.size() + 2) >> 8) +
               char((body.size() + 2) & 0xFF) + body;
    };
    write_bytes(folder / "first.jpg", plain.substr(0, 2) + segment('\xE1', exif) +
                                          segment('\xE2', icc) + plain.substr(2));
    write_image(folder / "second.png", pattern_image(16, 32, 7, true));

    for (const std::string name : {"out.jpg", "out.png", "out.tif"}) {
        const ChildResult r =
            veltrane({"blend", folder / "first.jpg", folder / "second.png", "-o", folder / name});
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
        const Image out = read_image(folder / name);
        EXPECT_EQ(out.width, 16) << name << ": FIRST turned upright";
        const std::string bytes = read_bytes(folder / name);
        if (name == "out.jpg") {
            EXPECT_TRUE(has_text(bytes, icc)) << name << ": the profile";
            EXPECT_TRUE(has_text(bytes, "veltrane test")) << name << ": the EXIF data";
            EXPECT_EQ(orientation_after(bytes, "Exif" + std::string(2, '\0')), 1) << name;
        } else if (name == "out.png") {
#ifdef _WIN32
            // libvips puts in PNG files only the profiles that its colour engine can use.
            EXPECT_TRUE(has_text(bytes, "iCCP")) << name << ": the profile";
#endif
            EXPECT_TRUE(has_text(bytes, "veltrane test")) << name << ": the EXIF data";
            EXPECT_EQ(orientation_after(bytes, "eXIf"), 1) << name;
        } else {
            EXPECT_TRUE(has_text(bytes, icc_profile())) << name << ": the profile";
        }
    }
}

// The help lists what this build reads and writes, and the options it has.
TEST(HostStreams, HelpListsThisBuildsFormats) {
    const ChildResult help = veltrane({"help", "blend"});
    ASSERT_EQ(help.exit_code, 0) << help.err;
#ifdef _WIN32
    const std::vector<std::string> present = {"png, jpeg, tiff or bmp", "JPEG quality"};
    const std::vector<std::string> absent = {"webp", "WebP", "--lossless", "PNM"};
    const ChildResult all = veltrane({"--help"});
    EXPECT_TRUE(has_text(all.out, "PNG, JPEG, TIFF, GIF (first frame) and BMP are read"))
        << all.out;
    EXPECT_FALSE(has_text(all.out, "WebP")) << all.out;
#else
    const std::vector<std::string> present = {"png, jpeg, webp or tiff", "--lossless"};
    const std::vector<std::string> absent = {};
#endif
    for (const std::string& word : present) EXPECT_TRUE(has_text(help.out, word)) << word;
    for (const std::string& word : absent) EXPECT_FALSE(has_text(help.out, word)) << word;
}

}  // namespace
}  // namespace veltrane::testing
