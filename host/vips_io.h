// Image files through libvips (the native command): inputs opened and checked from their header,
// their pixels decoded on demand, and outputs encoded as a stream into an OutputFile.
#pragma once

#include <vips/vips.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats.h"
#include "image.h"

namespace veltrane {

class BmpRows;
class OutputFile;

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

// Starts libvips once: only the loaders of the formats this program reads may run, and nothing
// is cached between operations.
void start_vips();

// The most pixels one input of `veltrane blend` may have: 2^30 (a gigapixel, e.g. 32768 x 32768).
// The composite streams, so memory grows with the width, not with the pixel count.
inline constexpr int64_t kMaxStreamPixels = int64_t{1} << 30;

// The largest file that can hold an image of `max_pixels`: 16 bytes a pixel (four channels of
// 32 bits, uncompressed) and 16 MiB of metadata. Larger files are refused unread.
inline constexpr int64_t max_file_bytes(int64_t max_pixels) {
    return max_pixels * 16 + (int64_t{16} << 20);
}

// One input image: the file opened, its format recognised by its signature and its structure
// checked (formats.cpp) before any decoder sees it. Pixels are decoded when `rgba()` is computed,
// strip by strip (BMP and text PNM, decoded here, are held whole: their declared size).
class ImageInput {
public:
    // `bytes`, when given, holds the whole file (and must outlive this object); otherwise `path`
    // is read ("-": standard input, copied first to an unnamed temporary file when it is a pipe,
    // so that it is checked as a file is). Throws RunError naming `path`.
    ImageInput(const std::string& path, const std::vector<uint8_t>* bytes, int64_t max_pixels,
               const LoadOptions& options);
    ~ImageInput();
    ImageInput(const ImageInput&) = delete;
    ImageInput& operator=(const ImageInput&) = delete;

    // The image as red, green, blue, alpha bytes (alpha 255 when the file has none), upright.
    VipsImage* rgba() const { return rgba_; }
    bool has_alpha() const { return has_alpha_; }
    // The file holds grey (one band, or grey and alpha), not colour.
    bool grey() const { return grey_; }
    // Frames or pages in the file (GIF, TIFF, WebP); only the first is read.
    int pages() const { return pages_; }
    int width() const { return rgba_->Xsize; }
    int height() const { return rgba_->Ysize; }
    const std::string& path() const { return path_; }
    // True once a strip of the decoded image could not be computed: the image is not whole, even
    // where libvips reported it written.
    bool failed() const { return failed_.load(); }

private:
    void open(const std::vector<uint8_t>* bytes, int64_t max_pixels, const LoadOptions& options);

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<ByteSource> file_;
    std::unique_ptr<BmpRows> bmp_;  // a BMP's rows, read as its strips are asked for
    VipsSource* source_ = nullptr;
    VipsImage* rgba_ = nullptr;
    std::vector<uint8_t> owned_;  // the pixels of a file decoded here
    bool has_alpha_ = false;
    bool grey_ = false;
    int pages_ = 1;
    std::atomic<bool> failed_{false};
};

// libvips' own words for the last failures, on one line, and clears them. libvips keeps one
// buffer for the whole process, so with frames side by side these may include another frame's:
// messages lead with our own words, and add these only under -v.
std::string vips_reason();

// " (libvips: ...)" under -v, empty otherwise; clears libvips' buffer either way. For an input
// that failed to decode, the encoder's complaint about the pixels it missed is left out.
std::string vips_detail(bool input_fault = false);

// What went wrong while encoding: the system's error number of a failed write, if any.
struct SaveFailure {
    int write_error = 0;
};

// A failed write in plain words: "cannot write: No space left on device".
std::string write_failure(const SaveFailure& failure);

// Encodes `image` (3 or 4 bands of bytes, red first) in `format` into `out`, pixel strips as the
// encoder asks for them. Returns false when the encoder, a write or the pixels it asked for
// failed; `failure` then tells a failed write.
bool save_image(VipsImage* image, OutputFile& out, const std::string& format,
                const SaveOptions& options, SaveFailure* failure = nullptr);

// The rows of a BMP file (uncompressed, 1, 4, 8, 16, 24 or 32 bits a pixel), read where its
// header puts them and decoded as R, G, B, A bytes, any row at any time and from any thread.
// Throws RunError naming `path` for a header that does not hold. bmp.cpp.
class BmpRows {
public:
    BmpRows(ByteSource& file, const std::string& path, int64_t max_pixels);
    const BmpLayout& layout() const { return layout_; }
    // Row `y` (0 the top) into `to`, width x 4 bytes; `scratch` is the caller's. False when the
    // file ends before the row does.
    bool row(int64_t y, uint8_t* to, std::vector<uint8_t>& scratch) const;
    // True when some pixel is not opaque (a pass over a file whose pixels carry alpha).
    bool has_alpha() const;

private:
    ByteSource& file_;
    std::string path_;
    BmpLayout layout_;
    uint8_t palette_[256][3] = {};  // R, G, B; entries the file lacks stay black
};

// Files this program decodes itself, whole, as B, G, R, A bytes: BMP (see BmpRows) and PNM of
// text samples; throw RunError naming `path`. bmp.cpp.
Image decode_bmp(ByteSource& file, const std::string& path, int64_t max_pixels);
Image decode_text_pnm(ByteSource& file, const std::string& path, int64_t max_pixels);

}  // namespace veltrane
