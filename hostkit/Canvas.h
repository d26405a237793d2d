// A device context over a 32-bit top-down image, for the plug-in's DrawLabel to paint on: a memory
// DC with a DIB section on Windows, the native GDI layer's canvas elsewhere.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/IPlugin.h"

namespace veltrane {

class Canvas {
public:
    // A canvas of width x height pixels laid out as blue, green, red, unused; contents undefined.
    Canvas(int32_t width, int32_t height);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // The device context.
    HDC dc() const { return dc_; }
    // The pixels; call finish() after drawing and before reading them.
    uint8_t* bits() const { return bits_; }
    // Waits until every drawing call has reached the pixels.
    void finish();

private:
    HDC dc_ = nullptr;
    uint8_t* bits_ = nullptr;
#ifdef _WIN32
    void* bitmap_ = nullptr;
    void* previous_ = nullptr;
#else
    std::vector<uint8_t> pixels_;
#endif
};

}  // namespace veltrane
