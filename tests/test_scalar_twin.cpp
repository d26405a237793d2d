// The reference-only twin library (veltrane_scalar, built from the same sources) against the
// plug-in, both loaded as a host loads them: the same bytes from Process.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/plugin_under_test.h"
#include "support/pixels.h"

namespace veltrane::testing {
namespace {

std::string scalar_twin_path() {
#ifdef _WIN32
    return executable_folder() + "veltrane_scalar.dll";
#else
    return executable_folder() + "libveltrane_scalar.so";
#endif
}

// A small image takes the plug-in's direct pass, a large one its table pass.
TEST(ScalarTwin, StoresThePlugInsBytes) {
    std::string error;
    const std::unique_ptr<PluginLibrary> twin = PluginLibrary::open(scalar_twin_path(), error);
    ASSERT_NE(twin, nullptr) << error;
    IPlugin* reference = twin->create_plugin();
    PluginObject plugin;

    for (const auto& [width, height] : {std::pair{7, 3}, std::pair{150, 160}}) {
        const Noise images(size_t(width) * height * 4, 99);
        const std::vector<uint8_t>&first = images.first, &second = images.second;
        for (int mode = 0; mode < 28; ++mode) {
            for (double opacity : {50.0, -20.0}) {
                EXPECT_EQ(process(plugin.get(), mode, opacity, first, second, width, height),
                          process(reference, mode, opacity, first, second, width, height))
                    << mode_names()[mode] << " at opacity " << opacity << ", " << width << "x"
                    << height;
            }
        }
    }
    twin->release_plugin(reference);
}

}  // namespace
}  // namespace veltrane::testing
