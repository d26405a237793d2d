// Reading and writing image files on Windows through the platform's own codecs (Windows Imaging
// Component): PNG, JPEG, TIFF, GIF and BMP in; PNG, JPEG, TIFF and BMP out. The size an image
// declares is checked before any pixel is decoded, and every byte of the result is written by the
// codec or the call fails.
#define COBJMACROS
#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>

#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "OutputFile.h"
#include "errors.h"
#include "image.h"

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

std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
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
    throw RunError(path + ": " + what + " failed (" + hex(hr) + ")");
}

std::vector<uint8_t> read_file(const std::string& path, int64_t max_bytes) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw RunError(path + ": cannot open: " + std::strerror(errno));
    struct _stat64 st = {};
    if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        throw RunError(path + ": is not a regular file; images are read from regular files");
    }
    // No image of the bound needs more than 16 bytes a pixel and 16 MiB of metadata.
    if (st.st_size > max_bytes * 4 + (int64_t{16} << 20)) {
        std::fclose(file);
        throw RunError(path + ": the file is too large: " + std::to_string(st.st_size) +
                       " bytes, more than any image of the bound takes");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    const size_t n = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed_read = n != bytes.size();
    std::fclose(file);
    if (failed_read) throw RunError(path + ": cannot read the whole file");
    return bytes;
}

void check_size(const std::string& path, int64_t width, int64_t height, int64_t max_bytes) {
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

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

bool starts(const std::vector<uint8_t>& bytes, const char* magic, size_t length) {
    return bytes.size() >= length && std::memcmp(bytes.data(), magic, length) == 0;
}

// The formats this program reads, by their first bytes.
bool known_format(const std::vector<uint8_t>& bytes) {
    return starts(bytes, "\x89PNG", 4) || starts(bytes, "\xFF\xD8\xFF", 3) ||
           starts(bytes, "II*\0", 4) || starts(bytes, "MM\0*", 4) || starts(bytes, "GIF8", 4) ||
           starts(bytes, "BM", 2);
}

// The size a PNG, GIF or BMP header declares, refused before a decoder sees the file: some
// decoders read on, or allocate the whole image, before they report the size.
void check_declared_size(const std::vector<uint8_t>& bytes, const std::string& path,
                         int64_t max_bytes) {
    const uint8_t* b = bytes.data();
    int64_t width = 0, height = 0;
    if (starts(bytes, "\x89PNG\r\n\x1a\n", 8) && bytes.size() >= 24 &&
        std::memcmp(b + 12, "IHDR", 4) == 0) {
        width = be32(b + 16), height = be32(b + 20);
    } else if (starts(bytes, "GIF8", 4) && bytes.size() >= 10) {
        width = le16(b + 6), height = le16(b + 8);
    } else if (starts(bytes, "BM", 2) && bytes.size() >= 26) {
        if (le32(b + 14) == 12) {
            width = le16(b + 18), height = le16(b + 20);
        } else {
            width = static_cast<int32_t>(le32(b + 18));
            height = static_cast<int32_t>(le32(b + 22));
            if (height < 0) height = -height;
        }
    }
    if (width > 0 && height > 0) check_size(path, width, height, max_bytes);
}

// The EXIF orientation (1 to 8) the frame's metadata holds, 1 when none: JPEG keeps it in its
// APP1 block, TIFF in its first directory.
int orientation_of(IWICBitmapFrameDecode* frame) {
    Com<IWICMetadataQueryReader> reader;
    if (FAILED(frame->GetMetadataQueryReader(reader.out())) || reader.p == nullptr) return 1;
    for (const wchar_t* query : {L"/app1/ifd/{ushort=274}", L"/ifd/{ushort=274}"}) {
        PROPVARIANT value;
        PropVariantInit(&value);
        if (SUCCEEDED(reader->GetMetadataByName(query, &value))) {
            const int orientation = value.vt == VT_UI2 ? value.uiVal : 1;
            PropVariantClear(&value);
            return orientation >= 1 && orientation <= 8 ? orientation : 1;
        }
    }
    return 1;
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

}  // namespace

Image read_image(const std::string& path, const LoadOptions& options) {
    return decode_image(read_file(path, kMaxImageBytes), path, kMaxImageBytes, options);
}

Image decode_image(const std::vector<uint8_t>& bytes, const std::string& path, int64_t max_bytes,
                   const LoadOptions& options) {
    if (bytes.empty()) throw RunError(path + ": the file is empty, not an image");
    if (bytes.size() > 0x7FFFFFFF) throw RunError(path + ": the file is too large to read");
    check_declared_size(bytes, path, max_bytes);
    IWICImagingFactory* wic = factory();
    Com<IWICStream> stream;
    HRESULT hr = wic->CreateStream(stream.out());
    if (SUCCEEDED(hr)) {
        hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                          static_cast<DWORD>(bytes.size()));
    }
    if (FAILED(hr)) failed(path, "reading", hr);
    Com<IWICBitmapDecoder> decoder;
    hr = wic->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                      decoder.out());
    if (FAILED(hr)) {
        if (hr == E_OUTOFMEMORY) failed(path, "reading", hr);
        if (known_format(bytes)) {
            throw RunError(path + ": the image is corrupt or truncated (" + hex(hr) + ")");
        }
        throw RunError(path + ": not an image in a format this program reads (PNG, JPEG, TIFF, "
                              "GIF, BMP)");
    }
    Com<IWICBitmapFrameDecode> frame;
    UINT width = 0, height = 0;
    hr = decoder->GetFrame(0, frame.out());
    if (SUCCEEDED(hr)) hr = frame->GetSize(&width, &height);
    if (FAILED(hr)) {
        throw RunError(path + ": the image is corrupt or truncated (" + hex(hr) + ")");
    }
    if (width == 0 || height == 0) {
        throw RunError(path + ": the image is corrupt (" + std::to_string(width) + " x " +
                       std::to_string(height) + " pixels)");
    }
    check_size(path, width, height, max_bytes);
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    Com<IWICBitmapSource> bgra;
    hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, frame.p, bgra.out());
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
            throw RunError(path + ": the image is corrupt or truncated (" + hex(hr) + ")");
        }
    }
    const int orientation = options.rotate ? orientation_of(frame.p) : 1;
    Image out = orientation == 1 ? std::move(image) : upright(image, orientation);
    // Grey as stored: a grey pixel format, or a PNG of grey and alpha, which the system decoder
    // hands over as colour.
    out.grey = starts(bytes, "\x89PNG\r\n\x1a\n", 8) && bytes.size() > 25 &&
               std::memcmp(bytes.data() + 12, "IHDR", 4) == 0 && bytes[25] == 4;
    WICPixelFormatGUID stored = {};
    if (SUCCEEDED(frame->GetPixelFormat(&stored))) {
        for (const GUID& grey : {GUID_WICPixelFormatBlackWhite, GUID_WICPixelFormat2bppGray,
                                 GUID_WICPixelFormat4bppGray, GUID_WICPixelFormat8bppGray,
                                 GUID_WICPixelFormat16bppGray}) {
            out.grey = out.grey || IsEqualGUID(stored, grey);
        }
    }
    UINT frames = 1;
    if (SUCCEEDED(decoder->GetFrameCount(&frames)) && frames > 1) out.frames = int(frames);
    return out;
}

void write_image(const std::string& path, const Image& image, const SaveOptions& options) {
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

    OutputFile out(path);
    const auto* encoded = static_cast<const uint8_t*>(GlobalLock(global));
    const size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
    for (size_t done = 0; done < size;) {
        const int n = _write(out.descriptor(), encoded + done,
                             static_cast<unsigned>(std::min<size_t>(size - done, 1 << 20)));
        if (n <= 0) {
            const int error = errno;
            GlobalUnlock(global);
            out.fail("cannot write", error);
        }
        done += static_cast<size_t>(n);
    }
    GlobalUnlock(global);
    out.commit();
}

}  // namespace veltrane
