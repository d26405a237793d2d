/*
 * Implements the helpers the checks share: format and mode_label build finding text, mode_name
 * splits kModeItems once into a cached list, process runs Process with a block from block into a
 * prefilled destination, and pattern and AllPairs make the input pixels.
 */
#include "support.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "interface.h"

namespace veltrane::contract {

std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    // Output longer than 511 characters is cut off; vsnprintf still ends the buffer with a null.
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

const std::string& mode_name(int mode) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> items;
        const std::string list = kModeItems;
        size_t start = 0;
        // Each '|' ends one item, and the text after the last bar is pushed after the loop, so
        // "A|B" gives two items.
        for (size_t bar; (bar = list.find('|', start)) != std::string::npos; start = bar + 1) {
            items.push_back(list.substr(start, bar - start));
        }
        items.push_back(list.substr(start));
        return items;
    }();
    // at throws std::out_of_range for a negative mode or one past the last item.
    return names.at(static_cast<size_t>(mode));
}

std::string mode_label(int mode) {
    return "mode " + std::to_string(mode) + " \"" + mode_name(mode) + "\"";
}

ParameterBlock block(double mode, double opacity) {
    ParameterBlock b;
    std::memset(&b, 0xFF, sizeof b);
    b.record[0].value = mode;
    b.record[1].value = opacity;
    return b;
}

std::vector<uint8_t> process(IPlugin* plugin, double mode, double opacity,
                             const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                             int32_t width, int32_t height, uint8_t fill) {
    std::vector<uint8_t> dst(first.size(), fill);
    const ParameterBlock b = block(mode, opacity);
    plugin->Process(dst.data(), first.data(), second.data(), width, height, &b);
    return dst;
}

std::vector<uint8_t> pattern(size_t pixels, unsigned seed) {
    std::vector<uint8_t> bytes(pixels * 4);
    // Different seeds start the xorshift state at different multiples, and each byte is the top 8
    // bits after one round.
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

AllPairs::AllPairs() : first(256 * 256 * 4), second(256 * 256 * 4) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // Pixel (a, b) starts at byte (a * 256 + b) * 4, so a = 1, b = 2 gives 1032.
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

}  // namespace veltrane::contract
