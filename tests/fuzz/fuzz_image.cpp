// The host's image path on arbitrary file bytes: the format checks as both builds make them,
// decoding (every format the host reads, through libvips and our BMP reader), then, for
// whatever decodes, the composite that `veltrane blend` makes through the plug-in loaded beside
// this program, and the shrinking that `veltrane sheet` does.
//
// Checks: decoding either gives an image of a size the plug-in can address, with exactly
// width x height x 4 bytes, or fails with the host's error (never a crash, an overread or an
// allocation far beyond the bound it is given); the composite keeps the first image's byte 3.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host/Session.h"
#include "host/commands.h"
#include "host/errors.h"
#include "host/formats.h"
#include "host/image.h"

namespace {

using namespace veltrane;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// A smaller bound than the command's keeps each run quick; scripts/fuzz fails any single
// allocation far beyond it (-malloc_limit_mb), so decoding must respect the bound it is given.
constexpr int64_t kMaxBytes = int64_t{16} << 20;

const Session& session() {
    static const Session loaded("");  // the plug-in beside this program
    return loaded;
}

}  // namespace

// One decoding thread: the fuzzer runs inputs one after another, and a thread pool per input
// would cost more than the decoding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VIPS_CONCURRENCY", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The checks as the win32 command makes them before a system codec sees a file: with every
    // CRC and PNG's image data verified.
    try {
        MemoryBytes bytes(data, size);
        ReadLimits limits;
        limits.max_pixels = kMaxBytes / 4;
        limits.for_system_codec = true;
        check_file(bytes, "input", limits);
    } catch (const RunError&) {
    }
    Image first;
    try {
        first = decode_image(std::vector<uint8_t>(data, data + size), "input", kMaxBytes);
    } catch (const RunError&) {
        return 0;
    }
    if (first.width <= 0 || first.height <= 0 || int64_t{first.width} * first.height * 4 > kMaxBytes) {
        fail("decoded an image beyond the bound");
    }
    if (first.pixels.size() != size_t(first.width) * size_t(first.height) * 4) {
        fail("decoded pixels do not match the size");
    }

    // The second image: the first turned round, so both sources differ and have the same size.
    Image second = first;
    for (size_t i = 0; i < second.pixels.size(); ++i) second.pixels[i] = first.pixels[second.pixels.size() - 1 - i];
    const double mode = double(size % 28), opacity = double(size % 151);
    const Image out = composite(session(), first, second, mode, opacity);
    if (out.width != first.width || out.height != first.height || out.pixels.size() != first.pixels.size()) {
        fail("the composite changed size");
    }
    for (size_t i = 3; i < out.pixels.size(); i += 4) {
        if (out.pixels[i] != first.pixels[i]) fail("the composite changed byte 3");
    }
    shrink(out, (out.width + 1) / 2, (out.height + 2) / 3);
    return 0;
}
