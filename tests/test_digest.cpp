// One digest per mode over every stored byte for all 65,536 (A, B) pairs in both channel kinds at
// a set of opacities. Both builds check the same table, so the DLL under wine and the native
// library agree on every byte of every mode.
#include <cinttypes>
#include <cstdio>

#include "plugin_under_test.h"

namespace veltrane::testing {
namespace {

constexpr double kOpacities[] = {0, 25, 50, 100, 150, -50, 33.3};

// FNV-1a, 64 bits.
uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

// The expected digest of each mode, from the scalar reference.
constexpr uint64_t kDigests[28] = {
    0xA8B1DBB83E696961ull, 0x3E624DE15437DC49ull, 0xF85BCA330BF34A90ull, 0xCFBED8C7FA3C9E47ull,
    0xB576793785FABB13ull, 0x51FE835DDBAE0FFBull, 0x375BED50035B9AE5ull, 0x1AAF67DD5F073166ull,
    0x80E4DE84C6754838ull, 0xF801D0243F8B1436ull, 0x5D4DC66941FA1989ull, 0x805C0BBB5AA5C054ull,
    0x86CA88FE1E4CBAF8ull, 0x9EFAD81A951B7F9Aull, 0x96ADC93B521F379Eull, 0xC6774947710EC241ull,
    0xD6EF7DAA0E299DDEull, 0x3E9B0D4040DCE27Cull, 0xE837A95A75692281ull, 0x92D3381EC38A8678ull,
    0xD165262BF307CBFFull, 0x9A29134F85261887ull, 0xA4F8CB75A15A9894ull, 0x59350AE01DC63FE6ull,
    0x9107C7177AA563E6ull, 0xCF3A1EFFC5CF8659ull, 0x5A01D686DE1D3316ull, 0xCBAA62EE8723A446ull,
};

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
