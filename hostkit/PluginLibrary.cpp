#include "PluginLibrary.h"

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
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(code) : text;
}
#endif

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::open(const std::string& path, std::string& error) {
#ifdef _WIN32
    void* handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) {
        error = "cannot load " + path + ": " + last_error_text();
        return nullptr;
    }
#else
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
#endif
    std::unique_ptr<PluginLibrary> library(new PluginLibrary(handle, path));
    library->create_plugin = reinterpret_cast<CreatePluginFn>(library->symbol("Create_Plugin"));
    library->get_category = reinterpret_cast<GetCategoryFn>(library->symbol("GetCategory"));
    library->get_plugin_id = reinterpret_cast<GetTextFn>(library->symbol("GetPluginID"));
    library->get_plugin_name = reinterpret_cast<GetTextFn>(library->symbol("GetPluginName"));
    library->release_plugin = reinterpret_cast<ReleasePluginFn>(library->symbol("Release_Plugin"));
    std::string missing;
    if (!library->create_plugin) missing += " Create_Plugin";
    if (!library->get_category) missing += " GetCategory";
    if (!library->get_plugin_id) missing += " GetPluginID";
    if (!library->get_plugin_name) missing += " GetPluginName";
    if (!library->release_plugin) missing += " Release_Plugin";
    if (!missing.empty()) {
        error = path + " is not a plug-in of this interface: missing export" + missing;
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
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(number)));
#else
    (void)number;
    return nullptr;
#endif
}

std::string executable_folder() {
#ifdef _WIN32
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    std::string path(buffer, n);
    const auto slash = path.find_last_of("\\/");
#else
    char buffer[PATH_MAX];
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
    return executable_folder() + "libveltrane.so";
#endif
}

}  // namespace veltrane
