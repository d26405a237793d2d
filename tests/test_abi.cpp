// The binary contract as a host built by any compiler sees it: exports by name and by ordinal,
// and for every slot of the interface the words it removes, the registers it keeps and its
// answer, at every stack alignment a caller may leave.
#include <windows.h>

#include <cstring>

#include "cases/worked_values.h"
#include "hostkit/Canvas.h"
#include "hostkit/call_probe.h"
#include "plugin_under_test.h"

namespace veltrane::testing {
namespace {

constexpr int kMisalignments[] = {0, 4, 8, 12};

TEST(Abi, ExportsByNameAndOrdinal) {
    const char* names[] = {"Create_Plugin", "GetCategory", "GetPluginID", "GetPluginName",
                           "Release_Plugin"};
    for (int ordinal = 1; ordinal <= 5; ++ordinal) {
        void* by_name = library().symbol(names[ordinal - 1]);
        ASSERT_NE(by_name, nullptr) << names[ordinal - 1];
        EXPECT_EQ(library().ordinal(ordinal), by_name) << "ordinal " << ordinal;
    }
    EXPECT_EQ(library().ordinal(6), nullptr);
    EXPECT_EQ(library().ordinal(0), nullptr);
}

TEST(Abi, ExportsLeaveTheStackToTheCaller) {
    for (int misalign : kMisalignments) {
        const auto category = probe_call(library().symbol("GetCategory"), nullptr, nullptr, 0, misalign);
        EXPECT_EQ(category.eax, 1u);
        EXPECT_EQ(category.words_removed, 0);
        EXPECT_TRUE(category.registers_kept);
        const auto name = probe_call(library().symbol("GetPluginName"), nullptr, nullptr, 0, misalign);
        EXPECT_STREQ(reinterpret_cast<const char*>(name.eax), "Veltrane");
        const auto id = probe_call(library().symbol("GetPluginID"), nullptr, nullptr, 0, misalign);
        EXPECT_EQ(reinterpret_cast<const char*>(id.eax), library().get_plugin_id());

        const auto created = probe_call(library().symbol("Create_Plugin"), nullptr, nullptr, 0, misalign);
        ASSERT_NE(created.eax, 0u);
        EXPECT_EQ(created.words_removed, 0);
        EXPECT_TRUE(created.registers_kept);
        const uint32_t object = created.eax;
        const auto released = probe_call(library().symbol("Release_Plugin"), nullptr, &object, 1, misalign);
        EXPECT_EQ(released.words_removed, 0) << "Release_Plugin is caller-clean";
        EXPECT_TRUE(released.registers_kept);
    }
}


uint32_t word_of(float f) {
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

uint32_t word_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(Abi, EverySlotRemovesItsWordsAndKeepsRegisters) {
    PluginObject plugin;
    void** table = *reinterpret_cast<void***>(plugin.get());
    Canvas canvas(200, 100);
    ParameterBlock params = make_block(4, 100);
    ParameterBlock written;
    std::vector<uint8_t> first(16 * 4, 128), second(16 * 4, 64), dst(16 * 4, 0xEE);

    struct Slot {
        int index;
        const char* name;
        std::vector<uint32_t> words;
        bool has_result;
        uint32_t result;
    };
    const uint32_t junk = 0xA5A5A5A5;
    const std::vector<Slot> slots = {
        {0, "GetName", {}, true, word_of(library().get_plugin_name())},
        {1, "GetDescription", {}, true, word_of(plugin->GetDescription())},
        {2, "GetInputCount", {}, true, 2},
        {3, "GetKindCode", {}, true, 1},
        {4, "GetColorA", {}, true, 0x00483D38},
        {5, "GetColorB", {}, true, 0x00828282},
        {6, "GetIntegerA", {}, true, 70},
        {7, "GetIntegerB", {}, true, 3},
        {8, "GetParameters", {word_of(&written)}, true, 2},
        {9, "GetIntegerC", {}, true, 1},
        {10, "DrawLabel",
         {word_of(canvas.dc()), 10, 20, junk, junk, word_of(1.0f), junk, word_of(&params)}, false, 0},
        {11, "HookA", {junk, junk}, true, 0},
        {12, "HookB", std::vector<uint32_t>(14, junk), false, 0},
        {13, "HookC", std::vector<uint32_t>(5, junk), false, 0},
        {14, "Process",
         {word_of(dst.data()), word_of(first.data()), word_of(second.data()), 4, 4, word_of(&params)},
         false, 0},
        {15, "HookD", std::vector<uint32_t>(5, junk), true, 0},
        {16, "HookE", std::vector<uint32_t>(5, junk), true, 0},
        {17, "HookF", std::vector<uint32_t>(5, junk), true, 1},
        {18, "HookG", std::vector<uint32_t>(3, junk), true, 1},
    };
    ASSERT_EQ(slots.size(), 19u);
    for (const Slot& slot : slots) {
        for (int misalign : kMisalignments) {
            const auto r = probe_call(table[slot.index], plugin.get(), slot.words.data(),
                                      static_cast<int>(slot.words.size()), misalign);
            const std::string where = "slot " + std::to_string(slot.index) + " " + slot.name +
                                      ", ESP % 16 = " + std::to_string(misalign);
            EXPECT_EQ(r.words_removed, static_cast<int32_t>(slot.words.size())) << where;
            EXPECT_TRUE(r.registers_kept) << where;
            if (slot.has_result) {
                EXPECT_EQ(r.eax, slot.result) << where;
            }
        }
    }
    EXPECT_EQ(dst[0], 32) << "Process ran: Multiply of 128 over 64";
    EXPECT_EQ(dst[3], 0xEE);
}

// Process at every stack alignment stores what it stores from an aligned call, for every mode.
TEST(Abi, ProcessIsExactAtEveryAlignment) {
    PluginObject plugin;
    void* process_slot = (*reinterpret_cast<void***>(plugin.get()))[14];
    std::vector<uint8_t> first(256 * 256 * 4), second(256 * 256 * 4);
    for (size_t p = 0; p < 256 * 256; ++p) {
        for (int k = 0; k < 4; ++k) {
            first[p * 4 + k] = uint8_t(p >> 8);
            second[p * 4 + k] = uint8_t(p + k);
        }
    }
    for (int mode = 0; mode < 28; ++mode) {
        const ParameterBlock params = make_block(mode, 70);
        const auto want = process(plugin.get(), mode, 70, first, second, 256, 256);
        for (int misalign : kMisalignments) {
            std::vector<uint8_t> dst(first.size(), 0xEE);
            const uint32_t words[] = {word_of(dst.data()), word_of(first.data()),
                                      word_of(second.data()), 256, 256, word_of(&params)};
            const auto r = probe_call(process_slot, plugin.get(), words, 6, misalign);
            EXPECT_EQ(r.words_removed, 6);
            EXPECT_TRUE(dst == want) << mode_names()[mode] << ", ESP % 16 = " << misalign;
        }
    }
}

}  // namespace
}  // namespace veltrane::testing
