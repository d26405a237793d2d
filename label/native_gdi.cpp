// The native GDI layer: device contexts over caller-owned canvases, a live-handle registry so that
// stale and foreign handles fail cleanly, and text drawn from a small built-in bitmap font.
#include "native_gdi.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_easy_font.h>
#pragma GCC diagnostic pop

// The handle is this object's address. pixels belongs to the caller and is never freed here; width
// and height are forced to 0 when pixels is null, which makes draw_text return at once. The
// defaults match GDI's: opaque mode, black text, white background. calls grows only while
// recording is true.
struct HDC__ {
    uint8_t* pixels;
    int width;
    int height;
    int bk_mode = OPAQUE;
    COLORREF text_color = 0x00000000;
    COLORREF bk_color = 0x00FFFFFF;
    bool recording = false;
    std::vector<CanvasCall> calls;
};

namespace {

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;

// ---- Handles ----------------------------------------------------------------------------------

std::mutex& registry_mutex() {
    // Built on first use, whatever the order of static initialisation; the mutex guards only
    // membership of the registry, never a device context's own fields.
    static std::mutex m;
    return m;
}

std::unordered_set<HDC>& registry() {
    static std::unordered_set<HDC> live;
    return live;
}

// The device context behind `hdc`, or null when the handle is not a live one.
HDC__* live_dc(HDC hdc) {
    // Membership is the whole validity test: a handle that was never created or was deleted is
    // rejected without being dereferenced.
    if (hdc == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(registry_mutex());
    return registry().count(hdc) ? hdc : nullptr;
}

void record(HDC__* dc, CanvasCallKind kind, uint32_t value, uint32_t result, int32_t x = 0,
            int32_t y = 0, const char* text = nullptr, int length = 0) {
    // Calls on a context that is not recording leave no trace.
    if (!dc->recording) return;
    CanvasCall call{};
    call.kind = kind;
    call.value = value;
    call.x = x;
    call.y = y;
    call.result = result;
    if (text != nullptr && length > 0) {
        // At most 63 bytes are copied and call{} zeroed the array, so the text stays
        // NUL-terminated: a 100-character TextOutA keeps its first 63.
        const size_t kept = std::min<size_t>(static_cast<size_t>(length), sizeof call.text - 1);
        std::memcpy(call.text, text, kept);
    }
    dc->calls.push_back(call);
}

// ---- Font ---------------------------------------------------------------------------------------

// Glyph cells: one bit per pixel, bit i of a row is column i from the left.
struct Glyph {
    int width;
    std::array<uint16_t, kCanvasCellHeight> rows;
};

constexpr int kFirstGlyph = 32;
constexpr int kLastGlyph = 126;
constexpr int kGlyphTop = 3;   // rows above the glyph shapes, which are at most 9 rows high
constexpr int kGlyphLeft = 1;  // column before the shape; the font's advance spaces on the right

// Rasterises the quads of stb_easy_font's shapes once into cells of kCanvasCellHeight rows.
const std::array<Glyph, kLastGlyph - kFirstGlyph + 1>& glyphs() {
    // Built once on the first call; later calls return the same table.
    static const auto table = [] {
        std::array<Glyph, kLastGlyph - kFirstGlyph + 1> cells{};
        // stb_easy_font writes 16 bytes per vertex, x and y first as floats, four vertices per
        // quad: room for 64 quads.
        std::vector<char> vertices(16 * 4 * 64);
        for (int c = kFirstGlyph; c <= kLastGlyph; ++c) {
            char text[2] = {static_cast<char>(c), 0};
            Glyph& glyph = cells[c - kFirstGlyph];
            // The advance plus the empty column that kGlyphLeft adds on the left of every shape.
            glyph.width = stb_easy_font_width(text) + 1;
            const int quads = stb_easy_font_print(0, 0, text, nullptr, vertices.data(),
                                                  static_cast<int>(vertices.size()));
            for (int q = 0; q < quads; ++q) {
                float corner[4][2];
                for (int v = 0; v < 4; ++v) {
                    std::memcpy(corner[v], &vertices[(q * 4 + v) * 16], sizeof corner[v]);
                }
                // Corners 0 and 2 are opposite: the top-left and bottom-right of the quad.
                const int x0 = static_cast<int>(corner[0][0]) + kGlyphLeft;
                const int y0 = static_cast<int>(corner[0][1]) + kGlyphTop;
                const int x1 = static_cast<int>(corner[2][0]) + kGlyphLeft;
                const int y1 = static_cast<int>(corner[2][1]) + kGlyphTop;
                // Clipped to the cell, 16 rows and the 16 bits of a row. A quad from (0,0) to
                // (1,7) gives x0 1, x1 2, y0 3, y1 10 and sets bit 1 of rows 3 to 9.
                for (int y = std::max(y0, 0); y < std::min(y1, kCanvasCellHeight); ++y) {
                    for (int x = std::max(x0, 0); x < std::min(x1, 16); ++x) {
                        glyph.rows[y] |= static_cast<uint16_t>(1u << x);
                    }
                }
            }
        }
        return cells;
    }();
    return table;
}

const Glyph& glyph_for(char c) {
    // Read as unsigned so bytes above 127 are not negative; they, control codes and 127 all draw
    // as '?'.
    const int code = static_cast<unsigned char>(c);
    const bool printable = code >= kFirstGlyph && code <= kLastGlyph;
    return glyphs()[(printable ? code : '?') - kFirstGlyph];
}

// ---- Drawing ------------------------------------------------------------------------------------

void put_pixel(const HDC__& dc, int64_t x, int64_t y, COLORREF color) {
    // Each pixel is clipped on its own; the 64-bit coordinates keep x + col from overflowing int.
    // Byte 3 is never written.
    if (x < 0 || y < 0 || x >= dc.width || y >= dc.height) return;
    uint8_t* p = dc.pixels + (static_cast<size_t>(y) * static_cast<size_t>(dc.width) +
                              static_cast<size_t>(x)) * 4;
    p[0] = static_cast<uint8_t>(color >> 16);  // blue
    p[1] = static_cast<uint8_t>(color >> 8);   // green
    p[2] = static_cast<uint8_t>(color);        // red
}

// Cell by cell, so a point far off the canvas costs no more than the text's length.
void draw_text(const HDC__& dc, int64_t x, int64_t y, const char* text, int length) {
    if (dc.pixels == nullptr || dc.width == 0 || dc.height == 0) return;
    // Nothing can show when the canvas is empty or the 16-row cell lies wholly below or above it.
    if (y >= dc.height || y + kCanvasCellHeight <= 0) return;
    for (int i = 0; i < length && x < dc.width; ++i) {
        const Glyph& glyph = glyph_for(text[i]);
        // Glyphs wholly left of the canvas are skipped but still advance x; the loop ends once x
        // reaches the right edge.
        if (x + glyph.width > 0) {
            for (int row = 0; row < kCanvasCellHeight; ++row) {
                for (int col = 0; col < glyph.width; ++col) {
                    if ((glyph.rows[row] >> col) & 1) {
                        put_pixel(dc, x + col, y + row, dc.text_color);
                    } else if (dc.bk_mode == OPAQUE) {
                        put_pixel(dc, x + col, y + row, dc.bk_color);
                    }
                }
            }
        }
        x += glyph.width;
    }
}

}  // namespace

extern "C" {

int SetBkMode(HDC hdc, int mode) {
    HDC__* dc = live_dc(hdc);
    if (dc == nullptr) return 0;
    int previous = 0;
    // Any other mode changes nothing and returns 0, yet is still recorded with that 0 as its
    // result.
    if (mode == TRANSPARENT || mode == OPAQUE) {
        previous = dc->bk_mode;
        dc->bk_mode = mode;
    }
    record(dc, kCallSetBkMode, static_cast<uint32_t>(mode), static_cast<uint32_t>(previous));
    return previous;
}

COLORREF SetTextColor(HDC hdc, COLORREF color) {
    HDC__* dc = live_dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    const COLORREF previous = dc->text_color;
    dc->text_color = color;
    record(dc, kCallSetTextColor, color, previous);
    return previous;
}

COLORREF SetBkColor(HDC hdc, COLORREF color) {
    HDC__* dc = live_dc(hdc);
    if (dc == nullptr) return CLR_INVALID;
    const COLORREF previous = dc->bk_color;
    dc->bk_color = color;
    record(dc, kCallSetBkColor, color, previous);
    return previous;
}

BOOL TextOutA(HDC hdc, int x, int y, const char* text, int length) {
    HDC__* dc = live_dc(hdc);
    if (dc == nullptr) return kFalse;
    // A zero count succeeds and draws nothing even with null text; a negative count, or null text
    // with characters, fails.
    const bool valid = length >= 0 && (text != nullptr || length == 0);
    if (valid) draw_text(*dc, x, y, text, length);
    const BOOL result = valid ? kTrue : kFalse;
    // Failed calls are recorded too, with result 0.
    record(dc, kCallTextOutA, static_cast<uint32_t>(length), static_cast<uint32_t>(result), x, y,
           text, length);
    return result;
}

int GetBkMode(HDC hdc) {
    const HDC__* dc = live_dc(hdc);
    return dc != nullptr ? dc->bk_mode : 0;
}

COLORREF GetTextColor(HDC hdc) {
    const HDC__* dc = live_dc(hdc);
    return dc != nullptr ? dc->text_color : CLR_INVALID;
}

COLORREF GetBkColor(HDC hdc) {
    const HDC__* dc = live_dc(hdc);
    return dc != nullptr ? dc->bk_color : CLR_INVALID;
}

HDC CreateCanvasDC(uint8_t* pixels, int width, int height) {
    if (width < 0 || height < 0) return nullptr;
    HDC dc = new HDC__{};
    dc->pixels = pixels;
    // A null pixel buffer yields a live handle with a 0 by 0 canvas, so its calls succeed but draw
    // nowhere.
    dc->width = pixels != nullptr ? width : 0;
    dc->height = pixels != nullptr ? height : 0;
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(dc);
    return dc;
}

void DeleteCanvasDC(HDC hdc) {
    if (hdc == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        // Only a handle still registered is deleted, so a second delete or a foreign pointer
        // returns here; the delete itself runs outside the lock.
        if (registry().erase(hdc) == 0) return;
    }
    delete hdc;
}

void StartCanvasRecording(HDC hdc) {
    HDC__* dc = live_dc(hdc);
    if (dc == nullptr) return;
    dc->recording = true;
    // Restarting discards what was recorded before.
    dc->calls.clear();
}

int CanvasCallCount(HDC hdc) {
    const HDC__* dc = live_dc(hdc);
    return dc != nullptr ? static_cast<int>(dc->calls.size()) : 0;
}

BOOL GetCanvasCall(HDC hdc, int index, CanvasCall* call) {
    const HDC__* dc = live_dc(hdc);
    // The negative check comes first, so the cast to size_t cannot turn a negative index into a
    // large one.
    if (dc == nullptr || call == nullptr || index < 0 ||
        static_cast<size_t>(index) >= dc->calls.size()) {
        return kFalse;
    }
    *call = dc->calls[static_cast<size_t>(index)];
    return kTrue;
}

}  // extern "C"
