#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console.h"
#include "hostkit/utf8.h"

// The C library's wide counterpart of the argv it hands main: the same splitting of the command
// line, without the conversion to the ANSI code page.
struct WideStartupInfo {
    int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int wildcards,
                              WideStartupInfo* info);

namespace veltrane {

namespace {

UINT g_console_code_page = 0;

void restore_console() {
    if (g_console_code_page != 0) SetConsoleOutputCP(g_console_code_page);
}

}  // namespace

void use_utf8(int& argc, char**& argv) {
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    WideStartupInfo info = {0};
    if (__wgetmainargs(&count, &wide, &environment, 0, &info) == 0 && wide != nullptr) {
        static std::vector<std::string> strings;
        static std::vector<char*> pointers;
        for (int i = 0; i < count; ++i) strings.push_back(narrow(wide[i], wcslen(wide[i])));
        for (std::string& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
        argc = count;
        argv = pointers.data();
    }
    // Messages name files, in UTF-8: a console shows them as such while we run.
    const UINT page = GetConsoleOutputCP();
    if (page != 0 && page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        g_console_code_page = page;
        std::atexit(restore_console);
    }
}

}  // namespace veltrane
