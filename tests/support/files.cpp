/*
 * Test helpers for the host suites. Each Folder gets a unique temporary directory that it clears
 * on creation and removes on destruction. Bytes go in and out of files through utf8_path, and
 * PNG-style pieces are built by hand. Expected blend output comes from running the loaded
 * plug-in's Process, so tests compare against the plug-in itself, not a second formula.
 */
#include "files.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include "plugin_under_test.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

// Part of stb_image_write, not declared in its header.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len,
                                             int quality);

namespace veltrane::testing {

namespace fs = std::filesystem;

Folder::Folder() {
    // The counter is atomic and static, so folders made in one process get distinct names even
    // from several threads; the process ID keeps concurrent test programs apart.
    static std::atomic<int> counter{0};
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(getpid());
#endif
    path_ = fs::temp_directory_path() /
            ("veltrane-test-" + std::to_string(process) + "-" + std::to_string(counter++));
    // Clears anything already at this path, such as a folder left by an earlier process that had
    // the same ID.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

Folder::~Folder() {
    std::error_code ignored;
    // Owner permissions are restored first so remove_all can delete entries a test made read-only;
    // the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

std::vector<std::string> Folder::names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_)) {
        out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_bytes(const std::string& path) {
    // A missing or unreadable file leaves the stream failed, so the result is an empty string
    // rather than an error.
    std::ifstream in(utf8_path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(utf8_path(path), std::ios::binary) << bytes;
}

// Each char(v >> n) keeps only the low byte, so be32(13) is 00 00 00 0D and le16(0x1234) is 34 12.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }

std::string png_chunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : body) {
        crc ^= c;
        // Reflected CRC-32: 0u - (crc & 1) is all ones only when the low bit is set, so the
        // polynomial is applied just then; the register starts at all ones and is inverted on
        // output.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return be32(uint32_t(data.size())) + body + be32(~crc);
}

std::string zlib(const std::string& data) {
    int length = 0;
    unsigned char* z =
        stbi_zlib_compress(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())),
                           int(data.size()), &length, 8);
    std::string out(reinterpret_cast<char*>(z), size_t(length));
    std::free(z);
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& file) {
    return std::vector<uint8_t>(file.begin(), file.end());
}

Image pattern_image(int32_t width, int32_t height, unsigned seed, bool opaque) {
    Image image = make_image(width, height);
    // Xorshift32 with the top byte of each state taken; seed + 1 keeps seed 0 from the zero state,
    // which xorshift never leaves.
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image.pixels[i] = i % 4 == 3 && opaque ? 255 : static_cast<uint8_t>(x >> 24);
    }
    return image;
}

Image expected_composite(const Image& first, const Image& second, double mode, double opacity) {
    PluginObject plugin;
    // The output starts as a copy of the first image, so byte 3 and anything Process leaves alone
    // stay the first image's.
    Image out = first;
    return {first.width, first.height,
            process(plugin.get(), mode, opacity, first.pixels, second.pixels, first.width,
                    first.height, out.pixels)};
}

Image expected_masked(const Image& first, const Image& second, double mode, double opacity) {
    PluginObject plugin;
    Image out = first;
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        const uint8_t alpha = second.pixels[i + 3];
        if (alpha == 0) continue;
        const std::vector<uint8_t> a(first.pixels.begin() + i, first.pixels.begin() + i + 4);
        const std::vector<uint8_t> b(second.pixels.begin() + i, second.pixels.begin() + i + 4);
        // A 1x1 Process per pixel at scaled opacity: alpha 51 at opacity 80 gives 16; only bytes 0
        // to 2 are copied back, so byte 3 stays the first image's.
        const std::vector<uint8_t> c = process(plugin.get(), mode,
                                               alpha == 255 ? opacity : opacity * alpha / 255, a,
                                               b, 1, 1, a);
        std::copy(c.begin(), c.begin() + 3, out.pixels.begin() + i);
    }
    return out;
}

}  // namespace veltrane::testing
