#include "PluginTest.h"

#include <cstring>

#include "FloatEnvironment.h"
#include "blend/pass.h"
#include "constants.h"
#include "label/label.h"

using namespace veltrane;

// The constants themselves, not calls of the exports: natively an export called from inside the
// library would go through the dynamic linker, which may bind it to another library's function of
// the same name.
const char* PluginTest::GetName() { return kPluginName; }
const char* PluginTest::GetDescription() { return kDescription; }
int32_t PluginTest::GetInputCount() { return kInputCount; }
int32_t PluginTest::GetKindCode() { return kCategory; }
ColorRef PluginTest::GetColorA() { return kColorA; }
ColorRef PluginTest::GetColorB() { return kColorB; }
int32_t PluginTest::GetIntegerA() { return kIntegerA; }
int32_t PluginTest::GetIntegerB() { return kIntegerB; }
int32_t PluginTest::GetIntegerC() { return kCategory; }

// Writes the two records field by field: the tail of each name, the padding words and anything
// past the second record keep what the host had there.
int32_t PluginTest::GetParameters(ParameterBlock* params) {
    PluginParameter& mode = params->record[0];
    std::memcpy(mode.name, kModeItems, sizeof(kModeItems));
    mode.value = 0.0;
    mode.minimum = 0.0;
    mode.maximum = 27.0;
    mode.aux = 0.0;
    mode.kind = kItemList;

    PluginParameter& opacity = params->record[1];
    std::memcpy(opacity.name, kOpacityTitle, sizeof(kOpacityTitle));
    opacity.value = 100.0;
    opacity.minimum = 0.0;
    opacity.maximum = 100.0;
    opacity.aux = 0.0;
    opacity.kind = kNumeric;
    return 2;
}

int32_t PluginTest::DrawLabel(HDC hdc, int32_t x, int32_t y, Word, Word, float scale, Word,
                              const ParameterBlock* params) {
    const FloatEnvironment environment;
    return draw_label(hdc, x, y, scale, params->record[0].value);
}

// The veltrane_scalar library is built from the same sources with VELTRANE_REFERENCE_ONLY, so a
// host can compare its bytes and its speed with the fast passes of this one.
#ifdef VELTRANE_REFERENCE_ONLY
constexpr PassChoice kProcessPass = PassChoice::Reference;
#else
constexpr PassChoice kProcessPass = PassChoice::Fastest;
#endif

void PluginTest::Process(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
                         int32_t height, const ParameterBlock* params) {
    const FloatEnvironment environment;
    blend_with(kProcessPass, dst, first, second, width, height, params->record[0].value,
               params->record[1].value);
}

int32_t PluginTest::HookA(Word, Word) { return 0; }
void PluginTest::HookB(Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word, Word,
                       Word, Word) {}
void PluginTest::HookC(Word, Word, Word, Word, Word) {}
int32_t PluginTest::HookD(Word, Word, Word, Word, Word) { return 0; }
int32_t PluginTest::HookE(Word, Word, Word, Word, Word) { return 0; }
int32_t PluginTest::HookF(Word, Word, Word, Word, Word) { return 1; }
int32_t PluginTest::HookG(Word, Word, Word) { return 1; }
