// The four GDI calls the label makes: Windows' own in the DLL, our native layer elsewhere.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include "native_gdi.h"
#endif
