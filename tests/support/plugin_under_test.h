// The plug-in as a host sees it: the library built beside the test program, loaded at run time
// and driven only through its exports and its interface table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "contract/support.h"  // contract::block: a parameter block as a host fills it
#include "hostkit/PluginLibrary.h"

namespace veltrane::testing {

// The loaded library, shared by all tests of the program; fails the test if it cannot load.
PluginLibrary& library();

// A plug-in object, released when the test ends.
class PluginObject {
public:
    PluginObject() : plugin_(library().create_plugin()) {}
    ~PluginObject() { library().release_plugin(plugin_); }
    PluginObject(const PluginObject&) = delete;
    PluginObject& operator=(const PluginObject&) = delete;
    IPlugin* operator->() const { return plugin_; }
    IPlugin* get() const { return plugin_; }

private:
    IPlugin* plugin_;
};

// Runs Process on width x height pixels; dst starts as `dst` (or 0xEE-filled when empty).
std::vector<uint8_t> process(IPlugin* plugin, double mode_value, double opacity_percent,
                             const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             int32_t width, int32_t height, std::vector<uint8_t> dst = {});

// DrawLabel through slot 10 as a host calls it, with junk in the words it never reads.
int32_t draw_label(IPlugin* plugin, HDC dc, double mode_value, int32_t x, int32_t y, float scale);

// The item names of the mode list, from the block GetParameters writes.
const std::vector<std::string>& mode_names();

}  // namespace veltrane::testing
