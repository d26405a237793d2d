// Reading and writing image files on Windows through the platform's own codecs (Windows Imaging
// Component): PNG, JPEG, TIFF, GIF and BMP in; PNG, JPEG, TIFF and BMP out. The size an image
// declares is checked before any pixel is decoded, and every byte of the result is written by the
// codec or the call fails.
#define COBJMACROS
#include <windows.h>
#include <zlib.h>
#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "OutputFile.h"
#include "cmyk.h"
#include "errors.h"
#include "exif.h"
#include "hostkit/utf8.h"
#include "image.h"
#include "formats.h"
#include "wic_metadata.h"
#include "win32_errors.h"

namespace veltrane {

namespace {

// Releases one COM interface.
template <typename T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// The system's decoder of a row of the format table.
GUID container_of(const FileFormat& format) {
    const std::string id = format.id;
    return id == "jpeg"   ? GUID_ContainerFormatJpeg
           : id == "tiff" ? GUID_ContainerFormatTiff
           : id == "gif"  ? GUID_ContainerFormatGif
           : id == "bmp"  ? GUID_ContainerFormatBmp
                          : GUID_ContainerFormatPng;
}

IWICImagingFactory* factory() {
    static IWICImagingFactory* made = [] {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        (void)init;  // S_FALSE or RPC_E_CHANGED_MODE: COM is already usable on this thread
        IWICImagingFactory* f = nullptr;
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IWICImagingFactory, reinterpret_cast<void**>(&f));
        return f;
    }();
    if (made == nullptr) throw RunError("cannot start the Windows Imaging Component");
    return made;
}

[[noreturn]] void failed(const std::string& path, const std::string& what, HRESULT hr) {
    if (hr == E_OUTOFMEMORY) throw RunError(path + ": out of memory while " + what);
    throw RunError(path + ": " + what + " failed: " + hresult_words(hr));
}

// No image of the bound needs more than 16 bytes a pixel and 16 MiB of metadata.
int64_t file_bound(int64_t max_bytes) { return max_bytes * 4 + (int64_t{16} << 20); }

[[noreturn]] void too_large(const std::string& path, int64_t size) {
    throw RunError(path + ": the file is too large: " + std::to_string(size) +
                   " bytes, more than any image of the bound takes");
}

// Standard input read whole, as the codecs want their data in memory.
std::vector<uint8_t> read_standard_input(int64_t max_bytes) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const DWORD type = input == nullptr || input == INVALID_HANDLE_VALUE ? FILE_TYPE_UNKNOWN
                                                                         : GetFileType(input);
    if (type == FILE_TYPE_CHAR) throw RunError("-: standard input is a terminal, not an image");
    _setmode(_fileno(stdin), _O_BINARY);
    std::vector<uint8_t> bytes;
    uint8_t chunk[1 << 16];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) {
        if (int64_t(bytes.size() + n) > file_bound(max_bytes)) too_large("-", int64_t(bytes.size() + n));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (std::ferror(stdin)) throw RunError("-: cannot read standard input");
    return bytes;
}

std::vector<uint8_t> read_file(const std::string& path, int64_t max_bytes) {
    if (path == "-") return read_standard_input(max_bytes);
    const std::wstring name = widen(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        throw RunError(path + ": is a folder, not an image");
    }
    const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw RunError(path + ": cannot open: " + windows_error_words(GetLastError()));
    }
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};
    LARGE_INTEGER size = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &size)) {
        throw RunError(path + ": is not a regular file; images are read from regular files or "
                              "from standard input (-)");
    }
    if (size.QuadPart > file_bound(max_bytes)) too_large(path, size.QuadPart);
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    for (size_t done = 0; done < bytes.size();) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
        if (!ReadFile(file, bytes.data() + done, want, &n, nullptr)) {
            throw RunError(path + ": cannot read: " + windows_error_words(GetLastError()));
        }
        if (n == 0) throw RunError(path + ": the file became shorter while it was read");
        done += n;
    }
    return bytes;
}

// `image` as it is meant to be shown under EXIF orientation `orientation`: 2 mirrored, 3 turned
// 180 degrees, 4 flipped, 5 transposed, 6 turned 90 degrees clockwise, 7 transversed, 8 turned
// 90 degrees anticlockwise.
Image upright(const Image& image, int orientation) {
    const bool swap = orientation >= 5;
    Image out;
    out.width = swap ? image.height : image.width;
    out.height = swap ? image.width : image.height;
    out.pixels.resize(image.pixels.size());
    const int32_t w = image.width, h = image.height;
    for (int32_t y = 0; y < out.height; ++y) {
        for (int32_t x = 0; x < out.width; ++x) {
            int32_t sx = x, sy = y;  // the stored pixel shown at (x, y)
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x, sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y, sy = x; break;
                case 6: sx = y, sy = h - 1 - x; break;
                case 7: sx = w - 1 - y, sy = h - 1 - x; break;
                case 8: sx = w - 1 - y, sy = x; break;
                default: break;
            }
            std::memcpy(out.pixel(x, y), image.pixel(sx, sy), 4);
        }
    }
    return out;
}

Image decode(const std::vector<uint8_t>& bytes, const std::string& path, int64_t max_bytes,
             const LoadOptions& options, Declared& checked);

}  // namespace

Image read_image(const std::string& path, const LoadOptions& options) {
    return decode_image(read_file(path, kMaxImageBytes), path, kMaxImageBytes, options);
}

Image read_image(const std::string& path, const LoadOptions& options, ImageMetadata& metadata) {
    Declared checked;
    Image image = decode(read_file(path, kMaxImageBytes), path, kMaxImageBytes, options, checked);
    metadata.icc = std::move(checked.icc);
    metadata.exif = std::move(checked.exif);
    if (options.rotate && checked.orientation != 1) {
        clear_exif_orientation(reinterpret_cast<uint8_t*>(metadata.exif.data()),
                               metadata.exif.size());
    }
    return image;
}

Image decode_image(const std::vector<uint8_t>& bytes, const std::string& path, int64_t max_bytes,
                   const LoadOptions& options) {
    Declared checked;
    return decode(bytes, path, max_bytes, options, checked);
}

namespace {

// decode_image, and what our own checks learnt of the file.
// A PNG whose palette has fewer entries than its pixels can index, with the palette filled up
// with black entries, as the native decoder reads such a file: the system codec would take the
// colours of indices past the palette from whatever memory follows it.
std::vector<uint8_t> with_whole_palette(const std::vector<uint8_t>& bytes,
                                        const Declared& checked) {
    const size_t at = checked.short_palette;
    const uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                            uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    const uint32_t whole = checked.palette_entries * 3;
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + at);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(whole >> shift));
    const size_t type = out.size();
    out.insert(out.end(), bytes.begin() + at + 4, bytes.begin() + at + 8 + length / 3 * 3);
    out.resize(type + 4 + whole, 0);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), out.data() + type, static_cast<uInt>(4 + whole)));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(crc >> shift));
    out.insert(out.end(), bytes.begin() + at + 12 + length, bytes.end());
    return out;
}

Image decode(const std::vector<uint8_t>& bytes, const std::string& path, int64_t max_bytes,
             const LoadOptions& options, Declared& checked) {
    if (bytes.empty()) throw RunError(path + ": the file is empty, not an image");
    if (bytes.size() > 0x7FFFFFFF) throw RunError(path + ": the file is too large to read");
    // Our own checks first: a codec sees only a whole file of a format we read, of a size we hold.
    MemoryBytes source(bytes.data(), bytes.size());
    ReadLimits limits;
    limits.max_pixels = std::min(max_bytes / 4, (int64_t{1} << 29) - 1);  // fits the plug-in
    limits.for_system_codec = true;
    const auto [format, declared] = check_file(source, path, limits);
    checked = declared;
    const std::vector<uint8_t> padded =
        checked.short_palette != 0 ? with_whole_palette(bytes, checked) : std::vector<uint8_t>{};
    const std::vector<uint8_t>& file = padded.empty() ? bytes : padded;
    IWICImagingFactory* wic = factory();
    Com<IWICStream> stream;
    HRESULT hr = wic->CreateStream(stream.out());
    if (SUCCEEDED(hr)) {
        hr = stream->InitializeFromMemory(const_cast<BYTE*>(file.data()),
                                          static_cast<DWORD>(file.size()));
    }
    if (FAILED(hr)) failed(path, "reading", hr);
    // The decoder of the format we recognised, never one the system would pick by itself.
    Com<IWICBitmapDecoder> decoder;
    hr = wic->CreateDecoder(container_of(*format), nullptr, decoder.out());
    if (SUCCEEDED(hr)) hr = decoder->Initialize(stream.p, WICDecodeMetadataCacheOnDemand);
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) failed(path, "reading", hr);
        throw RunError(path + ": the image is corrupt or truncated: " + hresult_words(hr));
    }
    Com<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    hr = decoder->GetFrame(0, frame.out());
    if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
    if (FAILED(hr)) {
        throw RunError(path + ": the image is corrupt or truncated: " + hresult_words(hr));
    }
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    // A GIF's first frame may be smaller than its screen; every other decoder must see the size
    // the header declares.
    if (width == 0 || height == 0 ||
        (std::strcmp(format->id, "gif") != 0 &&
         (width != checked.width || height != checked.height))) {
        throw RunError(path + ": the image is corrupt (its header says " +
                       std::to_string(checked.width) + " x " + std::to_string(checked.height) +
                       " pixels, its decoder " + size + ")");
    }
    check_pixels(path, width, height, limits.max_pixels);  // a GIF as its decoder sizes it
    // CMYK without a profile: converted by our own arithmetic, as the native command does; the
    // codec's converter would use whatever its system has.
    WICPixelFormatGUID stored = {};
    const bool cmyk = SUCCEEDED(frame->GetPixelFormat(&stored)) && checked.icc.empty() &&
                      (IsEqualGUID(stored, GUID_WICPixelFormat32bppCMYK) ||
                       IsEqualGUID(stored, GUID_WICPixelFormat40bppCMYKAlpha) ||
                       IsEqualGUID(stored, GUID_WICPixelFormat64bppCMYK) ||
                       IsEqualGUID(stored, GUID_WICPixelFormat80bppCMYKAlpha));
    Com<IWICBitmapSource> bgra;
    hr = WICConvertBitmapSource(cmyk ? GUID_WICPixelFormat32bppCMYK : GUID_WICPixelFormat32bppBGRA,
                                frame.p, bgra.out());
    if (FAILED(hr)) failed(path, "converting the pixels", hr);

    Image image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    try {
        image.pixels.resize(size_t{width} * height * 4);
    } catch (const std::bad_alloc&) {
        throw RunError(path + ": out of memory for " + size + " pixels");
    }
    // In bands of rows, so that a decoder's own buffers stay small.
    const UINT band = std::max<UINT>(1, (16u << 20) / (width * 4));
    for (UINT top = 0; top < height; top += band) {
        const WICRect rect = {0, static_cast<INT>(top), static_cast<INT>(width),
                              static_cast<INT>(std::min(band, height - top))};
        hr = bgra->CopyPixels(&rect, width * 4, width * 4 * rect.Height,
                              image.pixels.data() + size_t{top} * width * 4);
        if (FAILED(hr)) {
            if (hr == E_OUTOFMEMORY) failed(path, "decoding", hr);
            throw RunError(path + ": the image is corrupt or truncated: " + hresult_words(hr));
        }
    }
    if (cmyk) {
        for (size_t i = 0; i < image.pixels.size(); i += 4) {
            uint8_t* p = &image.pixels[i];
            const uint8_t c = p[0], m = p[1], y = p[2], k = p[3];
            p[0] = rgb_from_cmyk(y, k), p[1] = rgb_from_cmyk(m, k), p[2] = rgb_from_cmyk(c, k);
            p[3] = 255;
        }
    }
    const int orientation = options.rotate ? checked.orientation : 1;
    Image out = orientation == 1 ? std::move(image) : upright(image, orientation);
    // Grey as stored: a grey pixel format, or a PNG of grey and alpha, which the system decoder
    // hands over as colour.
    out.grey = std::strcmp(format->id, "png") == 0 && bytes.size() > 25 &&
               std::memcmp(bytes.data() + 12, "IHDR", 4) == 0 && bytes[25] == 4;
    for (const GUID& grey : {GUID_WICPixelFormatBlackWhite, GUID_WICPixelFormat2bppGray,
                             GUID_WICPixelFormat4bppGray, GUID_WICPixelFormat8bppGray,
                             GUID_WICPixelFormat16bppGray}) {
        out.grey = out.grey || IsEqualGUID(stored, grey);
    }
    UINT frames = 1;
    if (SUCCEEDED(decoder->GetFrameCount(&frames)) && frames > 1) out.frames = int(frames);
    return out;
}

}  // namespace

void write_image(const std::string& path, const Image& image, const SaveOptions& options) {
    write_image(path, image, options, ImageMetadata{});
}

void write_image(const std::string& path, const Image& image, const SaveOptions& options,
                 const ImageMetadata& metadata) {
    const std::string format = output_format(path, options.format);
    IWICImagingFactory* wic = factory();
    const GUID container = format == "jpeg"  ? GUID_ContainerFormatJpeg
                           : format == "tiff" ? GUID_ContainerFormatTiff
                           : format == "bmp"  ? GUID_ContainerFormatBmp
                                              : GUID_ContainerFormatPng;
    bool alpha = false;
    for (size_t i = 3; i < image.pixels.size() && !alpha; i += 4) alpha = image.pixels[i] != 255;
    alpha = alpha && format != "jpeg";
    const bool grey = image.grey && !alpha && format != "bmp";

    Com<IStream> memory;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, memory.out());
    Com<IWICBitmapEncoder> encoder;
    if (SUCCEEDED(hr)) hr = wic->CreateEncoder(container, nullptr, encoder.out());
    if (SUCCEEDED(hr)) hr = encoder->Initialize(memory.p, WICBitmapEncoderNoCache);
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> properties;
    if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.out(), properties.out());
    if (SUCCEEDED(hr) && format == "jpeg" && properties.p) {
        PROPBAG2 name = {};
        name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_R4;
        value.fltVal = static_cast<float>(options.quality) / 100.0f;
        properties->Write(1, &name, &value);
    }
    if (SUCCEEDED(hr)) hr = frame->Initialize(properties.p);
    if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(image.width), static_cast<UINT>(image.height));
    WICPixelFormatGUID pixel_format = alpha  ? GUID_WICPixelFormat32bppBGRA
                                      : grey ? GUID_WICPixelFormat8bppGray
                                             : GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&pixel_format);
    const bool wants_alpha = IsEqualGUID(pixel_format, GUID_WICPixelFormat32bppBGRA);
    const bool wants_colour = IsEqualGUID(pixel_format, GUID_WICPixelFormat24bppBGR);
    const bool wants_grey = IsEqualGUID(pixel_format, GUID_WICPixelFormat8bppGray);
    if (SUCCEEDED(hr) && !wants_alpha && !wants_colour && !wants_grey) {
        hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    }
    if (FAILED(hr)) failed(path, "encoding", hr);

    // Rows in bands of about 16 MiB, each turned into the encoder's pixel format (grey: byte 0).
    const int bytes_per_pixel = wants_alpha ? 4 : wants_grey ? 1 : 3;
    const UINT stride = static_cast<UINT>(image.width) * bytes_per_pixel;
    const int band = std::max(1, static_cast<int>((16u << 20) / stride));
    std::vector<uint8_t> rows;
    for (int top = 0; top < image.height && SUCCEEDED(hr); top += band) {
        const int count = std::min(band, image.height - top);
        rows.resize(size_t{stride} * count);
        const uint8_t* from = image.pixel(0, top);
        for (size_t i = 0, o = 0; o < rows.size(); i += 4, o += bytes_per_pixel) {
            std::memcpy(&rows[o], from + i, bytes_per_pixel);
        }
        hr = frame->WritePixels(static_cast<UINT>(count), stride, static_cast<UINT>(rows.size()),
                                rows.data());
    }
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    STATSTG stat = {};
    if (SUCCEEDED(hr)) hr = memory->Stat(&stat, STATFLAG_NONAME);
    HGLOBAL global = nullptr;
    if (SUCCEEDED(hr)) hr = GetHGlobalFromStream(memory.p, &global);
    if (FAILED(hr)) failed(path, "encoding", hr);

    // The codec's bytes are written from its own memory; with metadata to put in, from a copy.
    struct Locked {
        HGLOBAL global;
        const uint8_t* bytes = static_cast<const uint8_t*>(GlobalLock(global));
        ~Locked() { GlobalUnlock(global); }
    } locked{global};
    const uint8_t* encoded = locked.bytes;
    size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
    std::vector<uint8_t> with;
    if (!metadata.icc.empty() || !metadata.exif.empty()) {
        with = with_metadata(std::vector<uint8_t>(encoded, encoded + size), format, metadata);
        encoded = with.data();
        size = with.size();
    }

    OutputFile out(path);
    // Through the system's handle rather than the C library, whose errno says "Invalid argument"
    // for a full disk.
    const HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(out.descriptor()));
    for (size_t done = 0; done < size;) {
        DWORD n = 0;
        if (!WriteFile(file, encoded + done,
                       static_cast<DWORD>(std::min<size_t>(size - done, 1 << 20)), &n, nullptr) ||
            n == 0) {
            const DWORD error = GetLastError();
            throw RunError(path + ": cannot write: " +
                           windows_error_words(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error));
        }
        done += n;
    }
    out.commit();
}

}  // namespace veltrane
