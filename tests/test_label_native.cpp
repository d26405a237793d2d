// The label on the native GDI layer: the calls DrawLabel makes (through the loaded plug-in, on a
// recording device context), what the layer draws into its canvas, and the layer's own rules.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "contract/label_cases.h"
#include "label/label.h"
#include "label/native_gdi.h"
#include "support/plugin_under_test.h"

namespace veltrane::testing {
namespace {

using contract::ExpectedLabel;
using contract::kExpectedLabels;
using contract::LabelCase;

// kFill marks untouched pixel bytes, and kGuard marks the guard bytes on each side of the pixels.
// A write outside the canvas changes a guard byte.
constexpr uint8_t kFill = 0x5A;
constexpr uint8_t kGuard = 0xC3;
constexpr size_t kGuardBytes = 256;

// A canvas inside guard bytes, with a device context over it.
class Canvas {
public:
    // Layout: 256 guard bytes, then width·height·4 pixel bytes, then 256 guard bytes. For 320×96
    // that is 122,880 pixel bytes plus 512 guard bytes. The device context sees only the pixel
    // bytes.
    Canvas(int width = 320, int height = 96)
        : width_(width), height_(height),
          memory_(kGuardBytes * 2 + static_cast<size_t>(width) * height * 4, kGuard) {
        std::memset(pixels(), kFill, bytes());
        dc_ = CreateCanvasDC(pixels(), width, height);
    }
    ~Canvas() { DeleteCanvasDC(dc_); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    HDC dc() const { return dc_; }
    uint8_t* pixels() { return memory_.data() + kGuardBytes; }
    size_t bytes() const { return static_cast<size_t>(width_) * height_ * 4; }
    std::vector<uint8_t> image() { return {pixels(), pixels() + bytes()}; }
    // Pixels are row-major, 4 bytes each with no padding; the caller keeps x and y inside the
    // canvas.
    const uint8_t* pixel(int x, int y) { return pixels() + (static_cast<size_t>(y) * width_ + x) * 4; }
    int width() const { return width_; }
    int height() const { return height_; }

    // A canvas counts as untouched only if every pixel byte is still kFill and both guards are
    // intact.
    bool untouched() {
        for (size_t i = 0; i < bytes(); ++i) {
            if (pixels()[i] != kFill) return false;
        }
        return guards_intact();
    }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (memory_[i] != kGuard || memory_[memory_.size() - 1 - i] != kGuard) return false;
        }
        return true;
    }

    // Copies the device context's recorded calls one by one, by index, in the order they were
    // made.
    std::vector<CanvasCall> calls() const {
        std::vector<CanvasCall> all(static_cast<size_t>(CanvasCallCount(dc_)));
        for (size_t i = 0; i < all.size(); ++i) GetCanvasCall(dc_, static_cast<int>(i), &all[i]);
        return all;
    }

private:
    int width_;
    int height_;
    std::vector<uint8_t> memory_;
    HDC dc_;
};

// Canvas bytes are blue, green, red, while a COLORREF keeps red in its low byte, so the two orders
// are reversed.
bool has_color(const uint8_t* p, COLORREF c) {
    return p[0] == (c >> 16 & 0xFF) && p[1] == (c >> 8 & 0xFF) && p[2] == (c & 0xFF);
}

class LabelCalls : public ::testing::TestWithParam<LabelCase> {};

// Recording starts after the canvas is made, so only the plugin's calls are listed. It must make
// exactly four calls, in this order, with the row's values and the expected point.
TEST_P(LabelCalls, AreTheFourCallsWithTheRowAndThePoint) {
    const LabelCase& c = GetParam();
    const ExpectedLabel& row = kExpectedLabels[c.mode];
    PluginObject plugin;
    Canvas canvas;
    StartCanvasRecording(canvas.dc());

    EXPECT_EQ(draw_label(plugin.get(), canvas.dc(), c.mode_value, c.x, c.y, c.scale), 1);

    const std::vector<CanvasCall> calls = canvas.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, kCallSetBkMode);
    EXPECT_EQ(calls[0].value, static_cast<uint32_t>(OPAQUE));
    EXPECT_EQ(calls[1].kind, kCallSetTextColor);
    EXPECT_EQ(calls[1].value, row.text_color);
    EXPECT_EQ(calls[2].kind, kCallSetBkColor);
    EXPECT_EQ(calls[2].value, row.background);
    EXPECT_EQ(calls[3].kind, kCallTextOutA);
    EXPECT_EQ(calls[3].x, c.px);
    EXPECT_EQ(calls[3].y, c.py);
    EXPECT_STREQ(calls[3].text, row.text);
    // The recorded value of TextOutA is the length it was passed, strlen of the row's text.
    EXPECT_EQ(calls[3].value, std::strlen(row.text)) << "the character count, no terminator";
    EXPECT_EQ(calls[3].result, 1u);

    EXPECT_EQ(GetBkMode(canvas.dc()), OPAQUE);
    EXPECT_EQ(GetTextColor(canvas.dc()), row.text_color);
    EXPECT_EQ(GetBkColor(canvas.dc()), row.background);
    // label_point with the row's offset must give the same point that the plugin passed to
    // TextOutA.
    EXPECT_EQ(label_point(c.x, c.y, c.scale, row.offset).x, c.px);
    EXPECT_EQ(label_point(c.x, c.y, c.scale, row.offset).y, c.py);
}

// The twin canvas receives the same calls made directly; identical images and intact guards
// follow.
TEST_P(LabelCalls, DrawLikeTheSameCallsMadeDirectly) {
    const LabelCase& c = GetParam();
    const ExpectedLabel& row = kExpectedLabels[c.mode];
    PluginObject plugin;
    Canvas by_plugin;
    Canvas direct;

    draw_label(plugin.get(), by_plugin.dc(), c.mode_value, c.x, c.y, c.scale);
    SetBkMode(direct.dc(), OPAQUE);
    SetTextColor(direct.dc(), row.text_color);
    SetBkColor(direct.dc(), row.background);
    EXPECT_EQ(TextOutA(direct.dc(), c.px, c.py, row.text, static_cast<int>(std::strlen(row.text))),
              1);

    EXPECT_EQ(by_plugin.image(), direct.image());
    EXPECT_FALSE(by_plugin.untouched()) << "the label must show";
    EXPECT_TRUE(by_plugin.guards_intact());
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelCalls, ::testing::ValuesIn(contract::label_cases()),
                         [](const auto& info) { return info.param.name; });

// Recording starts after TRANSPARENT is set, so only the plugin's one SetBkMode is listed,
// returning TRANSPARENT. The colours stay at the defaults, black text on white.
TEST(LabelOutOfRange, SetsOnlyTheBackgroundModeAndReturnsThePreviousOne) {
    PluginObject plugin;
    for (double mode_value : contract::out_of_range_modes()) {
        SCOPED_TRACE(mode_value);
        Canvas canvas;
        SetBkMode(canvas.dc(), TRANSPARENT);
        StartCanvasRecording(canvas.dc());

        EXPECT_EQ(draw_label(plugin.get(), canvas.dc(), mode_value, 10, 20, 1.0f), TRANSPARENT);

        const std::vector<CanvasCall> calls = canvas.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, kCallSetBkMode);
        EXPECT_EQ(calls[0].value, static_cast<uint32_t>(OPAQUE));
        EXPECT_EQ(calls[0].result, static_cast<uint32_t>(TRANSPARENT));
        EXPECT_EQ(GetBkMode(canvas.dc()), OPAQUE);
        EXPECT_EQ(GetTextColor(canvas.dc()), 0x00000000u);
        EXPECT_EQ(GetBkColor(canvas.dc()), 0x00FFFFFFu);
        EXPECT_TRUE(canvas.untouched());
    }
}

// The finite cases fit x' = (x + offset)·scale and y' = (y + 25)·scale. With x 10, y 20, offset 20
// and scale -1 they give -30 and -45, and any zero scale gives 0.
TEST(LabelPoint, IsWellDefinedForEveryScale) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float scale;
        int32_t x, y;
    } cases[] = {
        // Non-finite and overflowing results take the x86 conversion's answer, INT32_MIN.
        {nan, INT32_MIN, INT32_MIN}, {inf, INT32_MIN, INT32_MIN}, {-inf, INT32_MIN, INT32_MIN},
        {1e30f, INT32_MIN, INT32_MIN}, {-1e30f, INT32_MIN, INT32_MIN},
        {0.0f, 0, 0}, {-0.0f, 0, 0}, {-1.0f, -30, -45}, {1e-30f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        const LabelPoint at = label_point(10, 20, c.scale, 20);
        EXPECT_EQ(at.x, c.x);
        EXPECT_EQ(at.y, c.y);
    }
    // The extremes of x and y convert to single precision first; no integer overflow.
    EXPECT_EQ(label_point(INT32_MAX, INT32_MIN, 1.0f, 0).x, INT32_MIN) << "2^31 is out of range";
    EXPECT_EQ(label_point(INT32_MAX, INT32_MIN, 1.0f, 0).y, INT32_MIN) << "-2^31 + 25 rounds to -2^31";
    // INT32_MIN·0.5 is -2^30, exact in single precision and in range.
    EXPECT_EQ(label_point(INT32_MIN, 0, 0.5f, 0).x, -1073741824);
}

// With these scales both coordinates become INT32_MIN. TextOutA still reports 1, but the text lies
// far off the canvas, so no byte changes.
TEST(LabelPoint, NonFiniteScaleDrawsOffTheCanvasSafely) {
    PluginObject plugin;
    for (float scale : {std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(), -1e30f}) {
        SCOPED_TRACE(scale);
        Canvas canvas;
        StartCanvasRecording(canvas.dc());
        EXPECT_EQ(draw_label(plugin.get(), canvas.dc(), 3.0, 10, 20, scale), 1);
        const std::vector<CanvasCall> calls = canvas.calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[3].x, INT32_MIN);
        EXPECT_EQ(calls[3].y, INT32_MIN);
        EXPECT_TRUE(canvas.untouched());
    }
}

TEST(LabelOnInvalidDeviceContext, ReportsGdisFailure) {
    PluginObject plugin;
    EXPECT_EQ(draw_label(plugin.get(), nullptr, 3.0, 10, 20, 1.0f), 0) << "TextOutA failed";
    EXPECT_EQ(draw_label(plugin.get(), nullptr, 28.0, 10, 20, 1.0f), 0) << "SetBkMode failed";

    // A device context made over no pixels and then deleted stands for a stale handle; draw_label
    // gets 0 from it.
    HDC deleted = CreateCanvasDC(nullptr, 0, 0);
    DeleteCanvasDC(deleted);
    EXPECT_EQ(draw_label(plugin.get(), deleted, 3.0, 10, 20, 1.0f), 0);
}

// ---- The layer itself ----------------------------------------------------------------------------

TEST(NativeGdi, DrawsTheBackgroundBoxAtThePointAndGlyphsInTheTextColour) {
    PluginObject plugin;
    Canvas canvas;
    const ExpectedLabel& screen = kExpectedLabels[10];  // white on blue, offset 17
    // Mode 10's row draws white on blue with offset 17, so the box starts at x 20 + 17 = 37 and y
    // 10 + 25 = 35.
    ASSERT_EQ(draw_label(plugin.get(), canvas.dc(), 10.0, 20, 10, 1.0f), 1);

    int left = canvas.width(), top = canvas.height(), right = -1, bottom = -1;
    int glyph_pixels = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const uint8_t* p = canvas.pixel(x, y);
            // Only blue, green and red are written, so the fourth byte of every pixel keeps the
            // fill.
            EXPECT_EQ(p[3], kFill) << "byte 3 is never written";
            if (p[0] == kFill && p[1] == kFill && p[2] == kFill) continue;
            const bool text = has_color(p, screen.text_color);
            ASSERT_TRUE(text || has_color(p, screen.background)) << "at " << x << "," << y;
            glyph_pixels += text;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x);
            bottom = std::max(bottom, y);
        }
    }
    EXPECT_EQ(left, 37);
    EXPECT_EQ(top, 35);
    // The box is exactly one text cell high, and its width allows at least 5 pixels per character
    // for "six characters".
    EXPECT_EQ(bottom - top + 1, kCanvasCellHeight);
    EXPECT_GE(right - left + 1, 6 * 5) << "six characters";
    EXPECT_GE(glyph_pixels, 6 * 8) << "visible glyphs";
    // The box is solid: every pixel inside it is background or glyph.
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            const uint8_t* p = canvas.pixel(x, y);
            EXPECT_TRUE(has_color(p, screen.text_color) || has_color(p, screen.background));
        }
    }
}

// In TRANSPARENT mode no background box is drawn, so every changed pixel has the text colour,
// 0x000000FF (red).
TEST(NativeGdi, TransparentModeDrawsOnlyTheGlyphs) {
    Canvas canvas;
    SetBkMode(canvas.dc(), TRANSPARENT);
    SetTextColor(canvas.dc(), 0x000000FF);
    ASSERT_EQ(TextOutA(canvas.dc(), 4, 4, "Heat", 4), 1);
    int changed = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const uint8_t* p = canvas.pixel(x, y);
            if (p[0] == kFill && p[1] == kFill && p[2] == kFill) continue;
            EXPECT_TRUE(has_color(p, 0x000000FF)) << "at " << x << "," << y;
            ++changed;
        }
    }
    EXPECT_GT(changed, 4 * 8);
}

// Each point draws the 12-character string. Points whose text overlaps the canvas change pixels,
// and the rest change none; extreme coordinates must not wrap around, and the guards stay intact.
TEST(NativeGdi, ClipsAtTheCanvasEdges) {
    struct Point {
        int x, y;
        bool shows;
    } points[] = {
        {-5, -5, true}, {-30, 40, true}, {300, 90, true}, {-2, 12, true},
        {320, 0, false}, {0, 96, false}, {-200, 0, false}, {0, -16, false},
        {INT32_MIN, INT32_MIN, false}, {INT32_MAX, INT32_MAX, false}, {INT32_MAX - 3, 0, false},
        {INT32_MIN, 10, false}, {10, INT32_MAX - 5, false},
    };
    for (const Point& at : points) {
        SCOPED_TRACE(::testing::Message() << at.x << "," << at.y);
        Canvas canvas;
        EXPECT_EQ(TextOutA(canvas.dc(), at.x, at.y, "GrainExtract", 12), 1);
        EXPECT_TRUE(canvas.guards_intact());
        EXPECT_EQ(!canvas.untouched(), at.shows);
    }
    // A device context with no pixels accepts everything and draws nowhere.
    HDC nowhere = CreateCanvasDC(nullptr, 100, 100);
    EXPECT_EQ(TextOutA(nowhere, 0, 0, "Dark", 4), 1);
    DeleteCanvasDC(nowhere);
}

// A new canvas starts with OPAQUE mode, black text and a white background, and each setter returns
// the value it replaces.
TEST(NativeGdi, KeepsGdisDefaultsAndResults) {
    Canvas canvas;
    HDC dc = canvas.dc();
    EXPECT_EQ(GetBkMode(dc), OPAQUE);
    EXPECT_EQ(GetTextColor(dc), 0x00000000u);
    EXPECT_EQ(GetBkColor(dc), 0x00FFFFFFu);

    StartCanvasRecording(dc);
    EXPECT_EQ(SetBkMode(dc, TRANSPARENT), OPAQUE);
    EXPECT_EQ(SetBkMode(dc, 7), 0) << "no such mode: fails, changes nothing";
    EXPECT_EQ(GetBkMode(dc), TRANSPARENT);
    EXPECT_EQ(SetTextColor(dc, 0x00123456), 0x00000000u);
    EXPECT_EQ(SetTextColor(dc, 0x00ABCDEF), 0x00123456u);
    EXPECT_EQ(SetBkColor(dc, 0x00010203), 0x00FFFFFFu);
    // A negative count fails, and so does a null text with a nonzero count; a null text with count
    // 0 succeeds and draws nothing.
    EXPECT_EQ(TextOutA(dc, 0, 0, "x", -1), 0);
    EXPECT_EQ(TextOutA(dc, 0, 0, nullptr, 3), 0);
    EXPECT_EQ(TextOutA(dc, 0, 0, nullptr, 0), 1);
    EXPECT_TRUE(canvas.untouched());

    const std::vector<CanvasCall> calls = canvas.calls();
    // The eight calls are two SetBkMode, two SetTextColor, one SetBkColor and three TextOutA.
    // Index 5 is the first TextOutA, the one with count -1.
    ASSERT_EQ(calls.size(), 8u) << "failed calls are recorded too";
    EXPECT_EQ(calls[1].kind, kCallSetBkMode);
    EXPECT_EQ(calls[1].value, 7u);
    EXPECT_EQ(calls[1].result, 0u);
    EXPECT_EQ(calls[5].kind, kCallTextOutA);
    EXPECT_EQ(calls[5].result, 0u);
    CanvasCall none;
    // Index 8 is one past the last call, and -1 is below the first, so GetCanvasCall returns 0 for
    // both.
    EXPECT_EQ(GetCanvasCall(dc, 8, &none), 0);
    EXPECT_EQ(GetCanvasCall(dc, -1, &none), 0);

    StartCanvasRecording(dc);
    EXPECT_EQ(CanvasCallCount(dc), 0) << "starting again forgets";

    // A negative width or height gives no device context.
    EXPECT_EQ(CreateCanvasDC(canvas.pixels(), -1, 10), nullptr);
    EXPECT_EQ(CreateCanvasDC(canvas.pixels(), 10, -1), nullptr);
}

// A null handle, a deleted handle and a pointer to an int are all rejected: setters return 0 or
// CLR_INVALID, and recording and deleting do nothing. The int stays 0, and the deleted canvas's
// pixels stay kFill.
TEST(NativeGdi, FailsCleanlyOnNullAndStaleHandles) {
    std::vector<uint8_t> pixels(16 * 16 * 4, kFill);
    HDC stale = CreateCanvasDC(pixels.data(), 16, 16);
    DeleteCanvasDC(stale);
    int not_a_dc = 0;
    for (HDC dc : {static_cast<HDC>(nullptr), stale, reinterpret_cast<HDC>(&not_a_dc)}) {
        EXPECT_EQ(SetBkMode(dc, OPAQUE), 0);
        EXPECT_EQ(SetTextColor(dc, 0), CLR_INVALID);
        EXPECT_EQ(SetBkColor(dc, 0), CLR_INVALID);
        EXPECT_EQ(TextOutA(dc, 0, 0, "Dark", 4), 0);
        EXPECT_EQ(GetBkMode(dc), 0);
        EXPECT_EQ(GetTextColor(dc), CLR_INVALID);
        EXPECT_EQ(GetBkColor(dc), CLR_INVALID);
        EXPECT_EQ(CanvasCallCount(dc), 0);
        StartCanvasRecording(dc);
        DeleteCanvasDC(dc);
    }
    EXPECT_EQ(not_a_dc, 0);
    EXPECT_EQ(pixels, std::vector<uint8_t>(16 * 16 * 4, kFill));
}

}  // namespace
}  // namespace veltrane::testing
