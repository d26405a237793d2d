// What the checks share: a plug-in object for the length of a check, parameter blocks, Process on
// vectors, test pixels and the words findings are written in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "contract/process_checks.h"
#include "hostkit/PluginLibrary.h"

namespace veltrane::contract {

// printf-style formatting into a string (the C99 formats, %zu included, on every target).
#ifdef __MINGW32__
std::string format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
#endif

// "Multiply": the item name of a mode 0 to 27.
const std::string& mode_name(int mode);

// "mode 4 "Multiply"": a mode as a finding names it.
std::string mode_label(int mode);

// A block whose every byte is 0xFF but the two values.
ParameterBlock block(double mode, double opacity);

// A finding that ends a check at once, such as Create_Plugin returning null.
class CheckFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A plug-in object from Create_Plugin, released by Release_Plugin when the check ends.
class Object {
public:
    explicit Object(PluginLibrary& lib) : lib_(lib), plugin_(create(lib)) {
        if (plugin_ == nullptr) throw CheckFailure("Create_Plugin returned null");
    }
    ~Object() {
        Calling call("Release_Plugin");
        lib_.release_plugin(plugin_);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    IPlugin* operator->() const { return plugin_; }
    IPlugin* get() const { return plugin_; }

private:
    static IPlugin* create(PluginLibrary& lib) {
        Calling call("Create_Plugin");
        return lib.create_plugin();
    }
    PluginLibrary& lib_;
    IPlugin* plugin_;
};

// Process on width x height pixels into a destination filled with `fill`.
std::vector<uint8_t> process(IPlugin* plugin, double mode, double opacity,
                             const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             int32_t width, int32_t height, uint8_t fill = 0xEE);

// Varied test pixels: every byte differs from its neighbours and from another seed's.
std::vector<uint8_t> pattern(size_t pixels, unsigned seed);

// A 256 x 256 image pair holding every (A, B) byte pair: pixel A * 256 + B holds A in all three
// channels of `first` and B in those of `second`; byte 3 of each holds something else again.
struct AllPairs {
    std::vector<uint8_t> first, second;
    AllPairs();
};

}  // namespace veltrane::contract
