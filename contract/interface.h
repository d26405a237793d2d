// What a plug-in of this interface answers, written out on its own rather than taken from the
// plug-in's sources, so that a wrong character or number there shows up here: the exports and
// their ordinals, every slot with its stack words and its answer, the texts and colours, and the
// parameter block's byte map and record defaults.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane::contract {

// The exports in ordinal order: ordinal i + 1 is kExports[i], and nothing else is exported.
inline constexpr const char* kExports[5] = {"Create_Plugin", "GetCategory", "GetPluginID",
                                            "GetPluginName", "Release_Plugin"};

inline constexpr char kName[] = "Veltrane";
inline constexpr char kDescription[] = "This is a sample";
inline constexpr int32_t kCategory = 1;
// Reverse-domain identifier: three components of lowercase ASCII letters.
inline constexpr char kPluginIdPattern[] = "[a-z]+\\.[a-z]+\\.[a-z]+";

// What a slot answers in EAX.
enum class Answer {
    None,         // no result
    Value,        // the 32-bit value `value`
    NameText,     // the very address GetPluginName returns
    Description,  // a text equal to kDescription, the same address on every call
    Drawn,        // DrawLabel: TextOutA's result (the label check looks at what is drawn)
};

struct Slot {
    int index;
    const char* name;
    int stack_words;  // 32-bit words the operation removes (__thiscall)
    Answer answer;
    uint32_t value;
};

inline constexpr Slot kSlots[19] = {
    {0, "GetName", 0, Answer::NameText, 0},
    {1, "GetDescription", 0, Answer::Description, 0},
    {2, "GetInputCount", 0, Answer::Value, 2},
    {3, "GetKindCode", 0, Answer::Value, 1},
    {4, "GetColorA", 0, Answer::Value, 0x00483D38},  // red 56, green 61, blue 72
    {5, "GetColorB", 0, Answer::Value, 0x00828282},  // red, green, blue 130
    {6, "GetIntegerA", 0, Answer::Value, 70},
    {7, "GetIntegerB", 0, Answer::Value, 3},
    {8, "GetParameters", 1, Answer::Value, 2},
    {9, "GetIntegerC", 0, Answer::Value, 1},
    {10, "DrawLabel", 8, Answer::Drawn, 0},
    {11, "HookA", 2, Answer::Value, 0},
    {12, "HookB", 14, Answer::None, 0},
    {13, "HookC", 5, Answer::None, 0},
    {14, "Process", 6, Answer::None, 0},
    {15, "HookD", 5, Answer::Value, 0},
    {16, "HookE", 5, Answer::Value, 0},
    {17, "HookF", 5, Answer::Value, 1},
    {18, "HookG", 3, Answer::Value, 1},
};

// The mode items, '|'-separated, as record 0's name holds them.
inline constexpr char kModeItems[] =
    "Dark|Light|Add|Subtract|Multiply|Divide|Dodge|SoftDodge|Burn|SoftBurn|Screen|Overlay|"
    "HardLight|PS Softlight|SoftLight|PT Softlight|Illusion Softlight|Andy's Softlight|Reflect|"
    "Glow|Freeze|Heat|Stamp|VividLight|PinLight|LinearLight|GrainExtract|GrainMerge";
static_assert(sizeof kModeItems == 254, "253 characters and the terminator");

// The defaults GetParameters writes into each of the two records.
struct RecordDefaults {
    const char* name;
    size_t name_bytes;  // with the terminator
    double value, minimum, maximum, aux;
    int32_t kind;
};
inline constexpr RecordDefaults kRecords[2] = {
    {kModeItems, sizeof kModeItems, 0.0, 0.0, 27.0, 0.0, 3},
    {"Opacity", 8, 100.0, 0.0, 100.0, 0.0, 0},
};

// Bytes of the block that GetParameters leaves as the host had them: the tail of each name, the
// padding words, everything past the second record. Every other byte up to 591 is written.
struct ByteRange {
    size_t first, last;
};
inline constexpr ByteRange kBlockBytesKept[] = {{254, 255}, {292, 295}, {304, 551}, {588, 591}};
inline constexpr size_t kBlockBytes = 592;

inline constexpr bool block_byte_kept(size_t i) {
    if (i >= kBlockBytes) return true;
    for (const ByteRange& r : kBlockBytesKept) {
        if (i >= r.first && i <= r.last) return true;
    }
    return false;
}

}  // namespace veltrane::contract
