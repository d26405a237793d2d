/*
 * Opens the plug-in library once per test program and wraps the calls the suites make through its
 * interface, each built from a parameter block that contract::block fills as a host would.
 */
#include "plugin_under_test.h"

#include <memory>

namespace veltrane::testing {

PluginLibrary& library() {
    // Runs once, on the first call; if the library cannot be opened, the whole program aborts with
    // the loader's message.
    static std::unique_ptr<PluginLibrary> loaded = [] {
        std::string error;
        auto lib = PluginLibrary::open(default_plugin_path(), error);
        if (!lib) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        return lib;
    }();
    return *loaded;
}

std::vector<uint8_t> process(IPlugin* plugin, double mode_value, double opacity_percent,
                             const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             int32_t width, int32_t height, std::vector<uint8_t> dst) {
    // An empty dst is filled with 0xEE, so any byte Process does not store shows up as 0xEE.
    if (dst.empty()) dst.assign(first.size(), 0xEE);
    const ParameterBlock block = contract::block(mode_value, opacity_percent);
    plugin->Process(dst.data(), first.data(), second.data(), width, height, &block);
    return dst;
}

int32_t draw_label(IPlugin* plugin, HDC dc, double mode_value, int32_t x, int32_t y, float scale) {
    const ParameterBlock block = contract::block(mode_value, 100.0);
    return plugin->DrawLabel(dc, x, y, 0xDEADBEEF, 0xFFFFFFFF, scale, 0x80000001, &block);
}

const std::vector<std::string>& mode_names() {
    static const std::vector<std::string> names = [] {
        // A temporary plug-in object, released when this lambda returns; the split names are kept
        // for every later call.
        PluginObject plugin;
        ParameterBlock block{};
        plugin->GetParameters(&block);
        std::vector<std::string> items;
        std::string list = block.record[0].name;
        size_t start = 0;
        // The list is split at each '|': "A|B" gives A and B, and a list with no bar gives one
        // item, pushed after the loop.
        for (size_t bar; (bar = list.find('|', start)) != std::string::npos; start = bar + 1) {
            items.push_back(list.substr(start, bar - start));
        }
        items.push_back(list.substr(start));
        return items;
    }();
    return names;
}

}  // namespace veltrane::testing
