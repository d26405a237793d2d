// The exports, the constant answers of the interface and the parameter block's bytes.
#include <cstring>
#include <regex>

#include "plugin_under_test.h"

namespace veltrane::testing {
namespace {

TEST(Exports, AnswerTheirConstants) {
    PluginLibrary& lib = library();
    EXPECT_STREQ(lib.get_plugin_name(), "Veltrane");
    EXPECT_EQ(lib.get_category(), 1);
    const char* id = lib.get_plugin_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[a-z]+\\.[a-z]+\\.[a-z]+"))) << id;
    EXPECT_EQ(lib.get_plugin_id(), id) << "the identifier has one address";
    EXPECT_EQ(lib.get_plugin_name(), lib.get_plugin_name());
}

TEST(Interface, EverySlotAnswersItsConstant) {
    PluginObject plugin;
    EXPECT_EQ(plugin->GetName(), library().get_plugin_name()) << "same text, same address";
    EXPECT_STREQ(plugin->GetDescription(), "This is a sample");
    EXPECT_EQ(plugin->GetInputCount(), 2);
    EXPECT_EQ(plugin->GetKindCode(), 1);
    EXPECT_EQ(plugin->GetColorA(), 0x00483D38u);
    EXPECT_EQ(plugin->GetColorB(), 0x00828282u);
    EXPECT_EQ(plugin->GetIntegerA(), 70);
    EXPECT_EQ(plugin->GetIntegerB(), 3);
    EXPECT_EQ(plugin->GetIntegerC(), 1);
    EXPECT_EQ(plugin->HookA(1, 2), 0);
    plugin->HookB(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    plugin->HookC(1, 2, 3, 4, 5);
    EXPECT_EQ(plugin->HookD(1, 2, 3, 4, 5), 0);
    EXPECT_EQ(plugin->HookE(1, 2, 3, 4, 5), 0);
    EXPECT_EQ(plugin->HookF(1, 2, 3, 4, 5), 1);
    EXPECT_EQ(plugin->HookG(1, 2, 3), 1);
    EXPECT_EQ(plugin->GetDescription(), plugin->GetDescription());
}

TEST(Objects, AreIndependentAndReleasable) {
    PluginLibrary& lib = library();
    IPlugin* one = lib.create_plugin();
    IPlugin* two = lib.create_plugin();
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_NE(one, two);
    EXPECT_EQ(one->GetName(), two->GetName());
    lib.release_plugin(one);
    EXPECT_EQ(two->GetIntegerA(), 70);
    ParameterBlock block{};
    EXPECT_EQ(two->GetParameters(&block), 2);
    lib.release_plugin(two);
    lib.release_plugin(nullptr);
}

TEST(ParameterBlock, GetParametersWritesExactlyItsBytes) {
    PluginObject plugin;
    unsigned char bytes[700];
    std::memset(bytes, 0xFF, sizeof bytes);
    auto* block = reinterpret_cast<ParameterBlock*>(bytes);
    EXPECT_EQ(plugin->GetParameters(block), 2);

    auto untouched = [](size_t i) {
        return i == 254 || i == 255 || (i >= 292 && i <= 295) || (i >= 304 && i <= 551) ||
               i >= 588;
    };
    // Every written byte must differ from 0xFF somewhere: compare with a fill of 0x00 too.
    unsigned char zeros[700] = {};
    plugin->GetParameters(reinterpret_cast<ParameterBlock*>(zeros));
    for (size_t i = 0; i < sizeof bytes; ++i) {
        if (untouched(i)) {
            EXPECT_EQ(bytes[i], 0xFF) << "byte " << i << " must keep the host's value";
            EXPECT_EQ(zeros[i], 0x00) << "byte " << i << " must keep the host's value";
        } else {
            EXPECT_EQ(bytes[i], zeros[i]) << "byte " << i << " must be written";
        }
    }

    const PluginParameter& mode = block->record[0];
    const PluginParameter& opacity = block->record[1];
    EXPECT_EQ(std::strlen(mode.name), 253u);
    EXPECT_STREQ(mode.name + 253 - 10, "GrainMerge");
    EXPECT_EQ(mode.value, 0.0);
    EXPECT_EQ(mode.minimum, 0.0);
    EXPECT_EQ(mode.maximum, 27.0);
    EXPECT_EQ(mode.aux, 0.0);
    EXPECT_EQ(mode.kind, 3);
    EXPECT_STREQ(opacity.name, "Opacity");
    EXPECT_EQ(opacity.value, 100.0);
    EXPECT_EQ(opacity.minimum, 0.0);
    EXPECT_EQ(opacity.maximum, 100.0);
    EXPECT_EQ(opacity.aux, 0.0);
    EXPECT_EQ(opacity.kind, 0);
}

TEST(ParameterBlock, ModeListHasTwentyEightItems) {
    const auto& names = mode_names();
    ASSERT_EQ(names.size(), 28u);
    for (const auto& name : names) EXPECT_FALSE(name.empty());
    EXPECT_EQ(names[0], "Dark");
    EXPECT_EQ(names[13], "PS Softlight");
    EXPECT_EQ(names[17], "Andy's Softlight");
    EXPECT_EQ(names[27], "GrainMerge");
}

}  // namespace
}  // namespace veltrane::testing
