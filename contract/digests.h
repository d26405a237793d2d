// One digest per mode over every stored byte for all 65,536 (A, B) pairs, at a set of opacities:
// pixel p of `first` holds A = p / 256 in its three channels, of `second` B = p % 256 (AllPairs in
// support.h), the destination starts as 0xEE everywhere, and the 256 x 256 destinations of the
// opacities below, in order, are hashed with FNV-1a from kDigestStart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane::contract {

inline constexpr double kOpacities[] = {0, 25, 50, 100, 150, -50, 33.3};

// FNV-1a, 64 bits, and its offset basis.
inline constexpr uint64_t kDigestStart = 0xCBF29CE484222325ull;
inline uint64_t fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
    return hash;
}

// The expected digest of each mode, from the scalar reference.
inline constexpr uint64_t kDigests[28] = {
    0xA8B1DBB83E696961ull, 0x3E624DE15437DC49ull, 0xF85BCA330BF34A90ull, 0xCFBED8C7FA3C9E47ull,
    0xB576793785FABB13ull, 0x51FE835DDBAE0FFBull, 0x375BED50035B9AE5ull, 0x1AAF67DD5F073166ull,
    0x80E4DE84C6754838ull, 0xF801D0243F8B1436ull, 0x5D4DC66941FA1989ull, 0x805C0BBB5AA5C054ull,
    0x86CA88FE1E4CBAF8ull, 0x9EFAD81A951B7F9Aull, 0x96ADC93B521F379Eull, 0xC6774947710EC241ull,
    0xD6EF7DAA0E299DDEull, 0x3E9B0D4040DCE27Cull, 0xE837A95A75692281ull, 0x92D3381EC38A8678ull,
    0xD165262BF307CBFFull, 0x9A29134F85261887ull, 0xA4F8CB75A15A9894ull, 0x59350AE01DC63FE6ull,
    0x9107C7177AA563E6ull, 0xCF3A1EFFC5CF8659ull, 0x5A01D686DE1D3316ull, 0xCBAA62EE8723A446ull,
};

}  // namespace veltrane::contract
