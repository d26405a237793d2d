// The host-owned block of parameter records. Its byte layout is shared with the host and fixed.
#pragma once

#include <cstddef>
#include <cstdint>

// PluginParameter and ParameterBlock are the public ones hosts compile against.
#include "../include/veltrane/parameters.h"

enum ParameterKind : int32_t { kNumeric = 0, kItemList = 3 };

static_assert(sizeof(PluginParameter) == 296, "parameter record is 296 bytes");
static_assert(alignof(PluginParameter) == 8, "parameter record is 8-byte aligned");
static_assert(offsetof(PluginParameter, name) == 0);
static_assert(offsetof(PluginParameter, value) == 256);
static_assert(offsetof(PluginParameter, minimum) == 264);
static_assert(offsetof(PluginParameter, maximum) == 272);
static_assert(offsetof(PluginParameter, aux) == 280);
static_assert(offsetof(PluginParameter, kind) == 288);
static_assert(offsetof(PluginParameter, padding) == 292);
static_assert(sizeof(ParameterBlock) == 592);
static_assert(offsetof(ParameterBlock, record[1].value) == 552, "opacity value at byte 552");
