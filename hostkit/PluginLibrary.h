// Loads a plug-in library of this interface and resolves its five exports, as any host would.
#pragma once

#include <memory>
#include <string>

#include "plugin/IPlugin.h"

namespace veltrane {

class PluginLibrary {
public:
    // Loads the library at `path`, a path like any other: a bare name is the file in the current
    // folder, never one the loader would search for. On failure returns null and says why in
    // `error`, in one line: no such file, a library of the other build, not a plug-in.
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

// `path` made absolute against the current folder.
std::string absolute_path(const std::string& path);

// Why the file at `path` cannot be a plug-in library for this build, in one line ("... is a
// Windows DLL; check it with veltrane.exe, the Windows build"), or empty when it looks like one.
std::string library_file_problem(const std::string& path);

// The plug-in of the running program: veltrane.dll beside it; libveltrane.so beside it, or where
// an installation puts it relative to the program (../lib/veltrane), or where it was installed.
std::string default_plugin_path();

// The folder of the running program, with a trailing separator.
std::string executable_folder();

}  // namespace veltrane
