// Measures, per instruction set and mode, the image size from which the table pass costs less than
// the direct pass, and prints the rows of kTableFrom (blend/fast_pass.cpp), one per mode. An
// instruction set this CPU lacks keeps the figure the code has now.
//
// The direct pass costs about d per pixel; the table pass a fill F plus t per pixel. Both are timed
// on pseudo-random frames (the table's worst case) at two sizes, each the shortest of many runs, and
// the switch point is F / (d - t): no table pass when d <= t. Run it on a quiet machine; the printed
// figures go into the code unchanged.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <vector>

#include "blend/BlendMode.h"
#include "blend/fast_pass.h"

namespace {

using veltrane::Isa;
using veltrane::PassFn;

constexpr size_t kSmall = 16384;  // pixels
constexpr size_t kLarge = 65536;

struct Frames {
    explicit Frames(size_t pixels) : first(pixels * 4), second(pixels * 4), dst(pixels * 4) {
        uint32_t state = 2024;
        for (size_t i = 0; i < pixels * 4; ++i) {
            state = state * 1664525u + 1013904223u;
            first[i] = static_cast<uint8_t>(state >> 24);
            second[i] = static_cast<uint8_t>(state >> 16);
        }
    }
    std::vector<uint8_t> first, second, dst;
};

// Seconds of the shortest of `runs` calls: other processes only ever add time.
double shortest(PassFn pass, Frames& f, size_t pixels, int runs) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        pass(f.dst.data(), f.first.data(), f.second.data(), pixels, 0.5);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The enumerators of BlendMode, as the rows name them.
constexpr const char* kModeNames[] = {
    "Dark",        "Light",       "Add",         "Subtract",          "Multiply",
    "Divide",      "Dodge",       "SoftDodge",   "Burn",              "SoftBurn",
    "Screen",      "Overlay",     "HardLight",   "PSSoftlight",       "SoftLight",
    "PTSoftlight", "IllusionSoftlight",          "AndysSoftlight",    "Reflect",
    "Glow",        "Freeze",      "Heat",        "Stamp",             "VividLight",
    "PinLight",    "LinearLight", "GrainExtract", "GrainMerge",
};
static_assert(std::size(kModeNames) == veltrane::kModeCount, "one name per mode");

// Pixels from which the table pass of `mode` costs less than its direct pass.
unsigned long long switch_point(int32_t mode, Isa isa, Frames& frames, int runs) {
    const PassFn direct = veltrane::direct_pass(mode, isa);
    const PassFn table = veltrane::table_pass(mode, isa);
    const double d = shortest(direct, frames, kSmall, runs) / kSmall;
    const double t_small = shortest(table, frames, kSmall, runs);
    const double t_large = shortest(table, frames, kLarge, runs);
    const double t = (t_large - t_small) / static_cast<double>(kLarge - kSmall);
    const double fill = t_small - t * kSmall;
    const double from = d > t ? std::max(0.0, fill / (d - t)) : 1e18;
    return from >= 1e9 ? 1000000000ull : static_cast<unsigned long long>(from);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    Frames frames(kLarge);
    constexpr Isa kIsas[] = {Isa::Sse2, Isa::Avx2, Isa::Avx512};
    for (Isa isa : kIsas) {
        if (!veltrane::cpu_has(isa)) {
            std::printf("    // %s: not on this CPU, its figures kept\n",
                        isa == Isa::Avx2 ? "AVX2" : "AVX-512");
        }
    }
    for (int32_t mode = 0; mode < veltrane::kModeCount; ++mode) {
        unsigned long long pixels[3];
        for (Isa isa : kIsas) {
            pixels[static_cast<int>(isa)] = veltrane::cpu_has(isa)
                                                ? switch_point(mode, isa, frames, runs)
                                                : veltrane::table_from_pixels(mode, isa);
        }
        std::printf("    {%s, {%llu, %llu, %llu}},\n", kModeNames[mode], pixels[0], pixels[1],
                    pixels[2]);
    }
    return 0;
}
