// Files as the host tests make and read them: a fresh folder per test, whole files as bytes, test
// pixels, and what blend must write for them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/image.h"
#include "hostkit/utf8.h"

namespace veltrane::testing {

// A fresh folder for one test, removed afterwards (with whatever modes the test left on it).
class Folder {
public:
    Folder();
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // `name` is UTF-8, as the result is.
    std::string operator/(const std::string& name) const {
        return (path_ / utf8_path(name)).string();
    }
    std::string path() const { return path_.string(); }
    // Every name in the folder, hidden ones included, sorted.
    std::vector<std::string> names() const;

private:
    std::filesystem::path path_;
};

// Whole files named in UTF-8.
std::string read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::string& bytes);

// Numbers as file formats store them: big-endian (PNG) and little-endian (BMP, GIF, TIFF).
std::string be32(uint32_t v);
std::string le16(uint32_t v);
std::string le32(uint32_t v);

// A PNG chunk: length, type, data and the CRC over type and data.
std::string png_chunk(const std::string& type, const std::string& data);

// `data` as a zlib stream, as PNG image data holds it.
std::string zlib(const std::string& data);

// A file's bytes, as decode_image takes them.
std::vector<uint8_t> bytes_of(const std::string& file);

// Pixels whose bytes all differ from their neighbours'; alpha too, unless `opaque`.
Image pattern_image(int32_t width, int32_t height, unsigned seed, bool opaque = false);

// What blend must write: the first image, with bytes 0 to 2 as Process stores them.
Image expected_composite(const Image& first, const Image& second, double mode, double opacity);

// What blend must write by default, SECOND's alpha masking the effect: each pixel alone through
// Process at opacity * alpha / 255 (the opacity itself at 255), FIRST's bytes where alpha is 0.
Image expected_masked(const Image& first, const Image& second, double mode, double opacity);

}  // namespace veltrane::testing
