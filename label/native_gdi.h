// A small stand-in for the part of GDI that the label uses, for builds without Windows. A device
// context draws into a caller-owned 32-bit top-down image laid out like a Windows DIB section:
// 4 bytes a pixel, blue, green, red, unused; rows one after another, the top row first.
//
// Text is drawn like GDI's default state: the point is the top-left corner of the text (top-left
// alignment), each character takes one cell kCanvasCellHeight pixels high and a few pixels wide
// (a small built-in proportional font, printable ASCII; other characters show as '?'). In the
// opaque background mode the cells are filled with the background colour behind the glyphs.
// Colours are 0x00BBGGRR; their top byte is kept but not drawn. Drawing is clipped to the canvas;
// byte 3 of a pixel is never written.
//
// Every call accepts any handle: a null handle, or one that CreateCanvasDC did not return or that
// was deleted, makes the call fail with GDI's failure value (0, or CLR_INVALID for colours) and
// touches nothing. A device context is used by one thread at a time, as in GDI.
#pragma once

#include <cstdint>

#include "gdi_types.h"

using COLORREF = uint32_t;  // 0x00BBGGRR
using BOOL = int;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

constexpr int kCanvasCellHeight = 16;

// One call made on a recording device context, with its arguments and its result.
enum CanvasCallKind : int32_t {
    kCallSetBkMode = 1,
    kCallSetTextColor = 2,
    kCallSetBkColor = 3,
    kCallTextOutA = 4,
};

struct CanvasCall {
    int32_t kind;       // CanvasCallKind
    uint32_t value;     // SetBkMode: the mode; SetTextColor, SetBkColor: the colour;
                        // TextOutA: the character count as passed
    int32_t x;          // TextOutA: the point; 0 otherwise
    int32_t y;
    uint32_t result;    // what the call returned
    char text[64];      // TextOutA: the first characters passed (at most 63), NUL-terminated
};

extern "C" {
// The four calls, with GDI's meaning and results: the previous mode (0 for a mode other than
// TRANSPARENT or OPAQUE, which changes nothing), the previous colour, and for TextOutA nonzero
// on success (also when everything is clipped) and 0 for a negative count or null text.
int SetBkMode(HDC hdc, int mode);
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
BOOL TextOutA(HDC hdc, int x, int y, const char* text, int length);

// The current state, as GDI's functions of the same names report it (0 / CLR_INVALID on failure).
int GetBkMode(HDC hdc);
COLORREF GetTextColor(HDC hdc);
COLORREF GetBkColor(HDC hdc);

// A device context drawing into `pixels` (width x height; null or an empty size draws nowhere),
// with GDI's defaults: opaque background mode, black text, white background. Returns null for a
// negative width or height.
HDC CreateCanvasDC(uint8_t* pixels, int width, int height);
// Frees the device context; its handle is invalid afterwards. Null and unknown handles are ignored.
void DeleteCanvasDC(HDC hdc);

// Recording, for tests and tools: from StartCanvasRecording on, a device context remembers every
// call made on it (failed ones too), in order. Starting again forgets what was recorded.
void StartCanvasRecording(HDC hdc);
// Number of calls recorded so far; 0 for an invalid handle.
int CanvasCallCount(HDC hdc);
// Copies recorded call `index` (0 is the first) into `call`; 0 when there is no such call.
BOOL GetCanvasCall(HDC hdc, int index, CanvasCall* call);
}
