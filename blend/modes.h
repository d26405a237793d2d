// The one table that maps a mode index to its channel kernels.
#pragma once

#include "BlendMode.h"
#include "arithmetic.h"
#include "contrast.h"
#include "dodge.h"
#include "light.h"
#include "quadratic.h"

namespace veltrane {

// One channel's result m from its channel values a (first source) and b (second source).
using Kernel = float (*)(float a, float b);

// The kernel for bytes 0 and 1, and the one for byte 2; they differ only for Overlay and HardLight.
struct ModeKernels {
    Kernel channel;
    Kernel byte2;
};

inline constexpr ModeKernels kModeKernels[kModeCount] = {
    {modes::dark, modes::dark},
    {modes::light, modes::light},
    {modes::add, modes::add},
    {modes::subtract, modes::subtract},
    {modes::multiply, modes::multiply},
    {modes::divide, modes::divide},
    {modes::dodge, modes::dodge},
    {modes::soft_dodge, modes::soft_dodge},
    {modes::burn, modes::burn},
    {modes::soft_burn, modes::soft_burn},
    {modes::screen, modes::screen},
    {modes::overlay, modes::overlay_byte2},
    {modes::hard_light, modes::hard_light_byte2},
    {modes::ps_softlight, modes::ps_softlight},
    {modes::soft_light, modes::soft_light},
    {modes::pt_softlight, modes::pt_softlight},
    {modes::illusion_softlight, modes::illusion_softlight},
    {modes::andys_softlight, modes::andys_softlight},
    {modes::reflect, modes::reflect},
    {modes::glow, modes::glow},
    {modes::freeze, modes::freeze},
    {modes::heat, modes::heat},
    {modes::stamp, modes::stamp},
    {modes::vivid_light, modes::vivid_light},
    {modes::pin_light, modes::pin_light},
    {modes::linear_light, modes::linear_light},
    {modes::grain_extract, modes::grain_extract},
    {modes::grain_merge, modes::grain_merge},
};

}  // namespace veltrane
