// The label on real GDI: DrawLabel, called through slot 10 of the loaded DLL, must leave exactly
// the pixels and the device-context state that the four GDI calls with the expected row and point
// leave when made directly on a twin device context.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include "support/plugin_under_test.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "contract/label_cases.h"

namespace veltrane::testing {
namespace {

using contract::ExpectedLabel;
using contract::kExpectedLabels;
using contract::LabelCase;

// Every pixel starts as this fill, so untouched() detects any write to the pixels.
constexpr uint32_t kFill = 0x5A3C1E0F;

// A memory device context with a 32-bit top-down DIB section selected, in its default state
// (default font, alignment, modes and colours), its pixels all kFill.
class DibCanvas {
public:
    // The size of both canvases, large enough to hold every label case the tests draw.
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 96;

    // If any GDI call fails, the member it set stays null and ready() reports false; each test
    // asserts ready() before drawing.
    DibCanvas() {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = kWidth;
        info.bmiHeader.biHeight = -kHeight;  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        void* bits = nullptr;
        // The DIB section lets the test read the pixels directly through bits_, row by row, each
        // row kWidth uint32 values long.
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        bits_ = static_cast<uint32_t*>(bits);
        // The previous bitmap is kept so the destructor can select it back before deleting
        // bitmap_. GDI does not delete a bitmap that is still selected into a device context.
        previous_ = SelectObject(dc_, bitmap_);
        for (int i = 0; i < kWidth * kHeight; ++i) bits_[i] = kFill;
    }
    ~DibCanvas() {
        SelectObject(dc_, previous_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    DibCanvas(const DibCanvas&) = delete;
    DibCanvas& operator=(const DibCanvas&) = delete;

    bool ready() const { return dc_ != nullptr && bitmap_ != nullptr && bits_ != nullptr; }
    HDC dc() const { return dc_; }

    // GdiFlush makes any queued GDI drawing reach the DIB memory before the copy is taken.
    std::vector<uint32_t> pixels() const {
        GdiFlush();
        return {bits_, bits_ + kWidth * kHeight};
    }

    // Pixels whose blue, green and red are those of `color` (0x00BBGGRR).
    int count(COLORREF color) const {
        // Reorders a COLORREF (0x00BBGGRR) into the DIB's 0x00RRGGBB pixel. For example,
        // 0x00FF0000 (blue) becomes 0x000000FF.
        const uint32_t want = (color & 0xFF) << 16 | (color & 0xFF00) | (color >> 16 & 0xFF);
        int n = 0;
        // The top byte of each pixel is masked off, so only blue, green and red are compared.
        for (uint32_t p : pixels()) n += (p & 0x00FFFFFF) == want;
        return n;
    }

    bool untouched() const {
        for (uint32_t p : pixels()) {
            if (p != kFill) return false;
        }
        return true;
    }

private:
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    uint32_t* bits_ = nullptr;
};

// The test is run once for each case of contract::label_cases, and each instance is named by the
// case's name.
class LabelOnGdiCase : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelOnGdiCase, DrawsLikeTheFourCallsMadeDirectly) {
    const LabelCase& c = GetParam();
    const ExpectedLabel& row = kExpectedLabels[c.mode];
    PluginObject plugin;
    DibCanvas by_plugin;
    DibCanvas direct;
    ASSERT_TRUE(by_plugin.ready() && direct.ready());

    // Slot 10 is reached through the draw_label helper; the plugin's canvas gets nothing else.
    const int32_t result = draw_label(plugin.get(), by_plugin.dc(), c.mode_value, c.x, c.y, c.scale);
    EXPECT_NE(result, 0) << "TextOutA's result";

    // The twin gets the same four calls directly, with the row's colours and the expected point
    // (px, py) in place of the plugin's own point.
    SetBkMode(direct.dc(), OPAQUE);
    SetTextColor(direct.dc(), row.text_color);
    SetBkColor(direct.dc(), row.background);
    ASSERT_NE(TextOutA(direct.dc(), c.px, c.py, row.text, static_cast<int>(std::strlen(row.text))),
              0);

    // The two canvases are compared over the whole buffer. Matching pixels show that the plugin
    // drew the same text at the same point in the same colours.
    EXPECT_TRUE(by_plugin.pixels() == direct.pixels()) << "pixels differ";
    // In OPAQUE mode the text cell is filled with the background colour, so some pixels of that
    // colour must appear.
    EXPECT_GT(by_plugin.count(row.background), 0) << "the background box must show";
    EXPECT_EQ(GetBkMode(by_plugin.dc()), OPAQUE);
    EXPECT_EQ(GetTextColor(by_plugin.dc()), row.text_color);
    EXPECT_EQ(GetBkColor(by_plugin.dc()), row.background);
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelOnGdiCase, ::testing::ValuesIn(contract::label_cases()),
                         [](const auto& info) { return info.param.name; });

// For modes outside the table, the plugin only sets OPAQUE and returns SetBkMode's result, the
// TRANSPARENT set just before. No pixel changes, and both colours keep the values set here.
TEST(LabelOnGdi, OutOfRangeModesSetOnlyTheBackgroundMode) {
    PluginObject plugin;
    for (double mode_value : contract::out_of_range_modes()) {
        SCOPED_TRACE(mode_value);
        DibCanvas canvas;
        ASSERT_TRUE(canvas.ready());
        SetBkMode(canvas.dc(), TRANSPARENT);
        SetTextColor(canvas.dc(), 0x00123456);
        SetBkColor(canvas.dc(), 0x00654321);

        EXPECT_EQ(draw_label(plugin.get(), canvas.dc(), mode_value, 10, 20, 1.0f), TRANSPARENT)
            << "SetBkMode's result: the previous mode";

        EXPECT_TRUE(canvas.untouched());
        EXPECT_EQ(GetBkMode(canvas.dc()), OPAQUE);
        EXPECT_EQ(GetTextColor(canvas.dc()), 0x00123456u);
        EXPECT_EQ(GetBkColor(canvas.dc()), 0x00654321u);
    }
}

// A null device context makes the result 0 on both paths. Mode 3 reaches TextOutA, so the 0 is
// TextOutA's; mode 28 is out of range, so the 0 is SetBkMode's.
TEST(LabelOnGdi, NullDeviceContextReportsGdisFailure) {
    PluginObject plugin;
    EXPECT_EQ(draw_label(plugin.get(), nullptr, 3.0, 10, 20, 1.0f), 0) << "TextOutA failed";
    EXPECT_EQ(draw_label(plugin.get(), nullptr, 28.0, 10, 20, 1.0f), 0) << "SetBkMode failed";
}

}  // namespace
}  // namespace veltrane::testing
