// Properties of the pixel pass that read plainly over all byte pairs, beyond the contract's checks
// (test_contract.cpp): channels that take different branches, opacity 0, the stored-byte rules of
// the arithmetic modes, and what this plug-in does with a mode outside the list.
#include <cmath>

#include "blend/BlendMode.h"
#include "contract/support.h"
#include "contract/worked_values.h"
#include "support/plugin_under_test.h"

namespace veltrane::testing {
namespace {

// One pixel whose channels take different branches.
TEST(Pass, ChannelsAreIndependent) {
    PluginObject plugin;
    // Each case gives the mode, both source pixels and the four bytes expected at opacity 100;
    // both sources hold 0 in the fourth byte, yet 0xEE is expected there, so that byte does not
    // come from either source.
    struct Case {
        int mode;
        std::vector<uint8_t> first, second, want;
    } cases[] = {
        {Overlay, {255, 100, 255, 0}, {0, 154, 0, 0}, {0, 132, 255, 0xEE}},
        {HardLight, {255, 100, 255, 0}, {0, 154, 0, 0}, {255, 120, 0, 0xEE}},
        {VividLight, {127, 17, 128, 0}, {128, 126, 0, 0}, {255, 134, 0, 0xEE}},
    };
    for (const auto& c : cases) {
        // Each case is a 1 x 1 image, so every channel of the one pixel goes through the same
        // call.
        EXPECT_EQ(process(plugin.get(), c.mode, 100, c.first, c.second, 1, 1), c.want)
            << mode_names()[c.mode];
    }
}

using contract::AllPairs;

// Byte k of the pixel that holds the pair (A, B).
uint8_t at(const std::vector<uint8_t>& image, int a, int b, int k) {
    // Pixel index is A * 256 + B at four bytes each; for A = 1, B = 2, k = 0 the byte is (256 + 2)
    // * 4 = 1032.
    return image[(size_t(a) * 256 + b) * 4 + k];
}

TEST(Pass, OpacityZeroGivesBackTheFirstSource) {
    PluginObject plugin;
    const AllPairs pairs;
    // Every mode whose result is finite for every pair.
    for (int mode : {Dark, Light, Add, Subtract, Multiply, Divide, Screen, PSSoftlight, SoftLight,
                     PTSoftlight, IllusionSoftlight, AndysSoftlight, Stamp, VividLight, PinLight,
                     LinearLight, GrainExtract, GrainMerge}) {
        const auto dst = process(plugin.get(), mode, 0, pairs.first, pairs.second, 256, 256);
        for (size_t i = 0; i < dst.size(); ++i) {
            // The fourth byte of each pixel is not compared.
            if (i % 4 == 3) continue;
            ASSERT_EQ(dst[i], pairs.first[i]) << mode_names()[mode] << " at byte " << i;
        }
    }
}

TEST(Pass, StoredByteRulesOverAllPairs) {
    PluginObject plugin;
    const AllPairs pairs;
    // Each run processes all 65536 pairs as one 256 x 256 image at full opacity.
    auto run = [&](int mode) { return process(plugin.get(), mode, 100, pairs.first, pairs.second, 256, 256); };
    const auto dark = run(Dark), light = run(Light), add = run(Add), subtract = run(Subtract),
               multiply = run(Multiply), divide = run(Divide);
    int subtract_short = 0;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // One colour byte per pair, rotating over the three; for A = 5, B = 7 it is byte 0.
            const int k = (a + b) % 3;
            ASSERT_EQ(at(dark, a, b, k), std::min(a, b)) << "Dark A=" << a << " B=" << b;
            ASSERT_EQ(at(light, a, b, k), std::max(a, b)) << "Light A=" << a << " B=" << b;
            // Add saturates: 200 + 100 stores 255.
            ASSERT_EQ(at(add, a, b, k), a + b <= 254 ? a + b : 255) << "Add A=" << a << " B=" << b;
            // Integer division truncates: 128 * 128 / 255 = 16384 / 255 stores 64.
            ASSERT_EQ(at(multiply, a, b, k), a * b / 255) << "Multiply A=" << a << " B=" << b;
            const int s = at(subtract, a, b, k);
            if (a <= b) {
                ASSERT_EQ(s, 0) << "Subtract A=" << a << " B=" << b;
            } else {
                ASSERT_TRUE(s == a - b || s == a - b - 1) << "Subtract A=" << a << " B=" << b;
                // A result one below A - B is allowed but counted, and the total must match
                // exactly.
                subtract_short += s == a - b - 1;
            }
            const int d = at(divide, a, b, k);
            // Only the edge cases are pinned: A = 0 gives 0, B = 0 gives 255, A = B gives 254; any
            // other pair is compared with its own result and so always passes.
            const int want_divide = a == 0 ? 0 : b == 0 ? 255 : a == b ? 254 : d;
            ASSERT_EQ(d, want_divide) << "Divide A=" << a << " B=" << b;
        }
    }
    EXPECT_EQ(subtract_short, 12565) << "pairs where single precision ends just below A - B";
}

TEST(Pass, PtAndAndysSoftlightDifferInFivePairs) {
    PluginObject plugin;
    const AllPairs pairs;
    const auto pt = process(plugin.get(), PTSoftlight, 100, pairs.first, pairs.second, 256, 256);
    const auto andy = process(plugin.get(), AndysSoftlight, 100, pairs.first, pairs.second, 256, 256);
    std::vector<std::pair<int, int>> differing;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (int k = 0; k < 3; ++k) {
                const int p = at(pt, a, b, k), q = at(andy, a, b, k);
                if (p == q) continue;
                EXPECT_EQ(p, q + 1) << "A=" << a << " B=" << b;
                // A pair is recorded only when byte 0 differs, so the list holds each pair at most
                // once.
                if (k == 0) differing.emplace_back(a, b);
            }
        }
    }
    // Every differing pair has B at 15, 40 or 90 and A at 34, 51 or 102.
    const std::vector<std::pair<int, int>> want = {{34, 15}, {51, 15}, {102, 15}, {102, 40}, {102, 90}};
    EXPECT_EQ(differing, want);
}

TEST(Pass, ModesOutsideTheListStoreNothing) {
    PluginObject plugin;
    // A 3 x 2 image of four-byte pixels needs 24 bytes.
    const std::vector<uint8_t> first(4 * 6, 200), second(4 * 6, 100);
    const std::vector<uint8_t> before(4 * 6, 0x5A);
    for (double value : {28.0, 29.5, -1.0, -1.5, 1e10, -1e10, 2147483648.0, -2147483649.0,
                         contract::kNaN, contract::kInf, -contract::kInf}) {
        // Each value is passed as the mode: fractions, negatives, values past the 32-bit range,
        // NaN and both infinities; the destination starts as the 0x5A bytes and must come back
        // unchanged.
        EXPECT_EQ(process(plugin.get(), value, 100, first, second, 3, 2, before), before) << value;
    }
}

}  // namespace
}  // namespace veltrane::testing
