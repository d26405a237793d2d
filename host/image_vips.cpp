// Reading and writing image files through libvips (the native command).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <webp/encode.h>

#include "OutputFile.h"
#include "cmyk.h"
#include "errors.h"
#include "image.h"
#include "vips_io.h"

namespace veltrane {

namespace {

// Takes ownership of one reference to a libvips object.
template <typename T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* object) : p(object) {}
    ~Ref() {
        if (p) g_object_unref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* release() {
        T* out = p;
        p = nullptr;
        return out;
    }
};

// One step of a libvips pipeline: `in` is replaced by the result of `step`, or RunError.
template <typename Step>
void apply(Ref<VipsImage>& image, const std::string& path, Step step) {
    VipsImage* out = nullptr;
    if (step(image.p, &out) != 0) {
        throw RunError(path + ": the image is corrupt or truncated (" + vips_reason() + ")");
    }
    g_object_unref(image.p);
    image.p = out;
}

void refuse_unreadable(const std::string& path, const struct stat& st, int64_t max_pixels) {
    if (S_ISDIR(st.st_mode)) throw RunError(path + ": is a folder, not an image");
    if (!S_ISREG(st.st_mode)) {
        throw RunError(path + ": is not a regular file (a device, FIFO or socket); images are "
                              "read from regular files or from standard input (-)");
    }
    if (st.st_size == 0) throw RunError(path + ": the file is empty, not an image");
    if (st.st_size > max_file_bytes(max_pixels)) {
        throw RunError(path + ": the file is too large: " + std::to_string(st.st_size) +
                       " bytes, more than any image of at most " + std::to_string(max_pixels) +
                       " pixels takes");
    }
}

// `width` and `height` as a header declares them, up to 2^32 - 1 each: their product is only
// formed once each alone is within the bound.
void check_pixels(const std::string& path, int64_t width, int64_t height, int64_t max_pixels) {
    if (width > max_pixels || height > max_pixels || width * height > max_pixels) {
        throw RunError(path + ": the image is too large to hold: " + std::to_string(width) +
                       " x " + std::to_string(height) + " pixels, more than the " +
                       std::to_string(max_pixels) + " allowed");
    }
}

std::mutex g_warning_lock;
std::string g_last_warning;

// The size a PNG file's header declares, if it is one: refused here, since libpng reads on to the
// first data chunk before it reports the size, and fails on a file that has only a header.
void check_png_header(VipsSource* source, const std::string& path, int64_t max_pixels) {
    unsigned char* head = nullptr;
    if (vips_source_sniff_at_most(source, &head, 24) < 24) return;
    static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::memcmp(head, kSignature, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) return;
    auto be32 = [&](int at) {
        return int64_t{head[at]} << 24 | int64_t{head[at + 1]} << 16 | int64_t{head[at + 2]} << 8 |
               int64_t{head[at + 3]};
    };
    check_pixels(path, be32(16), be32(20), max_pixels);
}

// A PNM header's numbers (width, height, maximum) of ten or more digits: libvips' parser reads
// them into an int without a limit. A maximum outside 1 to 65535 is refused too: no sample size
// holds it. And a binary PNM whose samples are shorter than its header says is refused before
// decoding: with more than one thread this libvips sometimes reports such a file as read.
void check_pnm_header(VipsSource* source, const std::string& path, int64_t max_pixels) {
    unsigned char* head = nullptr;
    const gint64 n = vips_source_sniff_at_most(source, &head, 4096);
    if (n < 2 || head[0] != 'P' || head[1] < '1' || head[1] > '6') return;
    const char kind = static_cast<char>(head[1]);
    // Two numbers for bitmaps (P1, P4), three for the others; the samples follow.
    const int numbers = kind == '1' || kind == '4' ? 2 : 3;
    int64_t value[3] = {0, 0, 0};
    int digits = 0, seen = 0;
    bool comment = false;
    gint64 i = 2;
    for (; i <= n && seen < numbers; ++i) {
        const unsigned char c = i < n ? head[i] : ' ';
        if (comment) {
            comment = c != '\n' && c != '\r';
        } else if (c >= '0' && c <= '9') {
            if (++digits > 9) {
                throw RunError(path + ": the image is corrupt (a number in its PNM header is too long)");
            }
            value[seen] = value[seen] * 10 + (c - '0');
        } else {
            if (digits > 0) ++seen;
            digits = 0;
            comment = c == '#';
        }
    }
    if (seen < numbers) return;  // the loader says what is wrong with the header
    if (numbers == 2) value[2] = 1;
    if (value[2] < 1 || value[2] > 65535) {
        throw RunError(path + ": the image is corrupt (its PNM maximum " + std::to_string(value[2]) +
                       " is outside 1 to 65535)");
    }
    if (value[0] == 0 || value[1] == 0) {
        throw RunError(path + ": the image is corrupt (its PNM header says " +
                       std::to_string(value[0]) + " x " + std::to_string(value[1]) + " pixels)");
    }
    check_pixels(path, value[0], value[1], max_pixels);
    // The binary samples start right after the one white-space character that ends the header.
    const gint64 length = vips_source_length(source);
    if (kind < '4' || length < 0) return;
    const int64_t row = kind == '4'   ? (value[0] + 7) / 8
                        : kind == '5' ? value[0] * (value[2] > 255 ? 2 : 1)
                                      : value[0] * 3 * (value[2] > 255 ? 2 : 1);
    if (length - i < row * value[1]) {
        throw RunError(path + ": the image is corrupt or truncated (its PNM samples are shorter "
                              "than its header says)");
    }
}

// The format the file starts as, of those this program reads; null for none. Only then are
// libvips' loaders asked, some of which would read a pipe to its end before saying no.
const char* format_by_magic(VipsSource* source) {
    unsigned char* h = nullptr;
    const gint64 n = vips_source_sniff_at_most(source, &h, 12);
    auto starts = [&](const char* magic, gint64 length, gint64 at = 0) {
        return n >= at + length && std::memcmp(h + at, magic, size_t(length)) == 0;
    };
    if (starts("\x89PNG", 4)) return "PNG";
    if (starts("\xFF\xD8\xFF", 3)) return "JPEG";
    if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "WebP";
    if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
        return "TIFF";
    }
    if (starts("GIF8", 4)) return "GIF";
    if (n >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6') return "PNM";
    return nullptr;
}

// WebP through libwebp itself, which needs the whole image at once: lossless output must keep the
// colour of fully transparent pixels as well ("exact"), which libvips does not ask of it.
bool save_webp(VipsImage* image, int fd, const SaveOptions& options) {
    size_t size = 0;
    void* pixels = vips_image_write_to_memory(image, &size);
    if (pixels == nullptr) return false;
    WebPConfig config;
    WebPPicture picture;
    bool ok = WebPConfigInit(&config) && WebPPictureInit(&picture);
    if (ok) {
        config.quality = static_cast<float>(options.quality);
        config.lossless = options.lossless ? 1 : 0;
        config.exact = 1;
        config.thread_level = 1;
        picture.use_argb = 1;
        picture.width = image->Xsize;
        picture.height = image->Ysize;
        const int stride = image->Xsize * image->Bands;
        const auto* bytes = static_cast<const uint8_t*>(pixels);
        ok = image->Bands == 4 ? WebPPictureImportRGBA(&picture, bytes, stride)
                               : WebPPictureImportRGB(&picture, bytes, stride);
    }
    g_free(pixels);
    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;
    if (ok && !WebPEncode(&config, &picture)) {
        vips_error("webp", "the encoder failed (error %d)", picture.error_code);
        ok = false;
    }
    WebPPictureFree(&picture);
    for (size_t done = 0; ok && done < memory.size;) {
        const ssize_t n = write(fd, memory.mem + done, memory.size - done);
        if (n < 0) {
            vips_error_system(errno, "webp", "cannot write");
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    WebPMemoryWriterClear(&memory);
    return ok;
}

}  // namespace

void start_vips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (vips_init("veltrane") != 0) return;
        vips_cache_set_max(0);
        // Only the decoders of the formats this program offers, each of a maintained library;
        // every other loader libvips has is blocked.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* loader : {"VipsForeignLoadPng", "VipsForeignLoadJpeg", "VipsForeignLoadWebp",
                                   "VipsForeignLoadTiff", "VipsForeignLoadNsgif",
                                   "VipsForeignLoadPpm"}) {
            vips_operation_block_set(loader, FALSE);
        }
        // Warnings are kept to explain a failure that follows them, never printed.
        g_log_set_handler(
            "VIPS", G_LOG_LEVEL_WARNING,
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
                const std::lock_guard<std::mutex> lock(g_warning_lock);
                g_last_warning = message ? message : "";
            },
            nullptr);
        ok = true;
    });
    if (!ok) throw RunError("cannot start libvips: " + vips_reason());
}

std::string vips_reason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    {
        const std::lock_guard<std::mutex> lock(g_warning_lock);
        if (text.empty() || text == "\n") text = g_last_warning;
        g_last_warning.clear();
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ';');
    return text.empty() ? "unknown error" : text;
}

ImageInput::ImageInput(const std::string& path, const std::vector<uint8_t>* bytes,
                       int64_t max_pixels, const LoadOptions& options)
    : path_(path) {
    start_vips();
    vips_reason();  // nothing left over from an earlier failure
    if (bytes != nullptr) {
        if (bytes->empty()) throw RunError(path + ": the file is empty, not an image");
        if (static_cast<int64_t>(bytes->size()) > max_file_bytes(max_pixels)) {
            throw RunError(path + ": the file is too large for an image of at most " +
                           std::to_string(max_pixels) + " pixels");
        }
        source_ = vips_source_new_from_memory(bytes->data(), bytes->size());
    } else if (path == "-") {
        struct stat st = {};
        if (fstat(STDIN_FILENO, &st) != 0) throw RunError("-: cannot read standard input");
        if (isatty(STDIN_FILENO)) throw RunError("-: standard input is a terminal, not an image");
        if (S_ISDIR(st.st_mode)) throw RunError("-: standard input is a folder, not an image");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            throw RunError("-: standard input is a device, not an image file");
        }
        source_ = vips_source_new_from_descriptor(STDIN_FILENO);
    } else {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) throw RunError(path + ": cannot open: " + std::strerror(errno));
        struct stat st = {};
        if (fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            throw RunError(path + ": cannot read: " + std::strerror(error));
        }
        try {
            refuse_unreadable(path, st, max_pixels);
        } catch (...) {
            close(fd);
            throw;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        source_ = vips_source_new_from_descriptor(fd);  // keeps a duplicate of its own
        close(fd);
    }
    if (source_ == nullptr) throw RunError(path + ": cannot read: " + vips_reason());

    Ref<VipsImage> image;
    unsigned char* head = nullptr;
    if (vips_source_sniff_at_most(source_, &head, 2) == 2 && is_bmp(head, 2)) {
        // BMP, which libvips reads only through a library we do not take: read whole (within the
        // file bound) and decoded by decode_bmp.
        // Its declared size first, before the file is read.
        if (vips_source_sniff_at_most(source_, &head, 26) == 26) {
            auto le = [&](int at, int n) {
                uint32_t v = 0;
                for (int i = n - 1; i >= 0; --i) v = v << 8 | head[at + i];
                return v;
            };
            const bool core = le(14, 4) == 12;
            const int64_t width = core ? le(18, 2) : static_cast<int32_t>(le(18, 4));
            const int64_t height = core ? le(20, 2) : std::abs(int64_t{static_cast<int32_t>(le(22, 4))});
            if (width > 0 && height > 0) check_pixels(path, width, height, max_pixels);
        }
        std::vector<uint8_t> file;
        if (vips_source_rewind(source_) != 0) throw RunError(path + ": cannot read: " + vips_reason());
        const int64_t limit = max_file_bytes(max_pixels);
        unsigned char chunk[65536];
        for (gint64 n; (n = vips_source_read(source_, chunk, sizeof chunk)) != 0;) {
            if (n < 0) throw RunError(path + ": cannot read: " + vips_reason());
            if (static_cast<int64_t>(file.size()) + n > limit) {
                throw RunError(path + ": the file is too large for an image of the bound");
            }
            file.insert(file.end(), chunk, chunk + n);
        }
        Image bmp = decode_bmp(file.data(), file.size(), path, max_pixels);
        file = std::vector<uint8_t>();
        owned_ = std::move(bmp.pixels);
        for (size_t i = 0; i < owned_.size(); i += 4) std::swap(owned_[i], owned_[i + 2]);
        image.p = vips_image_new_from_memory(owned_.data(), owned_.size(), bmp.width, bmp.height,
                                             4, VIPS_FORMAT_UCHAR);
        if (image.p == nullptr) throw RunError(path + ": " + vips_reason());
        image.p->Type = VIPS_INTERPRETATION_sRGB;
        for (size_t i = 3; i < owned_.size() && !has_alpha_; i += 4) has_alpha_ = owned_[i] != 255;
    } else {
        const char* format = format_by_magic(source_);
        if (format == nullptr) {
            throw RunError(path + ": not an image in a format this program reads (PNG, JPEG, "
                                  "WebP, TIFF, GIF, BMP, PNM)");
        }
        // Some decoders (TIFF's) read the whole header before they claim a file.
        if (vips_foreign_find_load_source(source_) == nullptr) {
            vips_error_clear();
            throw RunError(path + ": the image is corrupt or truncated (its " + format +
                           " header is not one the decoder accepts)");
        }
        check_png_header(source_, path, max_pixels);
        check_pnm_header(source_, path, max_pixels);
        image.p = vips_image_new_from_source(source_, "", "access", VIPS_ACCESS_SEQUENTIAL,
                                             "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
        if (image.p == nullptr) {
            throw RunError(path + ": the image is corrupt or truncated (" + vips_reason() + ")");
        }
        check_pixels(path, image.p->Xsize, image.p->Ysize, max_pixels);
        has_alpha_ = vips_image_hasalpha(image.p);
        pages_ = vips_image_get_n_pages(image.p);
    }

    if (options.rotate && vips_image_get_orientation(image.p) > 1) {
        // Turning needs the whole image: decode it once into memory (or a temporary file for a
        // large one, as libvips decides), then turn it.
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            *out = vips_image_copy_memory(in);
            return *out ? 0 : -1;
        });
        apply(image, path, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); });
    }

    // Red, green, blue and alpha bytes, whatever the file holds: grey and 16-bit images, CMYK and
    // the rest become 8-bit sRGB (16-bit samples keep their high byte).
    const VipsInterpretation space = vips_image_guess_interpretation(image.p);
    grey_ = image.p->Bands < 3 || space == VIPS_INTERPRETATION_B_W ||
            space == VIPS_INTERPRETATION_GREY16;
    if (space == VIPS_INTERPRETATION_CMYK && image.p->BandFmt == VIPS_FORMAT_UCHAR &&
        image.p->Bands >= 4 && !vips_image_get_typeof(image.p, VIPS_META_ICC_NAME)) {
        apply(image, path, vips_rgb_from_cmyk);  // as veltrane.exe converts it (cmyk.h)
    } else if (space != VIPS_INTERPRETATION_sRGB || image.p->BandFmt != VIPS_FORMAT_UCHAR) {
        apply(image, path, [space](VipsImage* in, VipsImage** out) {
            return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, "source_space", space,
                                    nullptr);
        });
    }
    if (image.p->BandFmt == VIPS_FORMAT_USHORT) {
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_rshift_const1(in, out, 8, nullptr);
        });
    }
    if (image.p->BandFmt != VIPS_FORMAT_UCHAR) {
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_cast_uchar(in, out, nullptr);
        });
    }
    if (image.p->Bands < 3) {  // grey left as grey by an unusual interpretation
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            VipsImage* grey = nullptr;
            if (vips_extract_band(in, &grey, 0, nullptr) != 0) return -1;
            VipsImage* three[] = {grey, grey, grey};
            const int result = vips_bandjoin(three, out, 3, nullptr);
            g_object_unref(grey);
            return result;
        });
    }
    if (image.p->Bands == 3) {
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_bandjoin_const1(in, out, 255.0, nullptr);
        });
    } else if (image.p->Bands > 4) {
        apply(image, path, [](VipsImage* in, VipsImage** out) {
            return vips_extract_band(in, out, 0, "n", 4, nullptr);
        });
    }
    rgba_ = image.release();
}

ImageInput::~ImageInput() {
    if (rgba_) g_object_unref(rgba_);
    if (source_) g_object_unref(source_);
}

bool save_image(VipsImage* image, OutputFile& out, const std::string& format,
                const SaveOptions& options) {
    Ref<VipsImage> in(image);
    g_object_ref(image);
    if (format == "jpeg" && (image->Bands == 4 || image->Bands == 2)) {  // JPEG has no alpha
        VipsImage* rgb = nullptr;
        if (vips_extract_band(image, &rgb, 0, "n", image->Bands - 1, nullptr) != 0) return false;
        g_object_unref(in.p);
        in.p = rgb;
    }
    if (format == "webp") return save_webp(in.p, out.descriptor(), options);
    if (format == "tiff" && !out.seekable()) {
        // TIFF's encoder seeks back to write its directory: into a pipe or a FIFO, the file is
        // made in memory first and then written whole.
        void* bytes = nullptr;
        size_t size = 0;
        if (vips_tiffsave_buffer(in.p, &bytes, &size, "compression",
                                 VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor",
                                 VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, nullptr) != 0) {
            return false;
        }
        try {
            out.write_all(bytes, size);
        } catch (...) {
            g_free(bytes);
            throw;
        }
        g_free(bytes);
        return true;
    }
    Ref<VipsTarget> target(vips_target_new_to_descriptor(out.descriptor()));
    if (target.p == nullptr) return false;
    int result;
    if (format == "jpeg") {
        result = vips_jpegsave_target(in.p, target.p, "Q", options.quality, nullptr);

    } else if (format == "tiff") {
        result = vips_tiffsave_target(in.p, target.p, "compression",
                                      VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor",
                                      VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, nullptr);
    } else {
        const int level = options.compression;
        result = vips_pngsave_target(in.p, target.p, "compression", level, "filter",
                                     level == 0 ? VIPS_FOREIGN_PNG_FILTER_NONE
                                                : VIPS_FOREIGN_PNG_FILTER_UP,
                                     nullptr);
    }
    return result == 0;
}

namespace {

// The whole image in memory as B,G,R,A pixels, decoded by one thread: with more, this libvips
// sometimes reports a file that fails to decode as read (a truncated PNG or PNM, say), leaving
// bytes of the result unwritten. Decoders of these formats run one thread anyway.
Image whole_image(const ImageInput& input, const std::string& path) {
    vips_concurrency_set(1);
    size_t size = 0;
    void* rgba = vips_image_write_to_memory(input.rgba(), &size);
    if (rgba == nullptr) {
        throw RunError(path + ": the image is corrupt or truncated (" + vips_reason() + ")");
    }
    Image image;
    image.width = input.width();
    image.height = input.height();
    image.grey = input.grey();
    image.frames = input.pages();
    const uint8_t* p = static_cast<const uint8_t*>(rgba);
    image.pixels.assign(p, p + size);
    g_free(rgba);
    for (size_t i = 0; i < image.pixels.size(); i += 4) std::swap(image.pixels[i], image.pixels[i + 2]);
    return image;
}

}  // namespace

Image decode_image(const std::vector<uint8_t>& bytes, const std::string& path, int64_t max_bytes,
                   const LoadOptions& options) {
    return whole_image(ImageInput(path, &bytes, max_bytes / 4, options), path);
}

Image read_image(const std::string& path, const LoadOptions& options) {
    return whole_image(ImageInput(path, nullptr, kMaxImageBytes / 4, options), path);
}

void write_image(const std::string& path, const Image& image, const SaveOptions& options) {
    const std::string format = output_format(path, options.format);
    start_vips();
    bool alpha = false;
    for (size_t i = 3; i < image.pixels.size() && !alpha; i += 4) alpha = image.pixels[i] != 255;
    const int colours = image.grey && format != "webp" ? 1 : 3;  // WebP has no grey
    const int bands = colours + (alpha ? 1 : 0);
    std::vector<uint8_t> rgb(static_cast<size_t>(image.width) * image.height * bands);
    for (size_t i = 0, o = 0; i < image.pixels.size(); i += 4, o += bands) {
        rgb[o] = image.pixels[i + 2];
        if (colours == 3) {
            rgb[o + 1] = image.pixels[i + 1];
            rgb[o + 2] = image.pixels[i];
        }
        if (alpha) rgb[o + colours] = image.pixels[i + 3];
    }
    Ref<VipsImage> in(vips_image_new_from_memory(rgb.data(), rgb.size(), image.width, image.height,
                                                 bands, VIPS_FORMAT_UCHAR));
    if (in.p == nullptr) throw RunError(path + ": cannot encode the image: " + vips_reason());
    in.p->Type = colours == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    OutputFile out(path);
    if (!save_image(in.p, out, format, options)) {
        throw RunError(path + ": cannot encode the image: " + vips_reason());
    }
    out.commit();
}

}  // namespace veltrane
