// Loads a plug-in library of this interface and resolves its five exports, as any host would.
#pragma once

#include <memory>
#include <string>

#include "plugin/IPlugin.h"

namespace veltrane {

class PluginLibrary {
public:
    // Loads the library at `path`; on failure returns null and says why in `error`.
    static std::unique_ptr<PluginLibrary> open(const std::string& path, std::string& error);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // An export by name, or null.
    void* symbol(const char* name) const;
    // An export by ordinal (Windows), or null; always null elsewhere.
    void* ordinal(int number) const;

    const std::string& path() const { return path_; }

    CreatePluginFn create_plugin = nullptr;
    GetCategoryFn get_category = nullptr;
    GetTextFn get_plugin_id = nullptr;
    GetTextFn get_plugin_name = nullptr;
    ReleasePluginFn release_plugin = nullptr;

private:
    PluginLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
};

// The plug-in built beside the running program: veltrane.dll or libveltrane.so in its folder.
std::string default_plugin_path();

// The folder of the running program, with a trailing separator.
std::string executable_folder();

}  // namespace veltrane
