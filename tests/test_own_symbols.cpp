// The native library answers with its own constants and addresses whatever else the process has
// loaded: here a library exporting the same five names, loaded into the global scope before it.
// A program of its own, so that the plug-in is first loaded after the decoy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "hostkit/PluginLibrary.h"

namespace veltrane {
namespace {

TEST(OwnSymbols, SlotsAnswerWithTheLibrarysOwnExports) {
    void* decoy = dlopen((executable_folder() + "libveltrane_decoy.so").c_str(),
                         RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(decoy, nullptr) << dlerror();
    // The decoy does stand in for the plug-in's names in the global scope.
    const auto global_name = reinterpret_cast<GetTextFn>(dlsym(RTLD_DEFAULT, "GetPluginName"));
    ASSERT_NE(global_name, nullptr);
    ASSERT_STREQ(global_name(), "Decoy");

    std::string error;
    const auto lib = PluginLibrary::open(default_plugin_path(), error);
    ASSERT_TRUE(lib) << error;
    IPlugin* plugin = lib->create_plugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->GetName(), lib->get_plugin_name()) << "slot 0: " << plugin->GetName();
    EXPECT_STREQ(plugin->GetName(), "Veltrane");
    EXPECT_EQ(plugin->GetKindCode(), 1);
    EXPECT_EQ(plugin->GetIntegerC(), 1);
    EXPECT_EQ(lib->get_category(), 1);
    lib->release_plugin(plugin);
}

}  // namespace
}  // namespace veltrane
