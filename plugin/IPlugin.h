// The binary interface between a host and the plug-in: 19 operations in a fixed slot order.
//
// On 32-bit Windows every operation is __thiscall (object in ECX, callee pops its stack words), so
// the number of 32-bit parameters of each declaration below is part of the contract, including
// the ones that are never read. No destructor: it would take a slot and shift all that follow.
#pragma once

#include <cstdint>

#include "ParameterBlock.h"
#include "label/gdi_types.h"

using Word = uint32_t;       // an argument word the plug-in never reads
using ColorRef = uint32_t;   // 0x00BBGGRR

class IPlugin {
public:
    virtual const char* GetName() = 0;                      //  0
    virtual const char* GetDescription() = 0;               //  1
    virtual int32_t GetInputCount() = 0;                    //  2
    virtual int32_t GetKindCode() = 0;                      //  3
    virtual ColorRef GetColorA() = 0;                       //  4
    virtual ColorRef GetColorB() = 0;                       //  5
    virtual int32_t GetIntegerA() = 0;                      //  6
    virtual int32_t GetIntegerB() = 0;                      //  7
    virtual int32_t GetParameters(ParameterBlock* params) = 0;  //  8
    virtual int32_t GetIntegerC() = 0;                      //  9
    virtual int32_t DrawLabel(HDC hdc, int32_t x, int32_t y, Word, Word, float scale, Word,
                              const ParameterBlock* params) = 0;  // 10
    virtual int32_t HookA(Word, Word) = 0;                  // 11
    virtual void HookB(Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word,
                       Word, Word) = 0;                     // 12
    virtual void HookC(Word, Word, Word, Word, Word) = 0;   // 13
    virtual void Process(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
                         int32_t height, const ParameterBlock* params) = 0;  // 14
    virtual int32_t HookD(Word, Word, Word, Word, Word) = 0;  // 15
    virtual int32_t HookE(Word, Word, Word, Word, Word) = 0;  // 16
    virtual int32_t HookF(Word, Word, Word, Word, Word) = 0;  // 17
    virtual int32_t HookG(Word, Word, Word) = 0;            // 18
};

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
