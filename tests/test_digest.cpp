// One digest per mode over every stored byte for all 65,536 (A, B) pairs in both channel kinds at
// a set of opacities. Both builds check the same table, so the DLL under wine and the native
// library agree on every byte of every mode.
#include <cinttypes>
#include <cstdio>

#include "cases/digests.h"
#include "plugin_under_test.h"

namespace veltrane::testing {
namespace {

using cases::fnv1a;
using cases::kDigests;
using cases::kOpacities;

TEST(Digest, EveryModeStoresTheExpectedBytes) {
    // Pixel (A, B): every channel holds A over B, so bytes 0 and 1 and byte 2 all see each pair.
    std::vector<uint8_t> first(256 * 256 * 4), second(256 * 256 * 4);
    for (size_t p = 0; p < 256 * 256; ++p) {
        for (int k = 0; k < 4; ++k) {
            first[p * 4 + k] = uint8_t(p >> 8);
            second[p * 4 + k] = uint8_t(p);
        }
    }
    PluginObject plugin;
    std::string table;
    for (int mode = 0; mode < 28; ++mode) {
        uint64_t digest = 0xCBF29CE484222325ull;
        for (double opacity : kOpacities) {
            const auto dst = process(plugin.get(), mode, opacity, first, second, 256, 256);
            digest = fnv1a(digest, dst.data(), dst.size());
        }
        char line[64];
        std::snprintf(line, sizeof line, "0x%016" PRIX64 "ull,%s", digest, mode % 4 == 3 ? "\n" : " ");
        table += line;
        EXPECT_EQ(digest, kDigests[mode]) << mode_names()[mode];
    }
    if (HasFailure()) std::printf("digests:\n%s", table.c_str());
}

}  // namespace
}  // namespace veltrane::testing
