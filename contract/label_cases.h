// The label each mode must draw, and where: worked positions and every mode once. Both builds draw
// these same cases, on real GDI under Windows and on the native canvas layer elsewhere.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace veltrane::contract {

struct ExpectedLabel {
    const char* text;
    uint32_t text_color;  // 0x00BBGGRR
    uint32_t background;  // 0x00BBGGRR
    int32_t offset;       // horizontal, unscaled
};

inline constexpr uint32_t kW = 0x00FFFFFF;
inline constexpr uint32_t kK = 0x00000000;

// Written out again from the mode table rather than taken from the plug-in, so that a wrong
// character, colour or offset there shows up here.
inline constexpr ExpectedLabel kExpectedLabels[28] = {
    {"Dark", kW, 0x00000000, 20},         {"Light", kK, 0x00FFFFFF, 20},
    {"Add", kW, 0x000000FF, 22},          {"Subtract", kW, 0x000000BE, 13},
    {"Multiply", kW, 0x0000008C, 13},     {"Divide", kW, 0x0000005A, 18},
    {"Dodge", kK, 0x0000FF00, 16},        {"SoftDodge", kW, 0x0000BE00, 7},
    {"Burn", kW, 0x00008C00, 20},         {"SoftBurn", kW, 0x0000BE00, 12},
    {"Screen", kW, 0x00FF0000, 17},       {"Overlay", kW, 0x00BE0000, 14},
    {"HardLight", kW, 0x008C0000, 9},     {"Softlight 1", kK, 0x0000FFFF, 7},
    {"SoftLight 2", kK, 0x0000E6E6, 7},   {"Softlight 3", kW, 0x0000D2D2, 7},
    {"Softlight 4", kW, 0x0000BEBE, 7},   {"Softlight 5", kW, 0x0000A0A0, 7},
    {"Reflect", kK, 0x00FFFF00, 16},      {"Glow", kK, 0x00E6E600, 20},
    {"Freeze", kK, 0x00D2D200, 16},       {"Heat", kK, 0x00BEBE00, 20},
    {"Stamp", kK, 0x00A0A000, 18},        {"VividLight", kK, 0x00828200, 8},
    {"PinLight", kW, 0x006E6E00, 13},     {"LinearLight", kW, 0x005A5A00, 5},
    {"GrainExtract", kK, 0x00B4B4B4, 3},  {"GrainMerge", kK, 0x00808080, 4},
};

// A call of DrawLabel and the label it must draw: the row of `mode` at (px, py).
struct LabelCase {
    std::string name;
    double mode_value;
    int32_t x;
    int32_t y;
    float scale;
    int mode;
    int32_t px;
    int32_t py;
};

// How a failing case reads in a test's output.
inline void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name << ": mode value " << c.mode_value << ", (" << c.x << ", " << c.y << ") at scale "
        << c.scale << " -> (" << c.px << ", " << c.py << ")";
}

inline const std::vector<LabelCase>& label_cases() {
    static const std::vector<LabelCase> cases = [] {
        std::vector<LabelCase> all = {
            {"DarkAtScale1", 0.0, 10, 20, 1.0f, 0, 30, 45},
            {"GrainExtractAtHalfScale", 26.0, 10, 10, 0.5f, 26, 6, 17},
            {"LinearLightTruncatesTowardZero", 25.0, -10, 0, 0.5f, 25, -2, 12},
            {"RiseDoubledAtScale2", 7.0, 5, 0, 2.0f, 7, 24, 50},
            {"FractionalModeSoftlight1", 13.7, 0, 0, 1.0f, 13, 7, 25},
            {"NegativeFractionIsDark", -0.5, 1, 1, 1.0f, 0, 21, 26},
            {"AlmostTwentyEightIsGrainMerge", 27.99, 0, 0, 1.0f, 27, 4, 25},
            // Each product rounded to single on its own, then the sum: -3.79999995 + 1.80000007
            // rounds to -1.99999988, and 192.399994 + 28.5999985 to 221 exactly. Fused, in
            // double, or as (x + offset) * scale the sums fall on the other side: -2 and 220.
            {"ProductsRoundedApartDivide", 5.0, -38, 10, 0.1f, 5, -1, 3},
            {"ProductsRoundedApartAdd", 2.0, 148, 0, 1.3f, 2, 221, 32},
        };
        // Every mode once at scale 1, where the point is plain integer arithmetic.
        for (int mode = 0; mode < 28; ++mode) {
            std::string name = "Mode" + std::to_string(mode) + "_";
            for (const char* c = kExpectedLabels[mode].text; *c; ++c) {
                if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
            }
            const int32_t x = 3 * mode - 20;
            const int32_t y = mode;
            all.push_back({name, static_cast<double>(mode), x, y, 1.0f, mode,
                           x + kExpectedLabels[mode].offset, y + 25});
        }
        return all;
    }();
    return cases;
}

// Mode values that name no mode: DrawLabel only sets the opaque background mode.
inline const std::vector<double>& out_of_range_modes() {
    static const std::vector<double> values = {
        28.0, -1.0, __builtin_nan(""), 1e10, -1e10, __builtin_inf(), -__builtin_inf(),
        4294967301.0,  // 2^32 + 5: wraps to Divide if truncated through 64 bits
        2147483648.0, -2147483649.0,
    };
    return values;
}

}  // namespace veltrane::contract
