// What DrawLabel paints for each mode: text, colours and horizontal offset, one row per mode.
#pragma once

#include <cstdint>

#include "blend/BlendMode.h"

namespace veltrane {

struct Label {
    const char* text;
    int32_t length;        // characters drawn; no terminator is passed
    uint32_t text_color;   // 0x00BBGGRR
    uint32_t background;   // 0x00BBGGRR
    int32_t offset;        // horizontal, unscaled
};

inline constexpr int32_t kLabelRise = 25;  // vertical offset, unscaled, every mode

inline constexpr uint32_t kWhite = 0x00FFFFFF;
inline constexpr uint32_t kBlack = 0x00000000;

inline constexpr Label kLabels[kModeCount] = {
    {"Dark", 4, kWhite, 0x00000000, 20},
    {"Light", 5, kBlack, 0x00FFFFFF, 20},
    {"Add", 3, kWhite, 0x000000FF, 22},
    {"Subtract", 8, kWhite, 0x000000BE, 13},
    {"Multiply", 8, kWhite, 0x0000008C, 13},
    {"Divide", 6, kWhite, 0x0000005A, 18},
    {"Dodge", 5, kBlack, 0x0000FF00, 16},
    {"SoftDodge", 9, kWhite, 0x0000BE00, 7},
    {"Burn", 4, kWhite, 0x00008C00, 20},
    {"SoftBurn", 8, kWhite, 0x0000BE00, 12},
    {"Screen", 6, kWhite, 0x00FF0000, 17},
    {"Overlay", 7, kWhite, 0x00BE0000, 14},
    {"HardLight", 9, kWhite, 0x008C0000, 9},
    {"Softlight 1", 11, kBlack, 0x0000FFFF, 7},
    {"SoftLight 2", 11, kBlack, 0x0000E6E6, 7},
    {"Softlight 3", 11, kWhite, 0x0000D2D2, 7},
    {"Softlight 4", 11, kWhite, 0x0000BEBE, 7},
    {"Softlight 5", 11, kWhite, 0x0000A0A0, 7},
    {"Reflect", 7, kBlack, 0x00FFFF00, 16},
    {"Glow", 4, kBlack, 0x00E6E600, 20},
    {"Freeze", 6, kBlack, 0x00D2D200, 16},
    {"Heat", 4, kBlack, 0x00BEBE00, 20},
    {"Stamp", 5, kBlack, 0x00A0A000, 18},
    {"VividLight", 10, kBlack, 0x00828200, 8},
    {"PinLight", 8, kWhite, 0x006E6E00, 13},
    {"LinearLight", 11, kWhite, 0x005A5A00, 5},
    {"GrainExtract", 12, kBlack, 0x00B4B4B4, 3},
    {"GrainMerge", 10, kBlack, 0x00808080, 4},
};

}  // namespace veltrane
