// The host-owned block of parameter records. Its byte layout is shared with the host and fixed.
#pragma once

#include <cstddef>
#include <cstdint>

struct alignas(8) PluginParameter {
    char name[256];    // title (kind 0) or '|'-separated item list (kind 3), NUL-terminated
    double value;      // current value; for kind 3 the chosen item's index
    double minimum;
    double maximum;
    double aux;        // the host's
    int32_t kind;      // 0 numeric, 3 item list
    int32_t padding;   // never read or written by the plug-in
};

// Record 0 is the blend mode, record 1 the opacity in percent. The host's block may hold more.
struct ParameterBlock {
    PluginParameter record[2];
};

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
