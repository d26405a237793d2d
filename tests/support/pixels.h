// Test pixels the suites share: the all-byte-pairs image pair and varied test pixels come from the
// contract's checks (contract/support.h); noise fills image pairs with seeded pseudo-random bytes;
// buffers between guard pages are the host kit's (hostkit/GuardedBuffer.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "contract/support.h"
#include "hostkit/GuardedBuffer.h"

namespace veltrane::testing {

using contract::AllPairs;
using contract::pattern;

// Two images of `bytes` bytes each, every byte pseudo-random from `seed`, the same on every run.
struct Noise {
    std::vector<uint8_t> first, second;
    Noise(size_t bytes, uint32_t seed) : first(bytes), second(bytes) {
        uint32_t state = seed;
        for (size_t i = 0; i < bytes; ++i) {
            state = state * 1664525u + 1013904223u;
            first[i] = static_cast<uint8_t>(state >> 24);
            second[i] = static_cast<uint8_t>(state >> 16);
        }
    }
};

}  // namespace veltrane::testing
