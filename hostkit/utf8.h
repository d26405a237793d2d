// File names as UTF-8 strings on every platform. Windows keeps names in UTF-16 and reads narrow
// ones in the ANSI code page, which cannot name every file (Ωmega.png would become Omega.png):
// a host there takes its arguments wide, holds them as UTF-8 and opens files through these.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace veltrane {

// The path named by UTF-8 `name`.
std::filesystem::path utf8_path(const std::string& name);

// std::fopen of UTF-8 `name` (on Windows: _wfopen, so that every name can be opened).
std::FILE* open_file(const std::string& name, const char* mode);

#ifdef _WIN32
// UTF-8 to UTF-16 and back; a sequence that does not convert becomes U+FFFD.
std::wstring widen(const std::string& utf8);
std::string narrow(const wchar_t* text, size_t length);
inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }
#endif

}  // namespace veltrane
