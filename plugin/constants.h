// The texts and numbers the plug-in answers with. Texts live in constant storage, one address each.
#pragma once

#include <cstdint>

#include "IPlugin.h"
#include "blend/modes.h"

namespace veltrane {

inline constexpr char kPluginName[] = "Veltrane";
inline constexpr char kPluginID[] = "com.veltrane.blend";
inline constexpr char kDescription[] = "This is a sample";
inline constexpr int32_t kCategory = 1;
inline constexpr int32_t kInputCount = 2;
inline constexpr ColorRef kColorA = 0x00483D38;
inline constexpr ColorRef kColorB = 0x00828282;
inline constexpr int32_t kIntegerA = 70;
inline constexpr int32_t kIntegerB = 3;

// The item list of record 0, from the mode table.
inline constexpr const auto& kModeItems = kModeItemList;
inline constexpr char kOpacityTitle[] = "Opacity";

static_assert(sizeof(kModeItems) == 254, "253 characters and the terminator");
static_assert(sizeof(kDescription) == 17);

}  // namespace veltrane
