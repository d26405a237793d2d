// DrawLabel from several threads at once, each on a device context of its own, paints exactly the
// pixels and answers exactly the results of the same calls made one after another.
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "support/plugin_under_test.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "label/native_gdi.h"
#endif

namespace veltrane::testing {
namespace {

// Four threads, each with its own canvas, so that calls overlap while no device context is shared.
constexpr int kThreads = 4;
constexpr int kCanvasWidth = 160, kCanvasHeight = 40;

// A 32-bit top-down canvas and a device context drawing into it: a DIB section selected into a
// memory DC on Windows, the native GDI layer's canvas elsewhere.
class Canvas {
public:
    // On Windows pixels_ points into memory owned by the DIB section, and elsewhere into storage_;
    // either way it addresses 160 × 40 × 4 = 25,600 bytes.
    Canvas() {
#ifdef _WIN32
        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = kCanvasWidth;
        // A negative height makes the DIB top-down, so row 0 is at pixels_[0] on both platforms.
        info.bmiHeader.biHeight = -kCanvasHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        // The bitmap first selected out is kept so that the destructor can put it back; a bitmap
        // still selected into a DC is not deleted by DeleteObject.
        previous_ = SelectObject(dc_, bitmap_);
        pixels_ = static_cast<uint8_t*>(bits);
#else
        storage_.resize(size_t(kCanvasWidth) * kCanvasHeight * 4);
        pixels_ = storage_.data();
        dc_ = CreateCanvasDC(pixels_, kCanvasWidth, kCanvasHeight);
#endif
    }
    ~Canvas() {
#ifdef _WIN32
        SelectObject(dc_, previous_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
#else
        DeleteCanvasDC(dc_);
#endif
    }
    // The destructor frees the handles, so a copy would free them twice.
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    HDC dc() const { return dc_; }
    bool valid() const { return dc_ != nullptr && pixels_ != nullptr; }
    // 0x5A fills every byte, so a call that paints nothing leaves exactly the blank image the test
    // compares against.
    void clear() { std::memset(pixels_, 0x5A, size_t(kCanvasWidth) * kCanvasHeight * 4); }
    std::vector<uint8_t> pixels() const {
#ifdef _WIN32
        // GDI may batch drawing; flushing first makes the bytes read here include every earlier
        // call.
        GdiFlush();
#endif
        return {pixels_, pixels_ + size_t(kCanvasWidth) * kCanvasHeight * 4};
    }

private:
    HDC dc_ = nullptr;
    uint8_t* pixels_ = nullptr;
#ifdef _WIN32
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
#else
    std::vector<uint8_t> storage_;
#endif
};

// The mode is a double so that halves, out-of-range values and NaN can be passed.
struct Call {
    double mode;
    int32_t x, y;
    float scale;
};

struct Drawn {
    int32_t result;
    std::vector<uint8_t> pixels;
    bool operator==(const Drawn&) const = default;
};

// Clearing first makes each result depend on this call alone, not on labels an earlier call left
// on the same canvas.
Drawn draw(IPlugin* plugin, Canvas& canvas, const Call& call) {
    canvas.clear();
    const ParameterBlock block = contract::block(call.mode, 100);
    const int32_t result = plugin->DrawLabel(canvas.dc(), call.x, call.y, 0, 0, call.scale, 0, &block);
    return {result, canvas.pixels()};
}

TEST(Concurrency, DrawLabelOnSeparateCanvasesMatchesSerialRuns) {
    PluginObject plugin;
    std::vector<Call> calls;
    for (int mode = 0; mode < 28; ++mode) {
        calls.push_back({double(mode), 0, -20, 1.0f});
        calls.push_back({mode + 0.5, 7, -40, 0.5f});
        calls.push_back({double(mode), -3, -15, 1.5f});
    }
    // 28 modes × 3 calls plus these 3 gives 87 calls.
    for (double other : {28.0, -1.0, std::nan("")}) calls.push_back({other, 0, -20, 1.0f});

    std::vector<Drawn> serial;
    {
        Canvas canvas;
        ASSERT_TRUE(canvas.valid());
        for (const Call& call : calls) serial.push_back(draw(plugin.get(), canvas, call));
    }
    // The comparison means something only if the labels show.
    const std::vector<uint8_t> blank(size_t(kCanvasWidth) * kCanvasHeight * 4, 0x5A);
    for (size_t c = 0; c < calls.size(); ++c) {
        // A label must show exactly for mode values in 0..27: 27.5 shows, while 28, -1 and NaN
        // (every comparison false) must leave the canvas blank.
        EXPECT_EQ(serial[c].pixels != blank, calls[c].mode >= 0 && calls[c].mode < 28)
            << "mode value " << calls[c].mode;
    }

    std::vector<std::vector<Drawn>> results(kThreads, std::vector<Drawn>(calls.size()));
    // Each thread makes its canvas before counting down, so all four start drawing together.
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Canvas canvas;
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            // A thread that returns here leaves value-initialised entries with empty pixels, which
            // then fail the comparison below.
            if (!canvas.valid()) return;
            for (size_t n = 0; n < calls.size(); ++n) {
                // Start offsets of t × 87 / 4 (0, 21, 43, 65) put different modes on different
                // threads at the same time.
                const size_t c = (n + t * calls.size() / kThreads) % calls.size();
                results[t][c] = draw(plugin.get(), canvas, calls[c]);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (int t = 0; t < kThreads; ++t) {
        for (size_t c = 0; c < calls.size(); ++c) {
            ASSERT_TRUE(results[t][c] == serial[c])
                << "thread " << t << ", mode value " << calls[c].mode << " at (" << calls[c].x << ", "
                << calls[c].y << ") scale " << calls[c].scale << ": result " << results[t][c].result
                << ", want " << serial[c].result;
        }
    }
}

}  // namespace
}  // namespace veltrane::testing
