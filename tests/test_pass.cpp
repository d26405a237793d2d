// The pixel pass through Process: worked values of every mode, opacity, mode selection, the
// image walk, byte 3 and aliasing.
#include <cmath>
#include <sstream>

#include "cases/worked_values.h"
#include "plugin_under_test.h"

namespace veltrane::testing {
namespace {

using cases::Channels;

std::string describe(const cases::WorkedValue& c, int channel) {
    std::ostringstream out;
    out << mode_names()[c.mode] << " byte " << channel << ", A=" << c.a << " B=" << c.b << " at "
        << c.opacity << "%";
    return out.str();
}

TEST(Pass, WorkedValues) {
    PluginObject plugin;
    for (const auto& c : cases::kWorkedValues) {
        // The pair sits in every channel the case holds for; the others carry a decoy pair.
        std::vector<uint8_t> first = {17, 17, 17, 0x11}, second = {99, 99, 99, 0x22};
        for (int k = 0; k < 3; ++k) {
            const bool holds = c.channels == Channels::All || (c.channels == Channels::Low) == (k < 2);
            if (holds) {
                first[k] = static_cast<uint8_t>(c.a);
                second[k] = static_cast<uint8_t>(c.b);
            }
        }
        const auto dst = process(plugin.get(), c.mode, c.opacity, first, second, 1, 1);
        for (int k = 0; k < 3; ++k) {
            const bool holds = c.channels == Channels::All || (c.channels == Channels::Low) == (k < 2);
            if (holds) {
                EXPECT_EQ(dst[k], c.stored)
                    << describe(c, k) << ": got " << int(dst[k]) << ", want " << c.stored;
            }
        }
        EXPECT_EQ(dst[3], 0xEE) << describe(c, 3) << ": byte 3 changed";
    }
}

// One pixel whose channels take different branches.
TEST(Pass, ChannelsAreIndependent) {
    PluginObject plugin;
    struct Case {
        int mode;
        std::vector<uint8_t> first, second, want;
    } cases[] = {
        {11, {255, 100, 255, 0}, {0, 154, 0, 0}, {0, 132, 255, 0xEE}},
        {12, {255, 100, 255, 0}, {0, 154, 0, 0}, {255, 120, 0, 0xEE}},
        {23, {127, 17, 128, 0}, {128, 126, 0, 0}, {255, 134, 0, 0xEE}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process(plugin.get(), c.mode, 100, c.first, c.second, 1, 1), c.want)
            << mode_names()[c.mode];
    }
}

// A 256 x 256 image holding every (A, B) pair in each channel.
struct AllPairs {
    std::vector<uint8_t> first, second;
    AllPairs() : first(256 * 256 * 4), second(256 * 256 * 4) {
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                const size_t p = (size_t(a) * 256 + b) * 4;
                for (int k = 0; k < 3; ++k) {
                    first[p + k] = uint8_t(a);
                    second[p + k] = uint8_t(b);
                }
                first[p + 3] = uint8_t(a ^ b);
                second[p + 3] = uint8_t(~b);
            }
        }
    }
    static uint8_t at(const std::vector<uint8_t>& image, int a, int b, int k) {
        return image[(size_t(a) * 256 + b) * 4 + k];
    }
};

TEST(Pass, OpacityZeroGivesBackTheFirstSource) {
    PluginObject plugin;
    const AllPairs pairs;
    for (int mode : {0, 1, 2, 3, 4, 5, 10, 13, 14, 15, 16, 17, 22, 23, 24, 25, 26, 27}) {
        const auto dst = process(plugin.get(), mode, 0, pairs.first, pairs.second, 256, 256);
        for (size_t i = 0; i < dst.size(); ++i) {
            if (i % 4 == 3) continue;
            ASSERT_EQ(dst[i], pairs.first[i]) << mode_names()[mode] << " at byte " << i;
        }
    }
}

TEST(Pass, StoredByteRulesOverAllPairs) {
    PluginObject plugin;
    const AllPairs pairs;
    auto run = [&](int mode) { return process(plugin.get(), mode, 100, pairs.first, pairs.second, 256, 256); };
    const auto dark = run(0), light = run(1), add = run(2), subtract = run(3), multiply = run(4),
               divide = run(5);
    int subtract_short = 0;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const int k = (a + b) % 3;
            ASSERT_EQ(AllPairs::at(dark, a, b, k), std::min(a, b)) << "Dark A=" << a << " B=" << b;
            ASSERT_EQ(AllPairs::at(light, a, b, k), std::max(a, b)) << "Light A=" << a << " B=" << b;
            ASSERT_EQ(AllPairs::at(add, a, b, k), a + b <= 254 ? a + b : 255) << "Add A=" << a << " B=" << b;
            ASSERT_EQ(AllPairs::at(multiply, a, b, k), a * b / 255) << "Multiply A=" << a << " B=" << b;
            const int s = AllPairs::at(subtract, a, b, k);
            if (a <= b) {
                ASSERT_EQ(s, 0) << "Subtract A=" << a << " B=" << b;
            } else {
                ASSERT_TRUE(s == a - b || s == a - b - 1) << "Subtract A=" << a << " B=" << b;
                subtract_short += s == a - b - 1;
            }
            const int d = AllPairs::at(divide, a, b, k);
            const int want_divide = a == 0 ? 0 : b == 0 ? 255 : a == b ? 254 : d;
            ASSERT_EQ(d, want_divide) << "Divide A=" << a << " B=" << b;
        }
    }
    EXPECT_EQ(subtract_short, 12565) << "pairs where single precision ends just below A - B";
}

TEST(Pass, PtAndAndysSoftlightDifferInFivePairs) {
    PluginObject plugin;
    const AllPairs pairs;
    const auto pt = process(plugin.get(), 15, 100, pairs.first, pairs.second, 256, 256);
    const auto andy = process(plugin.get(), 17, 100, pairs.first, pairs.second, 256, 256);
    std::vector<std::pair<int, int>> differing;
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            for (int k = 0; k < 3; ++k) {
                const int p = AllPairs::at(pt, a, b, k), q = AllPairs::at(andy, a, b, k);
                if (p == q) continue;
                EXPECT_EQ(p, q + 1) << "A=" << a << " B=" << b;
                if (k == 0) differing.emplace_back(a, b);
            }
        }
    }
    const std::vector<std::pair<int, int>> want = {{34, 15}, {51, 15}, {102, 15}, {102, 40}, {102, 90}};
    EXPECT_EQ(differing, want);
}

TEST(Pass, ModeValueIsTruncatedTowardZero) {
    PluginObject plugin;
    const std::vector<uint8_t> first = {200, 100, 10, 0}, second = {100, 200, 30, 0};
    const auto dark = process(plugin.get(), 0, 100, first, second, 1, 1);
    const auto merge = process(plugin.get(), 27, 100, first, second, 1, 1);
    const auto ps = process(plugin.get(), 13, 100, first, second, 1, 1);
    EXPECT_EQ(process(plugin.get(), 27.9, 100, first, second, 1, 1), merge);
    for (double value : {0.99, -0.5, -0.7, -0.99}) {
        EXPECT_EQ(process(plugin.get(), value, 100, first, second, 1, 1), dark) << value;
    }
    EXPECT_EQ(process(plugin.get(), 13.7, 100, first, second, 1, 1), ps);
}

TEST(Pass, ModesOutsideTheListStoreNothing) {
    PluginObject plugin;
    const std::vector<uint8_t> first(4 * 6, 200), second(4 * 6, 100);
    const std::vector<uint8_t> before(4 * 6, 0x5A);
    for (double value : {28.0, 29.5, -1.0, -1.5, 1e10, -1e10, 2147483648.0, -2147483649.0,
                         cases::kNaN, cases::kInf, -cases::kInf}) {
        EXPECT_EQ(process(plugin.get(), value, 100, first, second, 3, 2, before), before) << value;
    }
}

TEST(Pass, EmptyImagesStoreNothing) {
    PluginObject plugin;
    const std::vector<uint8_t> first(64, 200), second(64, 100), before(64, 0x5A);
    for (auto [w, h] : {std::pair{3, 0}, {3, -3}, {0, 3}, {-2, 3}, {-2, -2}}) {
        EXPECT_EQ(process(plugin.get(), 4, 100, first, second, w, h, before), before)
            << w << " x " << h;
    }
}

TEST(Pass, WalksRowsAndLeavesByteThree) {
    PluginObject plugin;
    std::vector<uint8_t> first(3 * 2 * 4), second(3 * 2 * 4);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = uint8_t(37 * i + 11);
        second[i] = uint8_t(91 * i + 5);
    }
    const auto dst = process(plugin.get(), 4, 100, first, second, 3, 2);
    for (size_t p = 0; p < first.size(); p += 4) {
        for (size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(dst[p + k], first[p + k] * second[p + k] / 255) << "byte " << p + k;
        }
        EXPECT_EQ(dst[p + 3], 0xEE) << "pixel " << p / 4;
    }
    // Byte 3 of a source changes nothing.
    auto first_other = first, second_other = second;
    for (size_t p = 3; p < first.size(); p += 4) first_other[p] ^= 0xFF, second_other[p] ^= 0x5A;
    for (int mode = 0; mode < 28; ++mode) {
        EXPECT_EQ(process(plugin.get(), mode, 70, first, second, 3, 2),
                  process(plugin.get(), mode, 70, first_other, second_other, 3, 2))
            << mode_names()[mode];
    }
}

TEST(Pass, DestinationMayBeEitherSource) {
    PluginObject plugin;
    const AllPairs pairs;
    for (int mode = 0; mode < 28; ++mode) {
        for (double opacity : {100.0, 37.5}) {
            const auto separate = process(plugin.get(), mode, opacity, pairs.first, pairs.second, 256, 256);
            auto in_first = pairs.first, in_second = pairs.second;
            const ParameterBlock block = make_block(mode, opacity);
            plugin->Process(in_first.data(), in_first.data(), pairs.second.data(), 256, 256, &block);
            plugin->Process(in_second.data(), pairs.first.data(), in_second.data(), 256, 256, &block);
            for (size_t i = 0; i < separate.size(); ++i) {
                const uint8_t want_first = i % 4 == 3 ? pairs.first[i] : separate[i];
                const uint8_t want_second = i % 4 == 3 ? pairs.second[i] : separate[i];
                ASSERT_EQ(in_first[i], want_first) << mode_names()[mode] << " dst = first, byte " << i;
                ASSERT_EQ(in_second[i], want_second) << mode_names()[mode] << " dst = second, byte " << i;
            }
        }
    }
}

}  // namespace
}  // namespace veltrane::testing
