// The binary interface between a host and the plug-in: 19 operations in a fixed slot order.
//
// The class IPlugin is the public one (include/veltrane/plugin.h), so the plug-in is compiled
// against the very declarations hosts use. On 32-bit Windows every operation is __thiscall (object
// in ECX, callee pops its stack words), so the number of 32-bit parameters of each declaration
// there is part of the contract, including the ones that are never read. No destructor: it would
// take a slot and shift all that follow.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ParameterBlock.h"
#include "../include/veltrane/plugin.h"
#include "label/gdi_types.h"

using Word = uint32_t;       // an argument word the plug-in never reads
using ColorRef = uint32_t;   // 0x00BBGGRR

// IPlugin itself is the public class hosts compile against; its declarations are the contract.
static_assert(std::is_same_v<VeltraneDC, HDC> && std::is_same_v<VeltraneWord, Word> &&
              std::is_same_v<VeltraneColor, ColorRef>);

constexpr int kSlotCount = 19;

// The exports, plain C calling convention and undecorated names.
extern "C" {
IPlugin* Create_Plugin();
int32_t GetCategory();
const char* GetPluginID();
const char* GetPluginName();
void Release_Plugin(IPlugin* plugin);
}

// Function-pointer types for hosts that resolve the exports at run time.
using CreatePluginFn = IPlugin* (*)();
using GetCategoryFn = int32_t (*)();
using GetTextFn = const char* (*)();
using ReleasePluginFn = void (*)(IPlugin*);
