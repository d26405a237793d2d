// What DrawLabel paints for each mode: text, colours and horizontal offset, one row per mode of
// the mode table (blend/modes.h), checked at compile time. Labels are texts of their own: for
// modes 13 to 17 they differ from the items.
#pragma once

#include <cstdint>

#include "blend/BlendMode.h"

namespace veltrane {

struct Label {
    BlendMode mode;  // the row's index, checked below
    const char* text;
    int32_t length;       // characters drawn; no terminator is passed
    uint32_t text_color;  // 0x00BBGGRR
    uint32_t background;  // 0x00BBGGRR
    int32_t offset;       // horizontal, unscaled
};

inline constexpr int32_t kLabelRise = 25;  // vertical offset, unscaled, every mode

inline constexpr uint32_t kWhite = 0x00FFFFFF;
inline constexpr uint32_t kBlack = 0x00000000;

inline constexpr Label kLabels[kModeCount] = {
    {Dark, "Dark", 4, kWhite, 0x00000000, 20},
    {Light, "Light", 5, kBlack, 0x00FFFFFF, 20},
    {Add, "Add", 3, kWhite, 0x000000FF, 22},
    {Subtract, "Subtract", 8, kWhite, 0x000000BE, 13},
    {Multiply, "Multiply", 8, kWhite, 0x0000008C, 13},
    {Divide, "Divide", 6, kWhite, 0x0000005A, 18},
    {Dodge, "Dodge", 5, kBlack, 0x0000FF00, 16},
    {SoftDodge, "SoftDodge", 9, kWhite, 0x0000BE00, 7},
    {Burn, "Burn", 4, kWhite, 0x00008C00, 20},
    {SoftBurn, "SoftBurn", 8, kWhite, 0x0000BE00, 12},
    {Screen, "Screen", 6, kWhite, 0x00FF0000, 17},
    {Overlay, "Overlay", 7, kWhite, 0x00BE0000, 14},
    {HardLight, "HardLight", 9, kWhite, 0x008C0000, 9},
    {PSSoftlight, "Softlight 1", 11, kBlack, 0x0000FFFF, 7},
    {SoftLight, "SoftLight 2", 11, kBlack, 0x0000E6E6, 7},
    {PTSoftlight, "Softlight 3", 11, kWhite, 0x0000D2D2, 7},
    {IllusionSoftlight, "Softlight 4", 11, kWhite, 0x0000BEBE, 7},
    {AndysSoftlight, "Softlight 5", 11, kWhite, 0x0000A0A0, 7},
    {Reflect, "Reflect", 7, kBlack, 0x00FFFF00, 16},
    {Glow, "Glow", 4, kBlack, 0x00E6E600, 20},
    {Freeze, "Freeze", 6, kBlack, 0x00D2D200, 16},
    {Heat, "Heat", 4, kBlack, 0x00BEBE00, 20},
    {Stamp, "Stamp", 5, kBlack, 0x00A0A000, 18},
    {VividLight, "VividLight", 10, kBlack, 0x00828200, 8},
    {PinLight, "PinLight", 8, kWhite, 0x006E6E00, 13},
    {LinearLight, "LinearLight", 11, kWhite, 0x005A5A00, 5},
    {GrainExtract, "GrainExtract", 12, kBlack, 0x00B4B4B4, 3},
    {GrainMerge, "GrainMerge", 10, kBlack, 0x00808080, 4},
};

namespace label_table {

// Every row at its own mode's index, with the length of its text.
constexpr bool rows_are_sound() {
    for (int32_t i = 0; i < kModeCount; ++i) {
        const Label& row = kLabels[i];
        int32_t length = 0;
        while (row.text[length] != '\0') ++length;
        if (row.mode != i || row.length != length) return false;
    }
    return true;
}
static_assert(rows_are_sound(), "the label table: one row per mode, in the mode table's order");

}  // namespace label_table

}  // namespace veltrane
