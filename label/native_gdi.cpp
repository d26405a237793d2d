// Placeholder until the native GDI layer lands: keeps no state and draws nothing.
#include "native_gdi.h"

extern "C" {
int SetBkMode(HDC, int) { return OPAQUE; }
COLORREF SetTextColor(HDC, COLORREF) { return 0; }
COLORREF SetBkColor(HDC, COLORREF) { return 0; }
BOOL TextOutA(HDC, int, int, const char*, int) { return 1; }
}
