// The mode kernels on their own: raw results where the precision of a step shows, and counts over
// all 65,536 byte pairs of how a kernel's stored bytes differ from a variant computed with other
// precision, which catch a step taken in the wrong precision where single values may not.
#include <gtest/gtest.h>

#include <cmath>

#include "blend/modes.h"

namespace veltrane {
namespace {

// Converts a byte 0..255 to the channel value the kernels take; test_internal shows that byte 0
// gives 0.0f and byte 255 gives 1.0f.
float value(int byte) { return channel_value(static_cast<uint8_t>(byte)); }

// Gives the byte stored for one pair (A, B). A and the kernel's result on (A, B) go to mix_to_byte
// with 1.0 and 0.0, the full-opacity case that the name states.
uint8_t stored_at_full_opacity(Kernel kernel, int a, int b) {
    const float fa = value(a);
    return mix_to_byte(fa, kernel(fa, value(b)), 1.0, 0.0);
}

// Each case pins a kernel's raw float where the precision of one step decides the last bits, so a
// stored byte alone could not show it.
TEST(Kernels, RawResultsWhereRoundingShows) {
    struct Case {
        const char* name;
        Kernel kernel;
        int a, b;
        float want;
    } cases[] = {
        {"Burn", modes::burn, 100, 155, 0x1p-24f},
        {"Subtract", modes::subtract, 3, 1, 0.00784313679f},
        {"Stamp", modes::stamp, 128, 128, 0.505882502f},
        {"LinearLight", modes::linear_light, 128, 128, 0.505882442f},
        {"Divide", modes::divide, 1, 0, 392.156891f},
        {"Reflect", modes::reflect, 254, 255, 255.000031f},
        {"Freeze", modes::freeze, 1, 0, -253.999969f},
        {"PS Softlight", modes::ps_softlight, 0, 16, -0.1249995f},
        {"VividLight", modes::vivid_light, 127, 128, 1.00000012f},
        {"GrainMerge", modes::grain_merge, 64, 64, 0.001960814f},
    };
    for (const auto& c : cases) {
        const float got = c.kernel(value(c.a), value(c.b));
        // The tolerance scales with the expected value, about two parts in ten million. For Burn's
        // 2^-24 it is near 3.4e-15, so only a result of the same magnitude passes.
        EXPECT_NEAR(got, c.want, std::fabs(c.want) * 2e-7f) << c.name << " A=" << c.a << " B=" << c.b;
    }
    // Burn's tiny result is also checked for exact equality, because even the scaled tolerance
    // above lets through some results that are not exactly 2^-24.
    EXPECT_EQ(modes::burn(value(100), value(155)), 0x1p-24f);
    // Stamp and LinearLight differ in the last bits at (128, 128): 0.505882502 against 0.505882442
    // in the table.
    EXPECT_NE(modes::stamp(value(128), value(128)), modes::linear_light(value(128), value(128)));
    // Kernels are not clamped at their poles: dodge gives NaN at (1, 0), +inf at (1, byte 64), and
    // burn gives -inf when A is 0.
    EXPECT_TRUE(std::isnan(modes::dodge(1.0f, 0.0f)));
    EXPECT_EQ(modes::dodge(1.0f, value(64)), INFINITY);
    EXPECT_EQ(modes::burn(0.0f, value(100)), -INFINITY);
    // soft_burn and soft_dodge mirror each other, with the arguments swapped.
    EXPECT_EQ(modes::soft_burn(value(77), value(200)), modes::soft_dodge(value(200), value(77)));
}

// The same formulas with a step in other precision, or without a constant.
float reflect_without_constant(float a, float b) { return (b * b) / (1.0f - a); }
// glow is reflect with A and B swapped, so its variant swaps the arguments of reflect's variant;
// heat does the same with freeze below.
float glow_without_constant(float a, float b) { return reflect_without_constant(b, a); }
// Only the square root is taken in double; the division and subtraction stay in float.
float freeze_without_constant(float a, float b) {
    return 1.0f - static_cast<float>(std::sqrt(static_cast<double>(1.0f - b))) / a;
}
float heat_without_constant(float a, float b) { return freeze_without_constant(b, a); }
// The whole 2a + b - 1 is computed in double and rounded to float once at the end.
float stamp_in_double(float a, float b) {
    return static_cast<float>(static_cast<double>(a) * 2.0 + static_cast<double>(b) - 1.0);
}
// The branch test on A stays in float, while both branch formulas run in double.
float vivid_light_in_double(float a, float b) {
    const double da = a, db = b;
    return static_cast<float>(a > 0.5f ? 1.0 - (1.0 - db) / da : db / (1.0 - da));
}

// Each row gives the exact number of the 65,536 pairs whose stored byte changes when the variant
// replaces the kernel, so a change of precision anywhere shows as a changed count.
TEST(Kernels, PrecisionChoicesChangeTheStatedNumberOfBytes) {
    struct Case {
        const char* name;
        Kernel kernel;
        Kernel variant;
        int differing;
    } cases[] = {
        {"Reflect without 1e-5", modes::reflect, reflect_without_constant, 11},
        {"Glow without 1e-5", modes::glow, glow_without_constant, 11},
        {"Freeze without 1e-5", modes::freeze, freeze_without_constant, 32},
        {"Heat without 1e-5", modes::heat, heat_without_constant, 32},
        {"Stamp in double", modes::stamp, stamp_in_double, 6080},
        {"VividLight in double", modes::vivid_light, vivid_light_in_double, 241},
        {"LinearLight against Stamp in double", modes::linear_light, stamp_in_double, 6080},
    };
    for (const auto& c : cases) {
        int differing = 0;
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                // The comparison adds 1 for each pair whose two stored bytes differ.
                differing += stored_at_full_opacity(c.kernel, a, b) != stored_at_full_opacity(c.variant, a, b);
            }
        }
        EXPECT_EQ(differing, c.differing) << c.name;
    }
    // Single pairs where the change shows: reflect stores 1 at (59, 14) but 0 without the
    // constant. Stamp stores 1 at (1, 255) but 2 in double. VividLight stores 134 at (17, 126) but
    // 135 in double.
    EXPECT_EQ(stored_at_full_opacity(modes::reflect, 59, 14), 1);
    EXPECT_EQ(stored_at_full_opacity(reflect_without_constant, 59, 14), 0);
    EXPECT_EQ(stored_at_full_opacity(modes::stamp, 1, 255), 1);
    EXPECT_EQ(stored_at_full_opacity(stamp_in_double, 1, 255), 2);
    EXPECT_EQ(stored_at_full_opacity(modes::vivid_light, 17, 126), 134);
    EXPECT_EQ(stored_at_full_opacity(vivid_light_in_double, 17, 126), 135);
}

}  // namespace
}  // namespace veltrane
