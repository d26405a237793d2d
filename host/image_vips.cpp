// Reading and writing image files through libvips (the native command).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <webp/encode.h>

#include "OutputFile.h"
#include "cmyk.h"
#include "errors.h"
#include "image.h"
#include "options.h"
#include "vips_io.h"

namespace veltrane {

namespace {

// libvips' error buffer and the last warning, read and cleared together.
std::mutex g_error_lock;
std::string g_last_warning;

// One step of a libvips pipeline: `in` is replaced by the result of `step`, or RunError.
template <typename Step>
void apply(Ref<VipsImage>& image, const std::string& path, Step step) {
    VipsImage* out = nullptr;
    if (step(image.p, &out) != 0) {
        throw RunError(path + ": the image is corrupt or truncated (its pixel data could not be "
                              "decoded)" + vips_detail(true));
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

// An open file for the structure checks, read with pread so that libvips, which reads the same
// descriptor through a duplicate, finds it where it was.
class FileBytes : public ByteSource {
public:
    FileBytes(int fd, int64_t size) : fd_(fd), size_(size) {}
    int64_t size() const override { return size_; }
    size_t read(int64_t at, void* to, size_t count) override {
        size_t done = 0;
        while (done < count && at + int64_t(done) < size_) {
            const ssize_t n = pread(fd_, static_cast<char*>(to) + done, count - done,
                                    static_cast<off_t>(at + int64_t(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        return done;
    }

private:
    int fd_;
    int64_t size_;
};

// Standard input from a pipe, copied to an unnamed temporary file (it has no name to leave
// behind) of at most `limit` bytes, so that it is checked and decoded as a file is. Returns the
// temporary's descriptor, at its start.
int spool_standard_input(int64_t limit) {
    const char* folder = std::getenv("TMPDIR");
    std::string where = folder && *folder ? folder : "/tmp";
    int fd = open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {  // a file system without unnamed files: a named one, removed at once
        std::string name = where + "/veltrane-stdin-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    if (fd < 0) {
        throw RunError("-: cannot copy standard input to a temporary file in " + where + ": " +
                       std::strerror(errno));
    }
    std::vector<char> chunk(1 << 16);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw RunError(std::string("-: cannot read standard input: ") + std::strerror(error));
        }
        if (n == 0) break;
        total += n;
        if (total > limit) {
            close(fd);
            throw RunError("-: standard input is too large: more than any image of the bound takes");
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(fd, chunk.data() + done, size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                const int error = errno;
                close(fd);
                throw RunError("-: cannot copy standard input to a temporary file in " + where +
                               ": " + std::strerror(error));
            }
            done += w;
        }
    }
    if (total == 0) {
        close(fd);
        throw RunError("-: standard input is empty, not an image");
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Strips of `in` as they are, through a generate function that sets `failed` when one could not
// be computed.
int watch_strip(VipsRegion* out, void* seq, void* a, void*, gboolean*) {
    auto* in = static_cast<VipsRegion*>(seq);
    const VipsRect r = out->valid;
    if (vips_region_prepare(in, &r) != 0) {
        static_cast<std::atomic<bool>*>(a)->store(true);
        return -1;
    }
    return vips_region_region(out, in, &r, r.left, r.top);
}

void* start_watch(VipsImage* out, void*, void*) {
    return vips_region_new(static_cast<VipsImage*>(g_object_get_data(G_OBJECT(out), "veltrane-in")));
}

int stop_watch(void* seq, void*, void*) {
    g_object_unref(seq);
    return 0;
}

int watch_strips(VipsImage* in, VipsImage** out, std::atomic<bool>* failed) {
    *out = vips_image_new();
    VipsImage* inputs[] = {in, nullptr};
    if (vips_image_pipeline_array(*out, VIPS_DEMAND_STYLE_THINSTRIP, inputs) != 0) {
        g_object_unref(*out);
        return -1;
    }
    g_object_ref(in);
    g_object_set_data_full(G_OBJECT(*out), "veltrane-in", in, g_object_unref);
    if (vips_image_generate(*out, start_watch, watch_strip, stop_watch, failed, nullptr) != 0) {
        g_object_unref(*out);
        return -1;
    }
    return 0;
}

// A BMP as a libvips image whose strips are decoded from the file as they are asked for.
struct BmpStrip {
    std::vector<uint8_t> line, scratch;
};

int bmp_strip(VipsRegion* out, void* seq, void* a, void*, gboolean*) {
    auto* strip = static_cast<BmpStrip*>(seq);
    const auto* rows = static_cast<const BmpRows*>(a);
    const VipsRect r = out->valid;
    strip->line.resize(static_cast<size_t>(rows->layout().width) * 4);
    for (int y = r.top; y < r.top + r.height; ++y) {
        if (!rows->row(y, strip->line.data(), strip->scratch)) {
            vips_error("bmp", "the pixels are cut short");
            return -1;
        }
        std::memcpy(VIPS_REGION_ADDR(out, r.left, y), strip->line.data() + size_t(r.left) * 4,
                    size_t(r.width) * 4);
    }
    return 0;
}

void* start_bmp_strip(VipsImage*, void*, void*) { return new BmpStrip; }

int stop_bmp_strip(void* seq, void*, void*) {
    delete static_cast<BmpStrip*>(seq);
    return 0;
}

int bmp_image(const BmpRows& rows, VipsImage** out) {
    *out = vips_image_new();
    vips_image_init_fields(*out, int(rows.layout().width), int(rows.layout().height), 4,
                           VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
    if (vips_image_pipelinev(*out, VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
        vips_image_generate(*out, start_bmp_strip, bmp_strip, stop_bmp_strip,
                            const_cast<BmpRows*>(&rows), nullptr) != 0) {
        g_object_unref(*out);
        *out = nullptr;
        return -1;
    }
    return 0;
}

// How libvips decodes each format of the table that it decodes.
using Loader = int (*)(VipsSource*, VipsImage**, ...);
Loader loader_of(const std::string& format) {
    if (format == "PNG") return vips_pngload_source;
    if (format == "JPEG") return vips_jpegload_source;
    if (format == "WebP") return vips_webpload_source;
    if (format == "TIFF") return vips_tiffload_source;
    if (format == "GIF") return vips_gifload_source;
    if (format == "PNM") return vips_ppmload_source;
    return nullptr;
}

// WebP through libwebp itself, which needs the whole image at once: lossless output must keep the
// colour of fully transparent pixels as well ("exact"), which libvips does not ask of it.
bool save_webp(VipsImage* image, int fd, const SaveOptions& options, int* write_error) {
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
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *write_error = errno;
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
                const std::lock_guard<std::mutex> lock(g_error_lock);
                g_last_warning = message ? message : "";
            },
            nullptr);
        ok = true;
    });
    if (!ok) throw RunError("cannot start libvips: " + vips_reason());
}

std::string vips_reason() {
    const std::lock_guard<std::mutex> lock(g_error_lock);
    char* words = vips_error_buffer_copy();  // taken and cleared under libvips' own lock
    std::string text = words ? words : "";
    g_free(words);
    if (text.empty() || text == "\n") text = g_last_warning;
    g_last_warning.clear();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::replace(text.begin(), text.end(), '\n', ';');
    return text.empty() ? "no reason given" : text;
}

std::string vips_detail(bool input_fault) {
    std::string text = vips_reason();
    if (input_fault) {
        // The encoder's own line about the pixels it did not get says nothing of the input.
        std::string kept;
        for (size_t at = 0; at <= text.size();) {
            size_t end = text.find(';', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find("unable to write to target") == std::string::npos && !line.empty()) {
                kept += (kept.empty() ? "" : ";") + line;
            }
            at = end + 1;
        }
        text = kept.empty() ? "no reason given" : kept;
    }
    return verbosity() == Verbosity::kVerbose ? " (libvips: " + text + ")" : "";
}

ImageInput::ImageInput(const std::string& path, const std::vector<uint8_t>* bytes,
                       int64_t max_pixels, const LoadOptions& options)
    : path_(path) {
    try {
        open(bytes, max_pixels, options);
    } catch (...) {
        if (source_) g_object_unref(source_);
        if (fd_ >= 0) close(fd_);
        throw;
    }
}

void ImageInput::open(const std::vector<uint8_t>* bytes, int64_t max_pixels,
                      const LoadOptions& options) {
    const std::string& path = path_;
    start_vips();
    std::unique_ptr<ByteSource>& file = file_;
    if (bytes != nullptr) {
        if (bytes->empty()) throw RunError(path + ": the file is empty, not an image");
        if (static_cast<int64_t>(bytes->size()) > max_file_bytes(max_pixels)) {
            throw RunError(path + ": the file is too large for an image of at most " +
                           std::to_string(max_pixels) + " pixels");
        }
        file = std::make_unique<MemoryBytes>(bytes->data(), bytes->size());
    } else {
        struct stat st = {};
        if (path == "-") {
            if (fstat(STDIN_FILENO, &st) != 0) throw RunError("-: cannot read standard input");
            if (isatty(STDIN_FILENO)) throw RunError("-: standard input is a terminal, not an image");
            if (S_ISDIR(st.st_mode)) throw RunError("-: standard input is a folder, not an image");
            if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
                throw RunError("-: standard input is a device, not an image file");
            }
            if (S_ISREG(st.st_mode) && lseek(STDIN_FILENO, 0, SEEK_CUR) == 0) {
                fd_ = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
            } else {
                fd_ = spool_standard_input(max_file_bytes(max_pixels));
            }
            if (fd_ < 0 || fstat(fd_, &st) != 0) {
                throw RunError(std::string("-: cannot read standard input: ") + std::strerror(errno));
            }
            if (st.st_size == 0) throw RunError("-: standard input is empty, not an image");
            if (st.st_size > max_file_bytes(max_pixels)) {
                throw RunError("-: standard input is too large: more than any image of the "
                               "bound takes");
            }
        } else {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd_ < 0) throw RunError(path + ": cannot open: " + std::strerror(errno));
            if (fstat(fd_, &st) != 0) throw RunError(path + ": cannot read: " + std::strerror(errno));
            refuse_unreadable(path, st, max_pixels);
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
        file = std::make_unique<FileBytes>(fd_, st.st_size);
    }

    ReadLimits limits;
    limits.max_pixels = max_pixels;
    const auto [format, declared] = check_file(*file, path, limits);

    Ref<VipsImage> image;
    const std::string name = format->name;
    if (name == "BMP") {
        bmp_ = std::make_unique<BmpRows>(*file, path, max_pixels);
        if (bmp_image(*bmp_, &image.p) != 0) throw RunError(path + ": cannot read" + vips_detail());
        has_alpha_ = bmp_->has_alpha();
        apply(image, path, [this](VipsImage* in, VipsImage** out) {
            return watch_strips(in, out, &failed_);
        });
    } else if (declared.ascii_pnm) {
        Image own = decode_text_pnm(*file, path, max_pixels);
        owned_ = std::move(own.pixels);
        for (size_t i = 0; i < owned_.size(); i += 4) std::swap(owned_[i], owned_[i + 2]);
        image.p = vips_image_new_from_memory(owned_.data(), owned_.size(), own.width, own.height,
                                             4, VIPS_FORMAT_UCHAR);
        if (image.p == nullptr) throw RunError(path + ": cannot hold the image" + vips_detail());
        image.p->Type = VIPS_INTERPRETATION_sRGB;
        for (size_t i = 3; i < owned_.size() && !has_alpha_; i += 4) has_alpha_ = owned_[i] != 255;
    } else {
        source_ = bytes != nullptr ? vips_source_new_from_memory(bytes->data(), bytes->size())
                                   : vips_source_new_from_descriptor(fd_);
        if (source_ == nullptr) throw RunError(path + ": cannot read" + vips_detail());
        const Loader load = loader_of(name);
        if (load == nullptr) throw RunError(path + ": " + name + " is not decoded by this build");
        // libjpeg reports data that runs out or is corrupt as warnings, filling the rest grey:
        // failures here. Other decoders' warnings are about metadata (a PNG's colour profile, a
        // later GIF frame) and must not refuse a sound image; a GIF's first frame that ends
        // early is refused by its structure check.
        const VipsFailOn fail_on = name == "JPEG" ? VIPS_FAIL_ON_WARNING : VIPS_FAIL_ON_ERROR;
        if (load(source_, &image.p, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", fail_on,
                 nullptr) != 0) {
            image.p = nullptr;
            throw RunError(path + ": the image is corrupt or truncated (the " + name +
                           " decoder refused its header)" + vips_detail());
        }
        check_pixels(path, image.p->Xsize, image.p->Ysize, max_pixels);
        has_alpha_ = vips_image_hasalpha(image.p);
        pages_ = vips_image_get_n_pages(image.p);
        // Every strip the decoder gives passes through a check of our own, which remembers a
        // failure that libvips' thread pool may lose.
        apply(image, path, [this](VipsImage* in, VipsImage** out) {
            return watch_strips(in, out, &failed_);
        });
    }

    if (options.rotate && vips_image_get_orientation(image.p) > 1) {
        // Turning needs the whole image: decode it once into memory (or a temporary file for a
        // large one, as libvips decides), then turn it.
        apply(image, path, [this](VipsImage* in, VipsImage** out) {
            *out = vips_image_copy_memory(in);
            if (*out != nullptr && failed()) {
                g_object_unref(*out);
                *out = nullptr;
            }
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
    if (fd_ >= 0) close(fd_);
}

namespace {

// The encoder's bytes into the output's descriptor, through a target of our own, so that a
// failed write is known by its error number (disk full, say) rather than by libvips' words.
struct Descriptor {
    int fd;
    int error = 0;
};

gint64 target_write(VipsTargetCustom*, const void* data, gint64 length, Descriptor* to) {
    for (gint64 done = 0; done < length;) {
        const ssize_t n = write(to->fd, static_cast<const char*>(data) + done, size_t(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            to->error = errno;
            return -1;
        }
        done += n;
    }
    return length;
}

gint64 target_read(VipsTargetCustom*, void* buffer, gint64 length, Descriptor* from) {
    for (;;) {
        const ssize_t n = read(from->fd, buffer, size_t(length));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) from->error = errno;
        return n;
    }
}

gint64 target_seek(VipsTargetCustom*, gint64 offset, int whence, Descriptor* on) {
    const off_t at = lseek(on->fd, static_cast<off_t>(offset), whence);
    if (at < 0) on->error = errno;
    return at;
}

int target_end(VipsTargetCustom*, Descriptor*) { return 0; }

}  // namespace

std::string write_failure(const SaveFailure& failure) {
    return std::string("cannot write: ") + std::strerror(failure.write_error);
}

bool save_image(VipsImage* image, OutputFile& out, const std::string& format,
                const SaveOptions& options, SaveFailure* failure) {
    Ref<VipsImage> in(image);
    g_object_ref(image);
    if (format == "jpeg" && (image->Bands == 4 || image->Bands == 2)) {  // JPEG has no alpha
        VipsImage* rgb = nullptr;
        if (vips_extract_band(image, &rgb, 0, "n", image->Bands - 1, nullptr) != 0) return false;
        g_object_unref(in.p);
        in.p = rgb;
    }
    Descriptor descriptor{out.descriptor()};
    int result;
    if (format == "webp") {
        result = save_webp(in.p, descriptor.fd, options, &descriptor.error) ? 0 : -1;
    } else {
        Ref<VipsTargetCustom> target(vips_target_custom_new());
        g_signal_connect(target.p, "write", G_CALLBACK(target_write), &descriptor);
        g_signal_connect(target.p, "read", G_CALLBACK(target_read), &descriptor);
        g_signal_connect(target.p, "seek", G_CALLBACK(target_seek), &descriptor);
        g_signal_connect(target.p, "end", G_CALLBACK(target_end), &descriptor);
        VipsTarget* to = VIPS_TARGET(target.p);
        if (format == "jpeg") {
            result = vips_jpegsave_target(in.p, to, "Q", options.quality, nullptr);
        } else if (format == "tiff" && lseek(descriptor.fd, 0, SEEK_CUR) < 0) {
            // A pipe, FIFO or device: the TIFF encoder goes back to patch its directory, so the
            // file is made in memory and then written.
            void* bytes = nullptr;
            size_t size = 0;
            result = vips_tiffsave_buffer(in.p, &bytes, &size, "compression",
                                          VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor",
                                          VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, nullptr);
            if (result == 0 && target_write(nullptr, bytes, gint64(size), &descriptor) < 0) result = -1;
            g_free(bytes);
        } else if (format == "tiff") {
            result = vips_tiffsave_target(in.p, to, "compression",
                                          VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor",
                                          VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, nullptr);
        } else {
            const int level = options.compression;
            result = vips_pngsave_target(in.p, to, "compression", level, "filter",
                                         level == 0 ? VIPS_FOREIGN_PNG_FILTER_NONE
                                                    : VIPS_FOREIGN_PNG_FILTER_UP,
                                         nullptr);
        }
        // A write that failed while libvips flushed its last buffer.
        if (result == 0 && descriptor.error != 0) result = -1;
    }
    if (failure != nullptr) failure->write_error = descriptor.error;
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
    if (rgba != nullptr && input.failed()) {
        g_free(rgba);
        rgba = nullptr;
    }
    if (rgba == nullptr) {
        throw RunError(path + ": the image is corrupt or truncated (its pixel data could not be "
                              "decoded)" + vips_detail(true));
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
    if (in.p == nullptr) throw RunError(path + ": cannot encode the image" + vips_detail());
    in.p->Type = colours == 1 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    OutputFile out(path);
    SaveFailure failure;
    if (!save_image(in.p, out, format, options, &failure)) {
        if (failure.write_error != 0) throw RunError(path + ": " + write_failure(failure));
        throw RunError(path + ": cannot encode the image" + vips_detail());
    }
    out.commit();
}

}  // namespace veltrane
