// The one implementation of IPlugin. It holds nothing but the pointer to its operation table.
#pragma once

#include "IPlugin.h"

// Answers IPlugin's slots for a host: the getters return constants, GetParameters fills the first
// two parameter records, and DrawLabel and Process set the plug-in's floating-point state for the
// call before drawing or blending. The hooks read no arguments; those with a result return 0 or 1.
// Create_Plugin builds the object in raw memory and Release_Plugin frees it without destroying it.
class PluginTest final : public IPlugin {
public:
    const char* GetName() override;
    const char* GetDescription() override;
    int32_t GetInputCount() override;
    int32_t GetKindCode() override;
    ColorRef GetColorA() override;
    ColorRef GetColorB() override;
    int32_t GetIntegerA() override;
    int32_t GetIntegerB() override;
    int32_t GetParameters(ParameterBlock* params) override;
    int32_t GetIntegerC() override;
    // The unnamed Word parameters are never read, but on 32-bit Windows each is a stack word the
    // callee pops, so their number must stay as declared.
    int32_t DrawLabel(HDC hdc, int32_t x, int32_t y, Word, Word, float scale, Word,
                      const ParameterBlock* params) override;
    int32_t HookA(Word, Word) override;
    void HookB(Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word,
               Word) override;
    void HookC(Word, Word, Word, Word, Word) override;
    void Process(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
                 int32_t height, const ParameterBlock* params) override;
    int32_t HookD(Word, Word, Word, Word, Word) override;
    int32_t HookE(Word, Word, Word, Word, Word) override;
    int32_t HookF(Word, Word, Word, Word, Word) override;
    int32_t HookG(Word, Word, Word) override;
};

// Release_Plugin frees the memory without running a destructor, so any field added here would
// never be destroyed.
static_assert(sizeof(PluginTest) == sizeof(void*), "an object is its table pointer alone");
