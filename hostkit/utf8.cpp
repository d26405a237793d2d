/*
 * Converts between the program's UTF-8 strings and each platform's file names: on Windows through
 * UTF-16, elsewhere by passing the bytes unchanged.
 */
#include "utf8.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace veltrane {

std::filesystem::path utf8_path(const std::string& name) {
    // From char8_t, which both platforms take as UTF-8; a plain char string would be read in the
    // ANSI code page on Windows.
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

#ifdef _WIN32

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    // The first call, with no output buffer, returns the needed length, and the second fills the
    // string. Empty input returns early because a zero length makes the conversion fail.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    // Uses the same two-call sizing as widen; length counts wide characters, not a NUL.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), n, nullptr,
                        nullptr);
    return utf8;
}

std::FILE* open_file(const std::string& name, const char* mode) {
    // _wfopen takes UTF-16, so names with non-ASCII characters open the intended file.
    return _wfopen(widen(name).c_str(), widen(mode).c_str());
}

#else

std::FILE* open_file(const std::string& name, const char* mode) {
    return std::fopen(name.c_str(), mode);
}

#endif

}  // namespace veltrane
