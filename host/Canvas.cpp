#include "Canvas.h"

#include "errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>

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

namespace {

// The canvas calls of the native GDI layer, looked up in the running process (the layer is linked
// in) so that a layer without them still builds: the labels are then left out.
using CreateCanvasFn = HDC (*)(uint8_t*, int, int);
using DeleteCanvasFn = void (*)(HDC);

CreateCanvasFn create_canvas() {
    return reinterpret_cast<CreateCanvasFn>(dlsym(RTLD_DEFAULT, "CreateCanvasDC"));
}
DeleteCanvasFn delete_canvas() {
    return reinterpret_cast<DeleteCanvasFn>(dlsym(RTLD_DEFAULT, "DeleteCanvasDC"));
}

}  // namespace

Canvas::Canvas(int32_t width, int32_t height)
    : pixels_(static_cast<size_t>(width) * height * 4) {
    bits_ = pixels_.data();
    if (const CreateCanvasFn create = create_canvas(); create && delete_canvas()) {
        dc_ = create(bits_, width, height);
        if (dc_ == nullptr) throw RunError("cannot create a canvas device context");
    }
}

Canvas::~Canvas() {
    if (dc_ != nullptr) delete_canvas()(dc_);
}

void Canvas::finish() {}

#endif

}  // namespace veltrane
