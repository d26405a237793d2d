// A small stand-in for the part of GDI that the label uses, for builds without Windows. A device
// context draws into a caller-owned 32-bit top-down image laid out like a Windows DIB section:
// 4 bytes a pixel, blue, green, red, unused; rows one after another, the top row first.
#pragma once

#include <cstdint>

#include "plugin/IPlugin.h"

using COLORREF = uint32_t;  // 0x00BBGGRR
using BOOL = int;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

extern "C" {
// The four calls, with GDI's meaning and results.
int SetBkMode(HDC hdc, int mode);
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
BOOL TextOutA(HDC hdc, int x, int y, const char* text, int length);

// A device context drawing into `pixels` (width x height; null draws nowhere), with
// GDI's defaults: opaque background mode, black text, white background.
HDC CreateCanvasDC(uint8_t* pixels, int width, int height);
void DeleteCanvasDC(HDC hdc);
}
