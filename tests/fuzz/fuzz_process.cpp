// Process on hostile arguments: any width and height (zero, negative, extreme), mode and opacity
// values of every kind (fractions, negatives, NaN, infinities, beyond 32 bits), and a destination
// that is one of the sources. Every buffer is allocated to exactly width x height x 4 bytes, so
// AddressSanitizer reports any byte read or written beyond it.
//
// Checks, for Process and for every pass the blend library offers on this CPU (SSE2, AVX2, byte
// tables): byte 3 of the destination keeps its value; an empty image or a value that is no mode
// stores nothing; every other stored byte equals the scalar reference pass on separate buffers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

#include "blend/BlendMode.h"
#include "blend/pass.h"
#include "fuzz_values.h"
#include "plugin/IPlugin.h"

namespace {

using veltrane::PassChoice;
using veltrane::PassFn;
using veltrane::fuzz::pick_double;

constexpr int32_t kMaxSide = 64;

// A buffer of exactly `size` bytes on the heap, so that ASan sees its ends.
struct Buffer {
    explicit Buffer(size_t size) : bytes(new uint8_t[size]), size(size) {}
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    uint8_t* data() const { return bytes.get(); }
};

[[noreturn]] void fail(const char* way, const char* what, int32_t width, int32_t height, double mode,
                       double opacity, size_t at) {
    std::fprintf(stderr, "%s: %s: %d x %d, mode value %.17g, opacity %.17g, byte %zu\n", way, what,
                 width, height, mode, opacity, at);
    std::abort();
}

// A side length: usually 1..kMaxSide, sometimes zero, negative or extreme. Extreme positive values
// only go with a non-positive other side, since their buffers could not be allocated.
int32_t pick_side(FuzzedDataProvider& in) {
    static constexpr int32_t kOdd[] = {0, -1, -3, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max(), 65536, 46341};
    if (in.ConsumeIntegralInRange(0, 7) != 0) return in.ConsumeIntegralInRange(1, kMaxSide);
    return kOdd[in.ConsumeIntegralInRange<size_t>(0, std::size(kOdd) - 1)];
}

IPlugin* plugin() {
    static IPlugin* const object = Create_Plugin();
    return object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    int32_t width = pick_side(in), height = pick_side(in);
    if (width > kMaxSide && height > 0) height = -height;
    if (height > kMaxSide && width > 0) width = -width;
    const double mode = pick_double(in, -3.0, 31.0);
    const double opacity = pick_double(in, -200.0, 300.0);
    const int aliasing = in.ConsumeIntegralInRange(0, 3);  // dst separate, first, second; one source
    const int chosen = in.ConsumeIntegralInRange<int>(0, int(std::size(veltrane::kPassChoices)) - 1);

    const size_t pixels = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
    const size_t bytes = pixels * 4;
    Buffer first(bytes), second(bytes), dst(bytes);
    for (Buffer* b : {&first, &second, &dst}) {
        for (size_t i = 0; i < bytes; ++i) b->data()[i] = in.ConsumeIntegral<uint8_t>();
    }
    if (aliasing == 3) std::memcpy(second.data(), first.data(), bytes);

    // The expected bytes, from the reference pass on separate buffers.
    Buffer want(bytes);
    std::memcpy(want.data(), aliasing == 1 ? first.data() : aliasing == 2 ? second.data() : dst.data(),
                bytes);
    const PassFn reference = veltrane::reference_pass(veltrane::mode_index(mode));
    if (reference != nullptr && pixels > 0) {
        Buffer a(bytes), b(bytes);
        std::memcpy(a.data(), first.data(), bytes);
        std::memcpy(b.data(), second.data(), bytes);
        reference(want.data(), a.data(), b.data(), pixels, opacity / 100.0);
    }

    ParameterBlock block;
    std::memset(&block, 0xA5, sizeof block);
    block.record[0].value = mode;
    block.record[1].value = opacity;

    // Process through the plug-in's interface, then one of the passes the blend library can be
    // told to use (the input picks which), each on fresh copies of the buffers aliased the same way.
    for (int way : {-1, chosen}) {
        const PassChoice choice = way < 0 ? PassChoice::Fastest : veltrane::kPassChoices[way];
        if (!veltrane::pass_available(choice)) continue;
        Buffer a(bytes), b(bytes), d(bytes);
        std::memcpy(a.data(), first.data(), bytes);
        std::memcpy(b.data(), second.data(), bytes);
        std::memcpy(d.data(), dst.data(), bytes);
        uint8_t* target = aliasing == 1 ? a.data() : aliasing == 2 ? b.data() : d.data();
        const uint8_t* second_source = aliasing == 3 ? a.data() : b.data();
        std::unique_ptr<uint8_t[]> before(new uint8_t[bytes]);
        std::memcpy(before.get(), target, bytes);

        if (way < 0) {
            plugin()->Process(target, a.data(), second_source, width, height, &block);
        } else {
            veltrane::blend_with(choice, target, a.data(), second_source, width, height, mode, opacity);
        }

        const char* name = way < 0 ? "Process" : veltrane::pass_choice_name(choice);
        for (size_t i = 0; i < bytes; ++i) {
            if (i % 4 == 3 && target[i] != before[i]) fail(name, "byte 3 changed", width, height, mode, opacity, i);
            if (target[i] != want.data()[i]) fail(name, "differs from the reference pass", width, height, mode, opacity, i);
        }
    }
    return 0;
}
