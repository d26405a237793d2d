/*
 * Turns a path into a loaded plug-in library. absolute_path fixes the path. library_file_problem
 * reads the file's header and rejects missing files, folders, and libraries of the other platform
 * or word size with a readable line; only then is the loader called. open then looks up the five
 * exports and refuses a library that lacks any of them, naming every missing one. The returned
 * PluginLibrary owns the handle and unloads it on destruction.
 */
#include "PluginLibrary.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace veltrane {

namespace {

#ifdef _WIN32
std::string last_error_text() {
    const DWORD code = GetLastError();
    char buffer[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buffer, sizeof buffer, nullptr);
    std::string text(buffer, n);
    // Trailing line breaks and periods are removed so the system text fits inside the one-line
    // error.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    // When no text is found, the numeric code is shown instead.
    return text.empty() ? "error " + std::to_string(code) : text;
}
#endif

}  // namespace

std::string absolute_path(const std::string& path) {
    std::error_code ignored;
    const std::filesystem::path absolute = std::filesystem::absolute(utf8_path(path), ignored);
    // If the path cannot be made absolute, the given path is used as it is.
    return absolute.empty() ? path : absolute.string();
}

std::string library_file_problem(const std::string& path) {
    std::error_code failed;
    const auto status = std::filesystem::status(utf8_path(path), failed);
    // A failed status call counts as a missing file.
    if (!std::filesystem::exists(status)) return path + ": no such file";
    if (std::filesystem::is_directory(status)) return path + " is a folder, not a plug-in library";
    std::ifstream in(utf8_path(path), std::ios::binary);
    unsigned char head[64] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    const size_t got = static_cast<size_t>(in.gcount());
    // A short read still leaves got above 0 and is judged on the bytes it got.
    if (!in && got == 0) return path + ": cannot be read";
    const bool elf =
        got >= 5 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
    const bool pe = got >= 2 && head[0] == 'M' && head[1] == 'Z';
#ifdef _WIN32
    if (elf) {
        return path +
               " is a Linux (ELF) library; check it with the native build of veltrane, not "
               "veltrane.exe";
    }
    if (!pe) return path + " is not a Windows DLL (nor any other library)";
    // The machine the DLL is built for, from its PE header.
    uint32_t header = 0;
    // e_lfanew at 0x3C gives the offset of the PE signature, which is followed by the two-byte
    // machine field.
    std::memcpy(&header, head + 0x3C, 4);
    unsigned char pe_head[6] = {};
    in.clear();
    in.seekg(header);
    in.read(reinterpret_cast<char*>(pe_head), sizeof pe_head);
    const unsigned machine = pe_head[4] | pe_head[5] << 8;
    // 0x14C is the i386 machine type. A file whose signature cannot be read here passes and is
    // left to the loader.
    if (in && pe_head[0] == 'P' && pe_head[1] == 'E' && machine != 0x14C) {
        return path + " is not a 32-bit x86 DLL; plug-ins of this interface are 32-bit";
    }
#else
    if (pe) {
        return path +
               " is a Windows DLL; check it with veltrane.exe, the Windows build (under wine "
               "on Linux)";
    }
    if (!elf) return path + " is not an ELF library (nor any other library)";
    // Byte 4 is the ELF class, 1 for 32-bit and 2 for 64-bit, and is compared with this build's
    // pointer size.
    if (head[4] != (sizeof(void*) == 8 ? 2 : 1)) {
        return path + " is a " + (head[4] == 1 ? "32" : "64") +
               "-bit ELF library; this build of "
               "veltrane loads " +
               (sizeof(void*) == 8 ? "64" : "32") + "-bit ones";
    }
#endif
    return {};
}

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& given, std::string& error) {
    const std::string path = absolute_path(given);
    error = library_file_problem(path);
    if (!error.empty()) return nullptr;
#ifdef _WIN32
    // With an absolute path, the libraries it depends on are looked for beside it first.
    void* handle = LoadLibraryExW(widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr) {
        error = "cannot load " + path + ": " + last_error_text();
        return nullptr;
    }
#else
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here with
    // dlerror's text rather than at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
#endif
    // From here library owns the handle, so the early return below unloads it.
    std::unique_ptr<PluginLibrary> library(new PluginLibrary(handle, path));
    library->create_plugin = reinterpret_cast<CreatePluginFn>(library->symbol("Create_Plugin"));
    library->get_category = reinterpret_cast<GetCategoryFn>(library->symbol("GetCategory"));
    library->get_plugin_id = reinterpret_cast<GetTextFn>(library->symbol("GetPluginID"));
    library->get_plugin_name = reinterpret_cast<GetTextFn>(library->symbol("GetPluginName"));
    library->release_plugin = reinterpret_cast<ReleasePluginFn>(library->symbol("Release_Plugin"));
    std::string missing;
    int count = 0;
    // Missing GetCategory and Release_Plugin, for example, gives "exports GetCategory,
    // Release_Plugin missing".
    for (const auto& [name, found] : {std::pair{"Create_Plugin", !!library->create_plugin},
                                      {"GetCategory", !!library->get_category},
                                      {"GetPluginID", !!library->get_plugin_id},
                                      {"GetPluginName", !!library->get_plugin_name},
                                      {"Release_Plugin", !!library->release_plugin}}) {
        if (found) continue;
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        ++count;
    }
    if (!missing.empty()) {
        error = path +
                " is not a plug-in of this interface: " + (count == 1 ? "export " : "exports ") +
                missing + " missing";
        return nullptr;
    }
    return library;
}

PluginLibrary::~PluginLibrary() {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void* PluginLibrary::symbol(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

void* PluginLibrary::ordinal(int number) const {
#ifdef _WIN32
    // MAKEINTRESOURCEA puts the number in the low word of the name pointer, which GetProcAddress
    // takes as an ordinal.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(number)));
#else
    (void)number;
    return nullptr;
#endif
}

std::string executable_folder() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    const std::string path = narrow(buffer, n);
    const auto slash = path.find_last_of("\\/");
#else
    char buffer[PATH_MAX];
    // readlink writes no NUL, so its count sets the length. On failure the path is empty, and so
    // is the result.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    const auto slash = path.find_last_of('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string default_plugin_path() {
#ifdef _WIN32
    return executable_folder() + "veltrane.dll";
#else
    // Beside the program in a build tree or an unpacked folder; in an installed tree, in its
    // lib/veltrane folder named relative to the program; the installed folder itself last, for a
    // program copied on its own.
    const std::string folder = executable_folder();
    const std::string places[] = {folder, folder + VELTRANE_PLUGIN_FROM_PROGRAM "/",
                                  VELTRANE_PLUGIN_INSTALLED "/"};
    // The first place holding a regular file is used; normalising removes the ".." steps of the
    // relative folder.
    for (const std::string& place : places) {
        std::error_code failed;
        const std::filesystem::path file = place + "libveltrane.so";
        if (std::filesystem::is_regular_file(file, failed)) return file.lexically_normal().string();
    }
    return folder + "libveltrane.so";  // "no such file" names the first place looked in
#endif
}

}  // namespace veltrane
