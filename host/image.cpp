/*
 * Works out which format an output image is written in, and makes blank images within the
 * plug-in's size limit. The written formats are the rows of the shared formats table marked as
 * written, gathered once into a static list on first use. canonical_format matches a name or
 * extension against that list in any case. output_format tries an explicit format first, then the
 * path's extension; standard output and, natively, extension-less character devices and FIFOs
 * become PNG. make_image refuses any size fits_plugin rejects before allocating.
 */
#include "image.h"

#include <sys/stat.h>

#include "OutputFile.h"
#include "errors.h"
#include "formats.h"

namespace veltrane {

namespace {

// The formats this build writes: the rows of the formats table that it encodes.
struct WrittenFormat {
    const char* name;
    std::vector<const char*> extensions;
};
const std::vector<WrittenFormat>& written() {
    // Filled on the first call and kept for the program's life; rows keep the table's order, which
    // sets the order of names in messages.
    static const std::vector<WrittenFormat> formats = [] {
        std::vector<WrittenFormat> rows;
        for (const FileFormat& format : file_formats()) {
            if (format.writes) rows.push_back({format.id, format.extensions});
        }
        return rows;
    }();
    return formats;
}

std::string lower(std::string text) {
    // Only ASCII A to Z are lowered, so the result does not depend on the locale.
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string lower_extension(const std::string& path) {
    const auto dot = path.find_last_of('.');
#ifdef _WIN32
    const auto slash = path.find_last_of("/\\");
#else
    const auto slash = path.find_last_of('/');
#endif
    // A dot before the last separator belongs to a folder name: "a.d/out" gives an empty
    // extension, while "out.PNG" gives "png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return lower(path.substr(dot + 1));
}

// The canonical name of a written format from its name or an extension, in any case; empty for
// none.
std::string canonical_format(const std::string& name) {
    const std::string n = lower(name);
    for (const WrittenFormat& format : written()) {
        if (n == format.name) return n;
        for (const char* extension : format.extensions) {
            if (n == extension) return format.name;
        }
    }
    return {};
}

// Standard output, and natively a device or FIFO named without an extension: written as PNG.
bool is_stream(const std::string& path, const std::string& extension) {
    if (path == "-") return true;
#ifdef _WIN32
    (void)extension;
    return false;
#else
    struct stat st = {};
    return extension.empty() &&
           (names_descriptor(path) ||
            (stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))));
#endif
}

}  // namespace

std::string written_formats() {
    std::string text;
    for (const WrittenFormat& format : written()) {
        text += (text.empty() ? "" : ", ") + std::string(format.name);
    }
    return text;
}

std::string output_format(const std::string& path, const std::string& format) {
    if (!format.empty()) {
        const std::string name = canonical_format(format);
        if (name.empty()) {
            throw UsageError("unknown output format \"" + format + "\"; this program writes " +
                             written_formats());
        }
        return name;
    }
    const std::string ext = lower_extension(path);
    // Checked before the extension lookup, so "-" or a FIFO without an extension is written as PNG
    // rather than refused.
    if (is_stream(path, ext)) return "png";
    const std::string name = canonical_format(ext);
    if (name.empty()) {
        std::string names;  // ".png, .jpg, .webp or .tif"
        const size_t count = written().size();
        for (size_t i = 0; i < count; ++i) {
            // Each format contributes its first extension: with two formats the text is ".a or
            // .b". front() needs every written row to list at least one extension.
            names += (i == 0 ? "." : i + 1 == count ? " or ." : ", .") +
                     std::string(written()[i].extensions.front());
        }
        throw UsageError(path + ": cannot tell the output format from " +
                         (ext.empty() ? std::string("a name without extension")
                                      : "the extension \"." + ext + "\"") +
                         "; name the file " + names + ", or give --format (" + written_formats() +
                         ")");
    }
    return name;
}

bool fits_plugin(int64_t width, int64_t height) {
    // Both sizes are first held positive and within int32, so their product cannot overflow int64.
    // For example, 16384 x 32768 is exactly 2^29 and is refused, while 16384 x 32767 fits.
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
    // The size_t cast makes the multiplication happen in size_t; fits_plugin has already kept the
    // byte count below 2^31.
    image.pixels.assign(static_cast<size_t>(width) * height * 4, fill);
    return image;
}

}  // namespace veltrane
