// Process called through a stack of our making at every alignment a host built by another
// compiler may leave: the same bytes as an aligned call, for every mode. (Exports, ordinals and
// every slot's words, registers and answer are the contract's checks, test_contract.cpp.)
#include <windows.h>

#include <cstring>

#include "hostkit/call_probe.h"
#include "support/plugin_under_test.h"
#include "support/pixels.h"

namespace veltrane::testing {
namespace {

constexpr int kMisalignments[] = {0, 4, 8, 12};

uint32_t word_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Process at every stack alignment stores what it stores from an aligned call, for every mode.
TEST(Abi, ProcessIsExactAtEveryAlignment) {
    PluginObject plugin;
    void* process_slot = (*reinterpret_cast<void***>(plugin.get()))[14];
    const AllPairs pairs;
    const std::vector<uint8_t>&first = pairs.first, &second = pairs.second;
    for (int mode = 0; mode < 28; ++mode) {
        const ParameterBlock params = contract::block(mode, 70);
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
