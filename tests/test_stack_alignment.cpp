// Process entered with the stack aligned to 4, 8 or 12 bytes modulo 16, as hosts built by other
// compilers may call it, on image sizes that take each kind of pass the plug-in picks by size
// (vectorised code spills 16- and 32-byte values and must realign its own frame), odd widths and
// opacities included. Every stored byte must equal the one from a 16-byte-aligned call.
#include <cstdint>

#include "hostkit/call_probe.h"
#include "support/plugin_under_test.h"
#include "support/pixels.h"

namespace veltrane::testing {
namespace {

uint32_t word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(StackAlignment, ProcessOfEverySizeAndModeMatchesAnAlignedCall) {
    PluginObject plugin;
    void* process_slot = (*reinterpret_cast<void***>(plugin.get()))[14];
    struct Size {
        int32_t width, height;
    } sizes[] = {{1, 1}, {7, 3}, {61, 5}, {256, 256}};  // short runs, direct passes, a byte table
    for (const Size& size : sizes) {
        const size_t bytes = size_t(size.width) * size.height * 4;
        const Noise images(bytes, 99);
        const std::vector<uint8_t>&first = images.first, &second = images.second;
        for (int mode = 0; mode < 28; ++mode) {
            for (double opacity : {100.0, 37.5}) {
                const ParameterBlock block = contract::block(mode, opacity);
                const auto want = process(plugin.get(), mode, opacity, first, second, size.width,
                                          size.height);
                for (int misalign : {4, 8, 12}) {
                    std::vector<uint8_t> dst(bytes, 0xEE);
                    const uint32_t words[] = {word(dst.data()), word(first.data()), word(second.data()),
                                              uint32_t(size.width), uint32_t(size.height), word(&block)};
                    const ProbeResult r = probe_call(process_slot, plugin.get(), words, 6, misalign);
                    EXPECT_EQ(r.words_removed, 6);
                    EXPECT_TRUE(r.registers_kept);
                    ASSERT_TRUE(dst == want)
                        << mode_names()[mode] << " at " << opacity << "%, " << size.width << " x "
                        << size.height << ", ESP % 16 = " << misalign;
                }
            }
        }
    }
}

}  // namespace
}  // namespace veltrane::testing
