#include "pass.h"

#include <array>
#include <utility>

#include "modes.h"

namespace veltrane {
namespace {

template <Kernel F, Kernel F2>
void scalar_pass(uint8_t* dst, const uint8_t* first, const uint8_t* second, size_t pixels,
                 double o) {
    const double w = 1.0 - o;
    for (size_t p = 0; p < pixels * 4; p += 4) {
        const float a0 = channel_value(first[p]), b0 = channel_value(second[p]);
        const float a1 = channel_value(first[p + 1]), b1 = channel_value(second[p + 1]);
        const float a2 = channel_value(first[p + 2]), b2 = channel_value(second[p + 2]);
        dst[p] = mix_to_byte(a0, F(a0, b0), o, w);
        dst[p + 1] = mix_to_byte(a1, F(a1, b1), o, w);
        dst[p + 2] = mix_to_byte(a2, F2(a2, b2), o, w);
    }
}

template <size_t... I>
constexpr auto make_reference_passes(std::index_sequence<I...>) {
    return std::array<PassFn, sizeof...(I)>{
        scalar_pass<kModeKernels[I].channel, kModeKernels[I].byte2>...};
}

constexpr auto kReferencePasses = make_reference_passes(std::make_index_sequence<kModeCount>());

}  // namespace

PassFn reference_pass(int32_t mode) { return is_mode(mode) ? kReferencePasses[mode] : nullptr; }

void blend(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
           int32_t height, double mode_value, double opacity_percent) {
    const double o = opacity_percent / 100.0;
    const PassFn pass = reference_pass(mode_index(mode_value));
    if (pass == nullptr || width <= 0 || height <= 0) return;
    pass(dst, first, second, static_cast<size_t>(width) * static_cast<size_t>(height), o);
}

}  // namespace veltrane
