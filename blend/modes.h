// The one table of the blend modes: index, item text and channel kernels, checked at compile
// time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "BlendMode.h"
#include "arithmetic.h"
#include "contrast.h"
#include "dodge.h"
#include "light.h"
#include "quadratic.h"

namespace veltrane {

// One channel's result m from its channel values a (first source) and b (second source).
using Kernel = float (*)(float a, float b);

// One row of the mode table: the index, the item the host lists, the kernel for bytes 0 and 1 and
// the one for byte 2 (they differ only for Overlay and HardLight).
struct Mode {
    BlendMode index;
    const char* item;
    Kernel channel;
    Kernel byte2;
};

// The one table of the blend modes. The parameter's item list is derived from it
// (kModeItemList), the label rows are checked against it (label/labels.h), and the passes are
// instantiated from its kernels.
inline constexpr Mode kModes[kModeCount] = {
    {Dark, "Dark", modes::dark, modes::dark},
    {Light, "Light", modes::light, modes::light},
    {Add, "Add", modes::add, modes::add},
    {Subtract, "Subtract", modes::subtract, modes::subtract},
    {Multiply, "Multiply", modes::multiply, modes::multiply},
    {Divide, "Divide", modes::divide, modes::divide},
    {Dodge, "Dodge", modes::dodge, modes::dodge},
    {SoftDodge, "SoftDodge", modes::soft_dodge, modes::soft_dodge},
    {Burn, "Burn", modes::burn, modes::burn},
    {SoftBurn, "SoftBurn", modes::soft_burn, modes::soft_burn},
    {Screen, "Screen", modes::screen, modes::screen},
    {Overlay, "Overlay", modes::overlay, modes::overlay_byte2},
    {HardLight, "HardLight", modes::hard_light, modes::hard_light_byte2},
    {PSSoftlight, "PS Softlight", modes::ps_softlight, modes::ps_softlight},
    {SoftLight, "SoftLight", modes::soft_light, modes::soft_light},
    {PTSoftlight, "PT Softlight", modes::pt_softlight, modes::pt_softlight},
    {IllusionSoftlight, "Illusion Softlight", modes::illusion_softlight, modes::illusion_softlight},
    {AndysSoftlight, "Andy's Softlight", modes::andys_softlight, modes::andys_softlight},
    {Reflect, "Reflect", modes::reflect, modes::reflect},
    {Glow, "Glow", modes::glow, modes::glow},
    {Freeze, "Freeze", modes::freeze, modes::freeze},
    {Heat, "Heat", modes::heat, modes::heat},
    {Stamp, "Stamp", modes::stamp, modes::stamp},
    {VividLight, "VividLight", modes::vivid_light, modes::vivid_light},
    {PinLight, "PinLight", modes::pin_light, modes::pin_light},
    {LinearLight, "LinearLight", modes::linear_light, modes::linear_light},
    {GrainExtract, "GrainExtract", modes::grain_extract, modes::grain_extract},
    {GrainMerge, "GrainMerge", modes::grain_merge, modes::grain_merge},
};

namespace mode_table {

constexpr size_t length(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// Every row at its own index, with an item that is non-empty and free of the separator '|';
// only Overlay and HardLight treat byte 2 differently.
constexpr bool rows_are_sound() {
    for (int32_t i = 0; i < kModeCount; ++i) {
        const Mode& m = kModes[i];
        if (m.index != i || length(m.item) == 0) return false;
        for (const char* c = m.item; *c != '\0'; ++c) {
            if (*c == '|') return false;
        }
        if ((m.channel != m.byte2) != (i == Overlay || i == HardLight)) return false;
    }
    return true;
}
static_assert(rows_are_sound(), "the mode table: each row at its index, one item, its kernels");

// The items joined by '|', with the terminator.
constexpr size_t item_list_bytes() {
    size_t n = 0;
    for (const Mode& m : kModes) n += length(m.item) + 1;
    return n;
}

struct ItemList {
    char text[item_list_bytes()];
};

constexpr ItemList join_items() {
    ItemList list{};
    size_t at = 0;
    for (const Mode& m : kModes) {
        if (at != 0) list.text[at++] = '|';
        for (const char* c = m.item; *c != '\0'; ++c) list.text[at++] = *c;
    }
    list.text[at] = '\0';
    return list;
}

inline constexpr ItemList kJoined = join_items();

}  // namespace mode_table

// Record 0's name: the items of the mode table in index order, separated by '|'.
inline constexpr const char (&kModeItemList)[mode_table::item_list_bytes()] =
    mode_table::kJoined.text;

}  // namespace veltrane
