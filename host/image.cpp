#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "errors.h"
#include "stb_image.h"
#include "stb_image_write.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace veltrane {

namespace {

std::string lower_extension(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

std::vector<uint8_t> read_file(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw RunError(path + ": cannot open: " + std::strerror(errno));
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) throw RunError(path + ": cannot read: " + std::strerror(error));
    return bytes;
}

// stb_image's own reasons are terse; say what they mean for the user.
std::string reason() {
    const char* why = stbi_failure_reason();
    return why ? why : "unknown error";
}

// Swaps bytes 0 and 2 of every pixel: RGBA <-> BGRA.
void swap_red_blue(uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i, pixels += 4) std::swap(pixels[0], pixels[2]);
}

void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

std::string temporary_name(const std::string& path) {
#ifdef _WIN32
    const unsigned long id = GetCurrentProcessId();
#else
    const unsigned long id = static_cast<unsigned long>(getpid());
#endif
    return path + ".tmp-" + std::to_string(id);
}

}  // namespace

bool fits_plugin(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX &&
           width * height < (int64_t{1} << 29);  // x 4 bytes < 2^31
}

Image make_image(int32_t width, int32_t height, uint8_t fill) {
    if (!fits_plugin(width, height)) {
        throw RunError("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels is too large to hold (4 bytes a pixel must stay below 2 GiB)");
    }
    Image image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<size_t>(width) * height * 4, fill);
    return image;
}

Image read_image(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    if (bytes.empty()) throw RunError(path + ": the file is empty, not an image");
    if (bytes.size() > INT32_MAX) throw RunError(path + ": the file is too large to read");
    const int length = static_cast<int>(bytes.size());

    // The size a PNG header declares, checked before the decoder sees it: stb_image refuses large
    // images with a reason that its format probing then hides.
    static const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 24 && std::memcmp(bytes.data(), kPngSignature, 8) == 0 &&
        std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        auto be32 = [&](size_t at) {
            return int64_t{bytes[at]} << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 |
                   bytes[at + 3];
        };
        const int64_t w = be32(16), h = be32(20);
        if (w > 0 && h > 0 && !fits_plugin(w, h)) {
            throw RunError(path + ": the image is too large to hold: " + std::to_string(w) + " x " +
                           std::to_string(h) +
                           " pixels of 4 bytes reach 2 GiB, beyond what the plug-in can address");
        }
    }

    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
        const std::string why = reason();
        if (why == "too large") {
            throw RunError(path + ": the image is too large to hold");
        }
        throw RunError(path + ": not an image in a format this program reads (" + why + ")");
    }
    if (!fits_plugin(width, height)) {
        throw RunError(path + ": the image is too large to hold: " + std::to_string(width) + " x " +
                       std::to_string(height) +
                       " pixels of 4 bytes reach 2 GiB, beyond what the plug-in can address");
    }

    int w = 0, h = 0;
    uint8_t* rgba = stbi_load_from_memory(bytes.data(), length, &w, &h, &channels, 4);
    if (rgba == nullptr) {
        const std::string why = reason();
        if (why == "too large" || why == "outofmem") {
            throw RunError(path + ": the image is too large to hold (" + std::to_string(width) +
                           " x " + std::to_string(height) + " pixels)");
        }
        throw RunError(path + ": the image is corrupt or truncated (" + why + ")");
    }
    if (w != width || h != height) {
        stbi_image_free(rgba);
        throw RunError(path + ": the image is corrupt (its size changed while decoding)");
    }
    Image image;
    image.width = w;
    image.height = h;
    image.pixels.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
    stbi_image_free(rgba);
    swap_red_blue(image.pixels.data(), static_cast<size_t>(w) * h);
    return image;
}

void write_image(const std::string& path, const Image& image) {
    std::vector<uint8_t> rgba = image.pixels;
    swap_red_blue(rgba.data(), rgba.size() / 4);

    std::vector<uint8_t> encoded;
    const std::string ext = lower_extension(path);
    int ok;
    if (ext == "bmp") {
        ok = stbi_write_bmp_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data());
    } else if (ext == "tga") {
        ok = stbi_write_tga_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data());
    } else if (ext == "jpg" || ext == "jpeg") {
        ok = stbi_write_jpg_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data(), 95);
    } else {
        ok = stbi_write_png_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data(), image.width * 4);
    }
    if (!ok || encoded.empty()) throw RunError(path + ": cannot encode the image");

    const std::string temporary = temporary_name(path);
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        throw RunError(path + ": cannot write: " + std::strerror(errno));
    }
    const bool written = std::fwrite(encoded.data(), 1, encoded.size(), file) == encoded.size();
    int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!closed && written) error = errno;
    if (!written || !closed) {
        std::remove(temporary.c_str());
        throw RunError(path + ": cannot write: " + std::strerror(error));
    }
#ifdef _WIN32
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        std::remove(temporary.c_str());
        throw RunError(path + ": cannot replace the file (Windows error " + std::to_string(code) +
                       ")");
    }
#else
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
        std::remove(temporary.c_str());
        throw RunError(path + ": cannot replace the file: " + std::strerror(error));
    }
#endif
}

}  // namespace veltrane
