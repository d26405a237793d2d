// DrawLabel on the native GDI layer with hostile arguments: mode values of every kind, positions
// anywhere in the 32-bit range, scales that are NaN, infinite, huge or denormal, the words the
// plug-in never reads, on canvases from 0 x 0 up to 64 x 64 allocated to exactly their size (or
// none at all). Several calls go to one device context, as a host's repaints do.
//
// Checks: nothing is read or written outside the canvas (ASan), no conversion is undefined
// (UBSan), and a value that is no mode, or a handle that is no device context, draws nothing and
// answers what SetBkMode answered.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "blend/BlendMode.h"
#include "fuzz_values.h"
#include "label/native_gdi.h"
#include "plugin/IPlugin.h"

namespace {

using namespace veltrane::fuzz;

IPlugin* plugin() {
    static IPlugin* const object = Create_Plugin();
    return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int width = in.ConsumeIntegralInRange(0, 64), height = in.ConsumeIntegralInRange(0, 64);
    const bool no_pixels = in.ConsumeIntegralInRange(0, 15) == 0;
    const size_t bytes = size_t(width) * size_t(height) * 4;
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[bytes]);
    std::memset(pixels.get(), in.ConsumeIntegral<uint8_t>(), bytes);
    HDC hdc = CreateCanvasDC(no_pixels ? nullptr : pixels.get(), width, height);
    if (in.ConsumeBool()) StartCanvasRecording(hdc);
    // Sometimes a handle the layer never made, or one already deleted: every call must refuse it.
    HDC target = hdc;
    switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: target = reinterpret_cast<HDC>(in.ConsumeIntegral<uintptr_t>()); break;
    case 1: {
        HDC gone = CreateCanvasDC(pixels.get(), width, height);
        DeleteCanvasDC(gone);
        target = gone;
        break;
    }
    default: break;
    }

    for (int call = in.ConsumeIntegralInRange(1, 4); call > 0 && in.remaining_bytes() > 0; --call) {
        const int32_t x = pick_int(in, -100, 100), y = pick_int(in, -100, 100);
        const float scale = pick_float(in, -4.0f, 4.0f);
        const double mode = pick_double(in, -3.0, 31.0);
        ParameterBlock block;
        std::memset(&block, in.ConsumeIntegral<uint8_t>(), sizeof block);
        block.record[0].value = mode;
        const Word unread = in.ConsumeIntegral<Word>();

        int bk_mode = in.ConsumeBool() ? OPAQUE : TRANSPARENT;
        SetBkMode(hdc, bk_mode);
        if (target != hdc) bk_mode = 0;  // what SetBkMode answers for an unknown handle
        std::unique_ptr<uint8_t[]> before(new uint8_t[bytes]);
        std::memcpy(before.get(), pixels.get(), bytes);
        const int32_t result = plugin()->DrawLabel(target, x, y, unread, ~unread, scale, unread, &block);
        if (target != hdc || !veltrane::is_mode(veltrane::mode_index(mode))) {
            if (std::memcmp(before.get(), pixels.get(), bytes) != 0 || result != bk_mode) {
                std::fprintf(stderr, "mode value %.17g (handle %s) drew or answered %d\n", mode,
                             target == hdc ? "valid" : "invalid", result);
                std::abort();
            }
        }
    }
    DeleteCanvasDC(hdc);
    return 0;
}
