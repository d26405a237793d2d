// The frames the benchmarks blend, the same bytes in every build and run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace veltrane::bench {

// What the frames show. Picture: smooth shapes and gradients with a little grain, as photographs
// and renderings have. Noise: every byte pseudo-random, the worst case for the table passes' cache
// (their lookups land anywhere in 64 KiB).
enum class Content { Picture, Noise };

inline const char* content_name(Content content) {
    return content == Content::Picture ? "picture" : "noise";
}

// Two source frames of width x height pixels of 4 bytes.
inline void make_frames(int32_t width, int32_t height, Content content, std::vector<uint8_t>& first,
                        std::vector<uint8_t>& second) {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    first.assign(pixels * 4, 0);
    second.assign(pixels * 4, 0);
    uint32_t state = 12345;
    const auto random_byte = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>(state >> 24);
    };
    if (content == Content::Noise) {
        for (size_t i = 0; i < pixels * 4; ++i) {
            first[i] = static_cast<uint8_t>(random_byte());
            second[i] = static_cast<uint8_t>(random_byte());
        }
        return;
    }
    const auto to_byte = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
    for (int32_t y = 0; y < height; ++y) {
        const double v = static_cast<double>(y) / height;
        for (int32_t x = 0; x < width; ++x) {
            const size_t p = (static_cast<size_t>(y) * width + x) * 4;
            const double u = static_cast<double>(x) / width;
            for (int k = 0; k < 4; ++k) {
                const double grain_a = (random_byte() & 15) - 7.5;
                const double grain_b = (random_byte() & 15) - 7.5;
                first[p + k] = to_byte(128 + 110 * std::sin(9 * u + 2 * k) * std::cos(7 * v - k) +
                                       grain_a);
                second[p + k] = to_byte(255 * (0.6 * u + 0.4 * v) * (1 - 0.2 * k) +
                                        40 * std::sin(25 * u * v) + grain_b);
            }
        }
    }
}

}  // namespace veltrane::bench
