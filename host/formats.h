// The image formats of this build, one row each: names, extensions, the signature that recognises
// a file, and the structure check that reads a file's header (and whatever else a decoder would
// trust) before any decoder sees it, giving the declared size. Help texts, errors and --format
// come from the rows. The checks read through ByteSource, so both builds share them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace veltrane {

// A file's bytes for the structure checks: random access, reads past the end come back short.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The file's length in bytes.
    virtual int64_t size() const = 0;
    // Up to `count` bytes from `at` into `to`; the number read (fewer only at the end).
    virtual size_t read(int64_t at, void* to, size_t count) = 0;
};

class MemoryBytes : public ByteSource {
public:
    MemoryBytes(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    int64_t size() const override { return static_cast<int64_t>(size_); }
    size_t read(int64_t at, void* to, size_t count) override {
        if (at < 0 || static_cast<uint64_t>(at) >= size_) return 0;
        const size_t n = std::min(count, size_ - static_cast<size_t>(at));
        std::memcpy(to, bytes_ + at, n);
        return n;
    }

private:
    const uint8_t* bytes_;
    size_t size_;
};

// What a file may ask of a decoder.
struct ReadLimits {
    int64_t max_pixels = 0;
    // The decoder is a system codec (Windows), which trusts the file: the check then also verifies
    // what the native decoders verify as they go (every PNG chunk's CRC, its image data inflated
    // to full length) and refuses variants not every system codec reads (arithmetic-coded JPEG,
    // BigTIFF, TIFF compressions beyond the common ones).
    bool for_system_codec = false;
    // Scans of one JPEG: each one is a pass over the whole image, so hundreds of them make a small
    // file take minutes. Encoders write 1 (baseline) to about 10 (progressive).
    int max_jpeg_scans = 64;
    // A progressive (or multi-scan) JPEG is decoded from all its coefficients held at once, 2 bytes
    // a sample: more than this is refused (8192 x 8192 at full colour resolution takes 384 MiB).
    int64_t max_jpeg_coefficient_bytes = int64_t{512} << 20;
    // Metadata chunks of a PNG: a decoder allocates a chunk's declared length before reading it.
    int64_t max_png_chunk_bytes = int64_t{16} << 20;
};

// What a structure check found.
struct Declared {
    int64_t width = 0;
    int64_t height = 0;
    bool ascii_pnm = false;  // P1-P3, whose text samples this program decodes itself
    int orientation = 1;     // EXIF orientation, 1 to 8 (JPEG, PNG and TIFF)
    std::string icc;         // the ICC profile, when the file has one (JPEG, PNG and TIFF)
    std::string exif;        // the EXIF block (a TIFF structure), when the file has one
    // PNG: where a PLTE chunk starts that has fewer entries than the pixels' depth can index (0:
    // none such), and how many it can index. Indices past such a palette are black.
    int64_t short_palette = 0;
    unsigned palette_entries = 0;
};

struct FileFormat {
    const char* name;                     // as messages show it: "PNG"
    const char* id;                       // as --format takes it: "png"
    std::vector<const char*> extensions;  // lower case, without the dot; the first is suggested
    const char* note;                     // for the help: "first frame", or empty
    bool reads;                           // decoded by this build
    bool writes;                          // encoded by this build
    // True when the file's first bytes (`size` of them, at most 16) are this format's signature.
    bool (*matches)(const uint8_t* head, size_t size);
    // Checks the file's structure before decoding; throws RunError naming `path` with the reason
    // in plain words (too large, truncated, corrupt).
    Declared (*check)(ByteSource& file, const std::string& path, const ReadLimits& limits);
};

// The formats of this build, read or written or both.
const std::vector<FileFormat>& file_formats();

// The row of a format this build reads whose signature the file starts with, or null.
const FileFormat* format_of(ByteSource& file);

// The row of the format this build reads whose signature `file` starts with, and what its
// structure check found; throws RunError naming `path` for any other file and any fault.
struct CheckedFile {
    const FileFormat* format;
    Declared declared;
};
CheckedFile check_file(ByteSource& file, const std::string& path, const ReadLimits& limits);

// "PNG, JPEG, WebP, TIFF, GIF (first frame), BMP and PNM": the formats this build reads.
std::string read_format_list();

// `text` with "{read}" replaced by read_format_list() and "{written}" by the --format names of
// the formats this build writes ("png, jpeg, webp or tiff"): help texts made from the table.
std::string with_format_lists(std::string text);

// Where a BMP file keeps its pixels, from its header; throws RunError naming `path` for a header
// that lies, pixels cut short, a compressed file, or more than `max_pixels` pixels.
struct BmpLayout {
    int64_t width = 0, height = 0;  // height positive; top_down tells the order of the rows
    bool top_down = false;
    uint32_t header = 0, bits = 0, compression = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha (16 and 32 bits a pixel)
    int64_t palette_at = 0;
    uint32_t palette_entry = 0, palette_count = 0;  // bytes each, entries (up to 8 bits a pixel)
    int64_t data_at = 0, stride = 0;              // the first row in the file, bytes a row
};
BmpLayout bmp_layout(ByteSource& file, const std::string& path, int64_t max_pixels);

// Refuses `width` x `height` pixels beyond `max_pixels` (or not positive), naming `path`.
void check_pixels(const std::string& path, int64_t width, int64_t height, int64_t max_pixels);

}  // namespace veltrane
