// One plug-in object of a loaded library, and what a host needs around it: the mode list the
// plug-in describes, the choice of a mode by name or index, and the parameter block to hand over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hostkit/PluginLibrary.h"

namespace veltrane {

class Session {
public:
    // Loads the library at `path` (the plug-in beside this program when empty) and creates one
    // object. Throws RunError when either fails.
    explicit Session(const std::string& path);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    IPlugin* operator->() const { return plugin_; }
    IPlugin* plugin() const { return plugin_; }
    PluginLibrary& library() const { return *library_; }

    // The block as GetParameters writes it, with the mode and opacity values set.
    ParameterBlock block(double mode, double opacity) const;

    // The items of the mode list, split at '|'.
    const std::vector<std::string>& mode_names() const { return mode_names_; }

    // A mode by item name (letters and digits compared without regard to case; spaces and
    // punctuation ignored, so "grainmerge", "PS Softlight" and "andys-softlight" all match) or by
    // its index. Throws UsageError for anything else.
    int resolve_mode(const std::string& text) const;

private:
    std::unique_ptr<PluginLibrary> library_;
    IPlugin* plugin_ = nullptr;
    std::vector<std::string> mode_names_;
};

#ifdef _WIN32
inline constexpr char kPathSeparators[] = "\\/:";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// The items of a '|'-separated list.
std::vector<std::string> split_items(const std::string& list);

}  // namespace veltrane
