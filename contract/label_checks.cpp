// The label side of the contract: DrawLabel paints the mode's label in its colours at its point,
// and nothing for a mode outside the list, on a canvas the host owns.
#include <algorithm>
#include <cstring>

#include "checks.h"
#include "hostkit/Canvas.h"
#include "label_cases.h"
#include "support.h"

namespace veltrane::contract {

namespace {

constexpr int kWidth = 320, kHeight = 120;
constexpr uint8_t kFill = 0x7F;  // no label colour is 0x7F7F7F

struct Painted {
    int left = kWidth, top = kHeight;  // the first changed column and row; kWidth: nothing
    int background = 0, text = 0;      // pixels of the background and text colours
    int32_t result = 0;
};

Painted paint(IPlugin* plugin, double mode, int32_t x, int32_t y, float scale, uint32_t background,
              uint32_t text) {
    Canvas canvas(kWidth, kHeight);
    std::memset(canvas.bits(), kFill, size_t{kWidth} * kHeight * 4);
    canvas.finish();
    const ParameterBlock b = block(mode, 100);
    Painted p;
    p.result = plugin->DrawLabel(canvas.dc(), x, y, 0xDEADBEEF, 0xFFFFFFFF, scale, 0x80000001, &b);
    canvas.finish();
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            const uint8_t* px = canvas.bits() + (size_t(row) * kWidth + column) * 4;
            if (px[0] == kFill && px[1] == kFill && px[2] == kFill) continue;
            p.left = std::min(p.left, column);
            p.top = std::min(p.top, row);
            const uint32_t color = px[2] | px[1] << 8 | px[0] << 16;
            p.background += color == background;
            p.text += color == text;
        }
    }
    return p;
}

}  // namespace

Verdict check_label(Subject& s, Findings& f) {
    Object p(s.library);
    for (const LabelCase& c : label_cases()) {
        const ExpectedLabel& want = kExpectedLabels[c.mode];
        const Painted got =
            paint(p.get(), c.mode_value, c.x, c.y, c.scale, want.background, want.text_color);
        const std::string where = format("mode value %g at (%d, %d), scale %g", c.mode_value, c.x,
                                         c.y, static_cast<double>(c.scale));
        f.expect(got.result != 0, where + ": returned 0, TextOutA's failure");
        if (got.left == kWidth) {
            f.fail(where + ": drew nothing");
            continue;
        }
        // A point left of or above the canvas shows as its edge.
        const int left = std::max(c.px, 0), top = std::max(c.py, 0);
        f.expect(got.left == left && got.top == top,
                 format("%s: the label starts at (%d, %d), expected (%d, %d)", where.c_str(),
                        got.left, got.top, left, top));
        f.expect(got.background > 0, format("%s: no cell of the background colour 0x%08X",
                                            where.c_str(), want.background));
        f.expect(got.text > 0,
                 format("%s: no glyph in the text colour 0x%08X", where.c_str(), want.text_color));
    }
    for (double mode : out_of_range_modes()) {
        const Painted got = paint(p.get(), mode, 10, 20, 1.0f, 0, 0);
        f.expect(got.left == kWidth,
                 format("mode value %g: drew something; a mode outside 0-27 draws nothing", mode));
        f.expect(got.result == 2,
                 format("mode value %g: returned %d, expected SetBkMode's result 2 (OPAQUE)", mode,
                        got.result));
    }
    return f.verdict();
}

}  // namespace veltrane::contract
