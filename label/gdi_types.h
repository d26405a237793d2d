// The device-context handle, the one GDI type the interface and the label share: the same type
// as <windows.h> declares; natively the label's GDI layer defines HDC__.
#pragma once

struct HDC__;
typedef HDC__* HDC;
