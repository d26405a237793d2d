// The fast passes, registered per mode and instruction set, and the switch points between them.
// The passes themselves are in fast/: direct.h (each kernel evaluated, vectorised over pixels),
// table.h (a table of stored bytes filled per call, then lookups), illusion.h (Illusion
// Softlight's powers) and common.h. Each is built from the kernels of modes.h and the conversions
// of convert.h, the same inline functions the reference pass calls, and keeps every single and
// double step of them; only the order of independent channels and the way they are vectorised
// differ. The one exception, the powers of Illusion Softlight, are computed another way and kept
// only where they provably narrow to the kernel's single (power_if_certain). This file, and so the
// headers of fast/, is compiled with -fno-trapping-math and -fno-math-errno so that the compiler
// may evaluate both arms of a kernel's branch and select, and use the square-root instruction
// without the errno call; neither option changes a value.
#include "fast_pass.h"

// GCC 12 takes the undefined vector behind an unmasked AVX-512 shift for an uninitialised one.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <array>
#include <iterator>
#include <utility>

#include "fast/direct.h"
#include "fast/table.h"
#include "modes.h"

namespace veltrane {
namespace {

using namespace fast;

// ---- The passes, one instance per mode and instruction set

#define VELTRANE_PASSES(suffix, attributes, isa)                                                 \
    template <Kernel F, Kernel F2>                                                               \
    [[attributes, gnu::flatten]] void direct_##suffix(uint8_t* dst, const uint8_t* first,       \
                                                      const uint8_t* second, size_t pixels,     \
                                                      double o) {                               \
        direct<F, F2, isa>(dst, first, second, pixels, o);                                       \
    }                                                                                            \
    template <Kernel F, Kernel F2>                                                               \
    [[attributes, gnu::flatten]] void table_##suffix(uint8_t* dst, const uint8_t* first,        \
                                                     const uint8_t* second, size_t pixels,      \
                                                     double o) {                                \
        table<F, F2, isa>(dst, first, second, pixels, o);                                        \
    }                                                                                            \
    template <Kernel F>                                                                          \
    [[attributes, gnu::flatten]] void row_results_##suffix(uint8_t first_byte, float* m) {      \
        row_results<F>(first_byte, m);                                                           \
    }

template <Kernel F>
VELTRANE_INLINE void row_results(uint8_t first_byte, float* m) {
    float b[256];
    for (int k = 0; k < 256; ++k) b[k] = channel_value(static_cast<uint8_t>(k));
    RowResults<F>{}(b[first_byte], b, m);
}

VELTRANE_PASSES(sse2, gnu::target("sse2"), Isa::Sse2)
VELTRANE_PASSES(avx2, gnu::target(VELTRANE_AVX2), Isa::Avx2)
VELTRANE_PASSES(avx512, gnu::target(VELTRANE_AVX512), Isa::Avx512)

using RowFn = void (*)(uint8_t first_byte, float* m);

// Per instruction set, indexed by mode.
struct FastPasses {
    std::array<PassFn, kModeCount> direct, table;
    std::array<RowFn, kModeCount> rows, rows_byte2;
};

template <size_t... I>
constexpr std::array<FastPasses, 3> make_fast_passes(std::index_sequence<I...>) {
    constexpr const Mode* k = kModes;
    return {{
        {{direct_sse2<k[I].channel, k[I].byte2>...},
         {table_sse2<k[I].channel, k[I].byte2>...},
         {row_results_sse2<k[I].channel>...},
         {row_results_sse2<k[I].byte2>...}},
        {{direct_avx2<k[I].channel, k[I].byte2>...},
         {table_avx2<k[I].channel, k[I].byte2>...},
         {row_results_avx2<k[I].channel>...},
         {row_results_avx2<k[I].byte2>...}},
        {{direct_avx512<k[I].channel, k[I].byte2>...},
         {table_avx512<k[I].channel, k[I].byte2>...},
         {row_results_avx512<k[I].channel>...},
         {row_results_avx512<k[I].byte2>...}},
    }};
}

constexpr std::array<FastPasses, 3> kFastPasses =
    make_fast_passes(std::make_index_sequence<kModeCount>());

const FastPasses& passes(Isa isa) { return kFastPasses[static_cast<size_t>(isa)]; }

// Pixels from which the table pass is the faster, per mode and instruction set, as bench/calibrate
// measured them and prints them (on an AVX-512 Xeon, 48 KiB first-level data cache): the fill costs
// the time of a direct pass over some 8,000 to 46,000 pixels, the most for Overlay and HardLight
// with their two tables. One row per mode, in index order: a missing or misplaced row does not
// compile.
struct SwitchPoint {
    BlendMode mode;
    size_t pixels[3];  // SSE2, AVX2, AVX-512
};

constexpr SwitchPoint kTableFrom[] = {
    {Dark, {13395, 12968, 25853}},
    {Light, {13839, 13036, 24213}},
    {Add, {12753, 12828, 22121}},
    {Subtract, {13691, 12720, 23713}},
    {Multiply, {13442, 12948, 24923}},
    {Divide, {13875, 18322, 30542}},
    {Dodge, {14276, 14530, 23971}},
    {SoftDodge, {14851, 17651, 30406}},
    {Burn, {13314, 14011, 16644}},
    {SoftBurn, {14930, 19478, 28267}},
    {Screen, {13262, 12775, 23131}},
    {Overlay, {27248, 28418, 46335}},
    {HardLight, {24751, 28780, 45945}},
    {PSSoftlight, {11456, 11537, 14917}},
    {SoftLight, {10969, 10326, 12251}},
    {PTSoftlight, {13489, 12875, 25912}},
    {IllusionSoftlight, {14603, 16861, 16780}},
    {AndysSoftlight, {12987, 12656, 15054}},
    {Reflect, {13492, 13070, 18244}},
    {Glow, {13432, 13190, 17652}},
    {Freeze, {12868, 14261, 15378}},
    {Heat, {12905, 12514, 16982}},
    {Stamp, {13493, 13155, 25715}},
    {VividLight, {12499, 11929, 18221}},
    {PinLight, {8076, 7502, 12306}},
    {LinearLight, {10721, 11215, 16158}},
    {GrainExtract, {13875, 13397, 20401}},
    {GrainMerge, {13713, 13358, 16731}},
};

constexpr bool one_row_per_mode_in_order() {
    for (int32_t i = 0; i < kModeCount; ++i) {
        if (kTableFrom[i].mode != i) return false;
    }
    return true;
}
static_assert(std::size(kTableFrom) == kModeCount, "one switch point row per mode");
static_assert(one_row_per_mode_in_order(), "switch point rows in mode order");

}  // namespace

bool cpu_has(Isa isa) {
    __builtin_cpu_init();
    switch (isa) {
        case Isa::Sse2: return true;
        case Isa::Avx2: return __builtin_cpu_supports("avx2");
        case Isa::Avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    }
    return false;
}

Isa best_isa() {
    return cpu_has(Isa::Avx512) ? Isa::Avx512 : cpu_has(Isa::Avx2) ? Isa::Avx2 : Isa::Sse2;
}

size_t table_from_pixels(int32_t mode, Isa isa) {
    return kTableFrom[mode].pixels[static_cast<size_t>(isa)];
}

PassFn direct_pass(int32_t mode, Isa isa) { return passes(isa).direct[mode]; }

PassFn table_pass(int32_t mode, Isa isa) { return passes(isa).table[mode]; }

size_t table_pass_stack_bytes(int32_t mode) {
    const size_t tables = kModes[mode].channel == kModes[mode].byte2 ? 1 : 2;
    // the fill's rows of values and results, Illusion's logarithms, the frames and realignment
    constexpr size_t kFrames = 8192;
    return tables * kTableStride + kFrames;
}

void table_row_results(int32_t mode, bool byte2, Isa isa, uint8_t first_byte, float* m) {
    const FastPasses& f = passes(isa);
    (byte2 ? f.rows_byte2 : f.rows)[mode](first_byte, m);
}

}  // namespace veltrane
