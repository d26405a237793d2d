#include "Canvas.h"

#include "PluginLibrary.h"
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

bool Canvas::draws() { return true; }

#else

namespace {

// The canvas calls of the native GDI layer: the shared library beside this program, the same one
// the plug-in draws through, loaded here so that both use one instance and one kind of handle.
// Looked up at run time, so a layer without the canvas calls still builds; labels are then left
// out.
struct CanvasCalls {
    HDC (*create)(uint8_t*, int, int) = nullptr;
    void (*destroy)(HDC) = nullptr;
};

const CanvasCalls& canvas_calls() {
    static const CanvasCalls calls = [] {
        CanvasCalls found;
        void* gdi =
            dlopen((executable_folder() + "libveltrane_gdi.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (gdi == nullptr) gdi = dlopen("libveltrane_gdi.so", RTLD_NOW | RTLD_GLOBAL);
        if (gdi != nullptr) {
            found.create = reinterpret_cast<decltype(found.create)>(dlsym(gdi, "CreateCanvasDC"));
            found.destroy = reinterpret_cast<decltype(found.destroy)>(dlsym(gdi, "DeleteCanvasDC"));
        }
        if (found.create == nullptr || found.destroy == nullptr) found = {};
        return found;
    }();
    return calls;
}

}  // namespace

bool Canvas::draws() { return canvas_calls().create != nullptr; }

Canvas::Canvas(int32_t width, int32_t height) : pixels_(static_cast<size_t>(width) * height * 4) {
    bits_ = pixels_.data();
    if (draws()) {
        dc_ = canvas_calls().create(bits_, width, height);
        if (dc_ == nullptr) throw RunError("cannot create a canvas device context");
    }
}

Canvas::~Canvas() {
    if (dc_ != nullptr) canvas_calls().destroy(dc_);
}

void Canvas::finish() {}

#endif

}  // namespace veltrane
