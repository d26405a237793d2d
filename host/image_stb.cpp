#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "OutputFile.h"
#include "errors.h"
#include "stb_image.h"
#include "stb_image_write.h"

#include <io.h>

#include <algorithm>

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

uint32_t big_endian_32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
           uint32_t{bytes[at + 3]};
}

// Whether every chunk of a PNG file claims no more bytes than the file holds. stb_image grows its
// buffer to the length an IDAT chunk claims before reading the chunk, so a file of a few bytes
// could make it allocate gigabytes.
bool png_chunks_fit(const std::vector<uint8_t>& bytes) {
    for (size_t at = 8; at + 8 <= bytes.size();) {
        const uint32_t length = big_endian_32(bytes, at);
        if (length > bytes.size() - at - 8) return false;
        if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) break;
        at += size_t{length} + 12;
    }
    return true;
}

// What is wrong with a PNM file (P5 or P6), or nothing. Its header is scanned the way stb_image
// scans it (whitespace, '#' comments to the end of the line, three numbers, one separator), since
// stb_image reads each number into an int with no limit, which overflows on a long run of digits,
// and fills the samples that a short file lacks with whatever its buffer held.
std::string pnm_problem(const std::vector<uint8_t>& bytes, bool check_length) {
    size_t at = 2;
    auto eof = [&] { return at >= bytes.size(); };
    auto next = [&] { return eof() ? '\0' : static_cast<char>(bytes[at++]); };
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    char c = next();
    int64_t numbers[3] = {};
    for (int64_t& number : numbers) {
        for (;;) {
            while (!eof() && space(c)) c = next();
            if (eof() || c != '#') break;
            while (!eof() && c != '\n' && c != '\r') c = next();
        }
        for (int digits = 1; c >= '0' && c <= '9'; ++digits) {
            if (digits > 9) return "a number in its PNM header is too long";
            number = number * 10 + (c - '0');
            if (eof()) break;
            c = next();
        }
    }
    if (!check_length) return {};
    const int64_t samples = numbers[0] * numbers[1] * (bytes[1] == '6' ? 3 : 1);
    const int64_t sample_bytes = numbers[2] > 255 ? 2 : 1;
    if (static_cast<int64_t>(bytes.size() - at) < samples * sample_bytes) {
        return "its samples end before the image does";
    }
    return {};
}

// Refuses a declared size the plug-in cannot address, or that would take more than max_bytes.
void check_size(const std::string& path, int64_t width, int64_t height, int64_t max_bytes) {
    if (width <= 0 || height <= 0) return;  // the decoder rejects these itself
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (!fits_plugin(width, height)) {
        throw RunError(path + ": the image is too large to hold: " + size +
                       " pixels of 4 bytes reach 2 GiB, beyond what the plug-in can address");
    }
    if (width * height * 4 > max_bytes) {
        throw RunError(path + ": the image is too large to hold: " + size +
                       " pixels of 4 bytes take more than the " + std::to_string(max_bytes >> 20) +
                       " MiB allowed for one image");
    }
}

[[noreturn]] void decoding_failed(const std::string& path, int width, int height) {
    const std::string why = reason();
    if (why == "too large" || why == "outofmem") {
        throw RunError(path + ": the image is too large to hold (" + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels)");
    }
    throw RunError(path + ": the image is corrupt or truncated (" + why + ")");
}

// Files of 16 bits a sample are decoded in their own channel count and widened to BGRA here, each
// sample's high byte kept: stb_image's own widening of 16-bit PNM data treats the samples as bytes
// and then reads past its buffer, and it leaves PNM samples in the file's byte order.
Image decode_16_bit(const std::vector<uint8_t>& bytes, const std::string& path, int width,
                    int height, int channels, bool pnm) {
    if (channels < 1 || channels > 4) {
        throw RunError(path + ": the image is corrupt (" + std::to_string(channels) + " channels)");
    }
    int w = 0, h = 0, file_channels = 0;
    uint16_t* samples = stbi_load_16_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w,
                                                 &h, &file_channels, channels);
    if (samples == nullptr) decoding_failed(path, width, height);
    if (w != width || h != height) {
        stbi_image_free(samples);
        throw RunError(path + ": the image is corrupt (its size changed while decoding)");
    }
    Image image;
    image.width = w;
    image.height = h;
    image.pixels.resize(static_cast<size_t>(w) * h * 4);
    // stb_image hands PNM samples over as they lie in the file, the high byte first.
    const uint16_t* s = samples;
    auto high = [pnm](const uint16_t& sample) {
        return pnm ? reinterpret_cast<const uint8_t*>(&sample)[0] : static_cast<uint8_t>(sample >> 8);
    };
    for (uint8_t* p = image.pixels.data(); p != image.pixels.data() + image.pixels.size();
         p += 4, s += channels) {
        const uint8_t first = high(s[0]);
        const bool colour = channels >= 3;
        p[2] = first;                                            // red or grey
        p[1] = colour ? high(s[1]) : first;                      // green
        p[0] = colour ? high(s[2]) : first;                      // blue
        p[3] = channels % 2 == 0 ? high(s[channels - 1]) : 0xFF;  // alpha
    }
    stbi_image_free(samples);
    return image;
}

}  // namespace

Image read_image(const std::string& path, const LoadOptions& options) {
    return decode_image(read_file(path), path, kMaxImageBytes, options);
}

std::string written_formats() { return "png, jpeg, bmp, tga"; }

std::string output_format(const std::string& path, const std::string& format) {
    auto canonical = [](const std::string& name) -> std::string {
        std::string n = name;
        for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (n == "png" || n == "bmp" || n == "tga") return n;
        if (n == "jpg" || n == "jpeg" || n == "jpe") return "jpeg";
        return {};
    };
    if (!format.empty()) {
        const std::string name = canonical(format);
        if (name.empty()) {
            throw UsageError("unknown output format \"" + format + "\"; this program writes " +
                             written_formats());
        }
        return name;
    }
    if (path == "-") return "png";
    const std::string ext = lower_extension(path);
    const std::string name = canonical(ext);
    if (name.empty()) {
        throw UsageError(path + ": cannot tell the output format from " +
                         (ext.empty() ? std::string("a name without extension")
                                      : "the extension \"." + ext + "\"") +
                         "; name the file .png, .jpg, .bmp or .tga, or give --format (" +
                         written_formats() + ")");
    }
    return name;
}

Image decode_image(const std::vector<uint8_t>& bytes, const std::string& path, int64_t max_bytes,
                   const LoadOptions&) {
    if (bytes.empty()) throw RunError(path + ": the file is empty, not an image");
    if (bytes.size() > INT32_MAX) throw RunError(path + ": the file is too large to read");
    const int length = static_cast<int>(bytes.size());

    // The size a PNG header declares, checked before the decoder sees it: stb_image refuses large
    // images with a reason that its format probing then hides.
    static const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() >= 24 && std::memcmp(bytes.data(), kPngSignature, 8) == 0 &&
        std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
        check_size(path, big_endian_32(bytes, 16), big_endian_32(bytes, 20), max_bytes);
        if (!png_chunks_fit(bytes)) {
            throw RunError(path + ": the image is corrupt or truncated (a chunk runs past the end)");
        }
    }

    const bool pnm = bytes.size() >= 2 && bytes[0] == 'P' && (bytes[1] == '5' || bytes[1] == '6');
    if (pnm) {
        const std::string problem = pnm_problem(bytes, false);
        if (!problem.empty()) throw RunError(path + ": the image is corrupt (" + problem + ")");
    }

    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
        const std::string why = reason();
        if (why == "too large") {
            throw RunError(path + ": the image is too large to hold");
        }
        throw RunError(path + ": not an image in a format this program reads (" + why + ")");
    }
    if (width <= 0 || height <= 0) {
        throw RunError(path + ": the image is corrupt (" + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels)");
    }
    check_size(path, width, height, max_bytes);
    if (pnm) {
        const std::string problem = pnm_problem(bytes, true);
        if (!problem.empty()) {
            throw RunError(path + ": the image is corrupt or truncated (" + problem + ")");
        }
    }

    if (stbi_is_16_bit_from_memory(bytes.data(), length)) {
        return decode_16_bit(bytes, path, width, height, channels, pnm);
    }
    int w = 0, h = 0;
    uint8_t* rgba = stbi_load_from_memory(bytes.data(), length, &w, &h, &channels, 4);
    if (rgba == nullptr) decoding_failed(path, width, height);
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

void write_image(const std::string& path, const Image& image, const SaveOptions& options) {
    const std::string format = output_format(path, options.format);
    std::vector<uint8_t> rgba = image.pixels;
    swap_red_blue(rgba.data(), rgba.size() / 4);

    std::vector<uint8_t> encoded;
    int ok;
    if (format == "bmp") {
        ok = stbi_write_bmp_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data());
    } else if (format == "tga") {
        ok = stbi_write_tga_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data());
    } else if (format == "jpeg") {
        ok = stbi_write_jpg_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data(), options.quality > 0 ? options.quality : kDefaultQuality);
    } else {
        ok = stbi_write_png_to_func(append_bytes, &encoded, image.width, image.height, 4,
                                    rgba.data(), image.width * 4);
    }
    if (!ok || encoded.empty()) throw RunError(path + ": cannot encode the image");

    OutputFile out(path);
    for (size_t done = 0; done < encoded.size();) {
        const int n = _write(out.descriptor(), encoded.data() + done,
                             static_cast<unsigned>(std::min<size_t>(encoded.size() - done, 1 << 20)));
        if (n <= 0) out.fail("cannot write", errno);
        done += static_cast<size_t>(n);
    }
    out.commit();
}

}  // namespace veltrane
