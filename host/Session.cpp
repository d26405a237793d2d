/*
 * Loads a plug-in library, creates one plug-in object and reads its mode list, then resolves modes
 * against that list and builds parameter blocks. The constructor fills mode_names_ once, from the
 * first parameter record's name; resolve_mode and any index into mode_names() depend on it. block
 * asks the plug-in afresh on every call. Every call into the library shown here runs inside a
 * PluginCall naming it.
 */
#include "Session.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "errors.h"
#include "modes.h"
#include "process_guard.h"

namespace veltrane {

// Each '|' ends an item, so n bars give n+1 items: "a||b" gives "a", "" and "b", and an empty list
// gives one empty item.
std::vector<std::string> split_items(const std::string& list) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t bar; (bar = list.find('|', start)) != std::string::npos; start = bar + 1) {
        items.push_back(list.substr(start, bar - start));
    }
    items.push_back(list.substr(start));
    return items;
}

Session::Session(const std::string& path) {
    const std::string file = path.empty() ? default_plugin_path() : path;
    std::string error;
    {
        PluginCall call("its start-up code");
        library_ = PluginLibrary::open(file, error);
    }
    if (!library_) throw RunError(error);
    try {
        PluginCall call("Create_Plugin");
        plugin_ = library_->create_plugin();
    } catch (const std::bad_alloc&) {
        plugin_ = nullptr;
    }
    if (plugin_ == nullptr) throw RunError(file + ": Create_Plugin made no object");
    ParameterBlock defaults{};
    PluginCall call("GetParameters");
    plugin_->GetParameters(&defaults);
    // Writes a terminator into the name's last byte, so a list that fills the whole array is still
    // read as a string.
    defaults.record[0].name[sizeof defaults.record[0].name - 1] = '\0';
    mode_names_ = split_items(defaults.record[0].name);
}

Session::~Session() {
    PluginCall call("Release_Plugin");
    library_->release_plugin(plugin_);
}

ParameterBlock Session::block(double mode, double opacity) const {
    ParameterBlock block{};
    PluginCall call("GetParameters");
    plugin_->GetParameters(&block);
    block.record[0].value = mode;
    block.record[1].value = opacity;
    return block;
}

int Session::resolve_mode(const std::string& text) const {
    const int count = static_cast<int>(mode_names_.size());
    const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() > sign && text.find_first_not_of("0123456789", sign) == std::string::npos) {
        // More than nine characters counts as out of range without parsing. "-1" parses to -1 and
        // fails the same check.
        const long index = text.size() > 9 ? -1 : std::strtol(text.c_str(), nullptr, 10);
        if (index < 0 || index >= count) {
            throw UsageError("mode index " + text + " is outside 0-" + std::to_string(count - 1));
        }
        return static_cast<int>(index);
    }
    const std::string wanted = folded_mode_name(text);
    for (int i = 0; i < count; ++i) {
        if (!wanted.empty() && folded_mode_name(mode_names_[i]) == wanted) return i;
    }
    std::string message = "unknown mode \"" + text + "\"";
    const std::vector<std::string> near = nearest_mode_names(text, mode_names_);
    for (size_t k = 0; k < near.size(); ++k) {
        // With close names a and b, the message ends in `; did you mean "a" or "b"?`.
        message += (k == 0 ? "; did you mean \"" : k + 1 == near.size() ? " or \"" : ", \"") +
                   near[k] + "\"";
    }
    throw UsageError(message + (near.empty() ? "; " : "? ") +
                     "'veltrane modes' lists the modes");
}

}  // namespace veltrane
