/*
 * Turns a mode index and a pass choice into a pass function and runs it over an image. The
 * reference passes are scalar template instances, one per row of the mode table, gathered at
 * compile time into an array indexed by mode. The other choices come from the direct and table
 * passes of each instruction set. choose_pass rejects a bad mode or a choice the CPU cannot run
 * before dispatching. blend_with converts the host's values, rejects an empty image and makes one
 * call covering every pixel.
 */
#include "pass.h"

#include <array>
#include <utility>

#include "fast_pass.h"
#include "modes.h"
#include "stack.h"

namespace veltrane {
namespace {

// Each pixel's six source bytes are read into locals before any of its three destination bytes is
// written, which is what lets dst alias first or second. Byte 3 of dst is never stored. F serves
// bytes 0 and 1 and F2 serves byte 2, so only Overlay and HardLight differ there.
template <Kernel F, Kernel F2>
void scalar_pass(uint8_t* dst, const uint8_t* first, const uint8_t* second, size_t pixels,
                 double o) {
    // Computed once per pass rather than once per channel, then handed to every mix_to_byte call.
    const double w = 1.0 - o;
    // p walks byte offsets, so a 3-pixel call visits offsets 0, 4 and 8.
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
        scalar_pass<kModes[I].channel, kModes[I].byte2>...};
}

// Indexed directly by mode; rows_are_sound asserts that each row sits at its own index.
constexpr auto kReferencePasses = make_reference_passes(std::make_index_sequence<kModeCount>());

// Stack kept free below a table pass: for the maths library's calls that its kernels make, and for
// a signal handler that may run on the thread's stack meanwhile.
constexpr size_t kStackMargin = 16 * 1024;

}  // namespace

PassFn reference_pass(int32_t mode) { return is_mode(mode) ? kReferencePasses[mode] : nullptr; }

// A value outside the enumerators, such as one cast from an integer, falls out of the switch and
// gets "?".
const char* pass_choice_name(PassChoice choice) {
    switch (choice) {
        case PassChoice::Reference: return "Reference";
        case PassChoice::Direct: return "Direct";
        case PassChoice::DirectAvx2: return "DirectAvx2";
        case PassChoice::Table: return "Table";
        case PassChoice::TableAvx2: return "TableAvx2";
        case PassChoice::Fastest: return "Fastest";
        case PassChoice::DirectAvx512: return "DirectAvx512";
        case PassChoice::TableAvx512: return "TableAvx512";
    }
    return "?";
}

// The AVX choices depend on the CPU; Reference, Direct, Table and Fastest are always runnable,
// because Fastest picks its instruction set through best_isa.
bool pass_available(PassChoice choice) {
    switch (choice) {
        case PassChoice::DirectAvx2:
        case PassChoice::TableAvx2: return cpu_has(Isa::Avx2);
        case PassChoice::DirectAvx512:
        case PassChoice::TableAvx512: return cpu_has(Isa::Avx512);
        case PassChoice::Reference:
        case PassChoice::Direct:
        case PassChoice::Table:
        case PassChoice::Fastest: return true;
    }
    return false;
}

PassFn choose_pass(PassChoice choice, int32_t mode, size_t pixels) {
    // Both checks run before the switch, so every case below can assume a valid mode and a
    // runnable choice.
    if (!is_mode(mode) || !pass_available(choice)) return nullptr;
    switch (choice) {
        case PassChoice::Reference: return reference_pass(mode);
        case PassChoice::Direct: return direct_pass(mode, Isa::Sse2);
        case PassChoice::DirectAvx2: return direct_pass(mode, Isa::Avx2);
        case PassChoice::DirectAvx512: return direct_pass(mode, Isa::Avx512);
        case PassChoice::Table: return table_pass(mode, Isa::Sse2);
        case PassChoice::TableAvx2: return table_pass(mode, Isa::Avx2);
        case PassChoice::TableAvx512: return table_pass(mode, Isa::Avx512);
        case PassChoice::Fastest: {
            // The table pass from its break-even size on, where the stack the thread describes
            // certainly holds its tables (on Windows; natively never, see stack.h); the direct
            // pass, which needs little stack, elsewhere.
            const Isa isa = best_isa();
            // Both conditions must hold. If the break-even were 5000 pixels, a 4000-pixel image
            // would get the direct pass whatever the stack. Off Windows stack_has_room always
            // returns false, so Fastest there always gives the direct pass.
            const bool table = pixels >= table_from_pixels(mode, isa) &&
                               stack_has_room(table_pass_stack_bytes(mode) + kStackMargin);
            return table ? table_pass(mode, isa) : direct_pass(mode, isa);
        }
    }
    // Reached only for a value outside the enumerators.
    return nullptr;
}

void blend_with(PassChoice choice, uint8_t* dst, const uint8_t* first, const uint8_t* second,
                int32_t width, int32_t height, double mode_value, double opacity_percent) {
    // A percent of 50 gives o = 0.5.
    const double o = opacity_percent / 100.0;
    const int32_t mode = mode_index(mode_value);
    // Placed before any store, so an empty image leaves dst untouched.
    if (width <= 0 || height <= 0) return;
    // Multiplied in size_t, so 4000 × 3000 gives 12,000,000 without going through int32
    // arithmetic.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const PassFn pass = choose_pass(choice, mode, pixels);
    // Null means a bad mode or a choice the CPU cannot run; either way nothing is stored.
    if (pass == nullptr) return;
    pass(dst, first, second, pixels, o);
}

}  // namespace veltrane
