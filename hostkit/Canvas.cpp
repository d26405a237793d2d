#include "Canvas.h"

#include "errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "label/native_gdi.h"
#endif

namespace veltrane {

#ifdef _WIN32

Canvas::Canvas(int32_t width, int32_t height) {
    dc_ = CreateCompatibleDC(nullptr);
    if (dc_ == nullptr) throw RunError("cannot create a memory device context");
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down: the first row at the lowest address
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
        DeleteDC(dc_);
        throw RunError("cannot create a " + std::to_string(width) + " x " + std::to_string(height) +
                       " DIB section");
    }
    bitmap_ = bitmap;
    bits_ = static_cast<uint8_t*>(bits);
    previous_ = SelectObject(dc_, bitmap);
}

Canvas::~Canvas() {
    SelectObject(dc_, static_cast<HGDIOBJ>(previous_));
    DeleteObject(static_cast<HGDIOBJ>(bitmap_));
    DeleteDC(dc_);
}

void Canvas::finish() { GdiFlush(); }

#else

// The native GDI layer is a shared library of its own, loaded once for the process, so the
// plug-in draws on the handles made here.
Canvas::Canvas(int32_t width, int32_t height) : pixels_(static_cast<size_t>(width) * height * 4) {
    bits_ = pixels_.data();
    dc_ = CreateCanvasDC(bits_, width, height);
    if (dc_ == nullptr) throw RunError("cannot create a canvas device context");
}

Canvas::~Canvas() { DeleteCanvasDC(dc_); }

void Canvas::finish() {}

#endif

}  // namespace veltrane
