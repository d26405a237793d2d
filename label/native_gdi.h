// A small stand-in for the part of GDI that the label uses, for builds without Windows.
#pragma once

#include <cstdint>

#include "plugin/IPlugin.h"

using COLORREF = uint32_t;
using BOOL = int;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

extern "C" {
int SetBkMode(HDC hdc, int mode);
COLORREF SetTextColor(HDC hdc, COLORREF color);
COLORREF SetBkColor(HDC hdc, COLORREF color);
BOOL TextOutA(HDC hdc, int x, int y, const char* text, int length);
}
