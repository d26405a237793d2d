// Times Process of a plug-in library, as a host calls it, per mode on frame pairs of chosen sizes
// and contents, beside a copy-like pass (two images read, one written) timed in the same run on the
// same frames. Built in both builds; under wine it times the DLL. bench/figures runs it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frames.h"
#include "hostkit/PluginLibrary.h"

namespace {

using veltrane::bench::Content;

// The size of --frames files.
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

struct Size {
    int32_t width, height;
};

const char* const kUsage =
    "usage: veltrane_timing [--plugin PATH] [--frames FIRST SECOND] [--sizes LIST]\n"
    "                       [--content picture|noise|both] [--modes LIST] [--opacity PERCENT]\n"
    "                       [--repeat N]\n"
    "Times Process per mode on frame pairs and prints the best ms per frame and its multiple\n"
    "of a copy-like pass on the same frames.\n"
    "  --plugin PATH        the plug-in library (default: the one beside this program)\n"
    "  --frames FIRST SECOND  two raw 1920x1080 frames, planar 8-bit G, B, R (ffmpeg's gbrp)\n"
    "  --sizes LIST         frame sizes WxH separated by commas (default: 1920x1080)\n"
    "  --content KIND       generated frames: picture, noise or both (default: noise)\n"
    "  --modes LIST         mode indices separated by commas (default: 0 to 27)\n"
    "  --opacity PERCENT    record 1's value (default: 50)\n"
    "  --repeat N           timed samples per mode, N >= 1 (default: 20); a sample is as many\n"
    "                       calls as take 0.5 ms, so small frames are timed as well as large ones\n";

int usage_error(const char* message) {
    std::fprintf(stderr, "veltrane_timing: %s\n%s", message, kUsage);
    return 2;
}

// A gbrp frame as pixels of 4 bytes: byte 0 blue, 1 green, 2 red, 3 zero.
bool read_gbrp(const char* path, std::vector<uint8_t>& pixels) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> planes(kPixels * 3);
    if (!in.read(reinterpret_cast<char*>(planes.data()), static_cast<std::streamsize>(planes.size())))
        return false;
    pixels.assign(kPixels * 4, 0);
    for (size_t i = 0; i < kPixels; ++i) {
        pixels[i * 4 + 0] = planes[kPixels + i];      // B
        pixels[i * 4 + 1] = planes[i];                // G
        pixels[i * 4 + 2] = planes[2 * kPixels + i];  // R
    }
    return true;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Calls of `pass` that take about 0.5 ms together (at least one), after one untimed call that warms
// the caches and the page tables.
template <typename Pass>
int calls_per_sample(Pass pass) {
    const double start = now_ms();
    pass();
    const double once = now_ms() - start;
    return once >= 0.5 ? 1 : static_cast<int>(0.5 / std::max(once, 1e-4)) + 1;
}

// Milliseconds per call over one sample of `calls` calls.
template <typename Pass>
double sample_ms(Pass pass, int calls) {
    const double start = now_ms();
    for (int c = 0; c < calls; ++c) pass();
    return (now_ms() - start) / calls;
}

bool parse_sizes(const char* text, std::vector<Size>& sizes) {
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const long width = std::strtol(p, &end, 10);
        if (end == p || *end != 'x') return false;
        p = end + 1;
        const long height = std::strtol(p, &end, 10);
        if (end == p || width < 1 || height < 1 || width * height > (1L << 26)) return false;
        sizes.push_back({static_cast<int32_t>(width), static_cast<int32_t>(height)});
        if (*end != ',' && *end != '\0') return false;
        p = *end == ',' ? end + 1 : end;
    }
    return !sizes.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin_path = veltrane::default_plugin_path();
    const char* first_path = nullptr;
    const char* second_path = nullptr;
    std::vector<int> modes;
    std::vector<Size> sizes;
    std::vector<Content> contents = {Content::Noise};
    double opacity = 50.0;
    int repeat = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--plugin" && has_value) {
            plugin_path = argv[++i];
        } else if (arg == "--frames" && i + 2 < argc) {
            first_path = argv[++i];
            second_path = argv[++i];
        } else if (arg == "--sizes" && has_value) {
            if (!parse_sizes(argv[++i], sizes)) return usage_error("bad --sizes list");
        } else if (arg == "--content" && has_value) {
            const std::string kind = argv[++i];
            if (kind == "picture") {
                contents = {Content::Picture};
            } else if (kind == "noise") {
                contents = {Content::Noise};
            } else if (kind == "both") {
                contents = {Content::Picture, Content::Noise};
            } else {
                return usage_error("--content takes picture, noise or both");
            }
        } else if (arg == "--modes" && has_value) {
            for (const char* p = argv[++i]; *p;) {
                char* end = nullptr;
                const long mode = std::strtol(p, &end, 10);
                if (end == p || mode < 0 || mode > 27) return usage_error("bad --modes list");
                modes.push_back(static_cast<int>(mode));
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0') return usage_error("bad --modes list");
            }
        } else if (arg == "--opacity" && has_value) {
            opacity = std::atof(argv[++i]);
        } else if (arg == "--repeat" && has_value) {
            repeat = std::atoi(argv[++i]);
            if (repeat < 1) return usage_error("--repeat needs a number of at least 1");
        } else {
            return usage_error(("unknown or incomplete argument: " + arg).c_str());
        }
    }
    if (modes.empty())
        for (int m = 0; m < 28; ++m) modes.push_back(m);

    std::string error;
    auto library = veltrane::PluginLibrary::open(plugin_path, error);
    if (!library) {
        std::fprintf(stderr, "veltrane_timing: %s\n", error.c_str());
        return 1;
    }

    IPlugin* plugin = library->create_plugin();
    ParameterBlock block{};
    plugin->GetParameters(&block);
    block.record[1].value = opacity;
    const std::string items = block.record[0].name;

    std::printf("# library: %s\n# opacity %g, best of %d samples\n", plugin_path.c_str(), opacity,
                repeat);
    // Times every mode on one frame pair.
    const auto run = [&](const std::vector<uint8_t>& first, const std::vector<uint8_t>& second,
                         int32_t width, int32_t height) {
        // The three images in one allocation, on 64-byte boundaries 1 KiB apart modulo 4 KiB, so
        // that neither the copy nor a pass depends on where the allocator happened to put them
        // (loads and stores 4 KiB apart alias in the processor's store buffer).
        const size_t bytes = first.size();
        const size_t stride = (bytes + 4095) / 4096 * 4096 + 1024;
        std::vector<uint8_t> storage(3 * stride + 64);
        uint8_t* const base = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64);
        uint8_t* const f = base;
        uint8_t* const s = base + stride;
        uint8_t* const d = base + 2 * stride;
        std::memcpy(f, first.data(), bytes);
        std::memcpy(s, second.data(), bytes);
        const auto copy = [d, f, s, bytes] {
            for (size_t i = 0; i < bytes; ++i) d[i] = f[i] ^ s[i];
        };
        // Each mode's samples alternate with samples of the copy, and each figure is the
        // shortest of its samples: other processes on the machine only ever add time, and the
        // copy sees the same disturbances as the modes.
        const int copy_calls = calls_per_sample(copy);
        double copy_ms = sample_ms(copy, copy_calls);
        std::vector<double> mode_ms;
        for (int mode : modes) {
            block.record[0].value = mode;
            const auto process = [&] {
                plugin->Process(d, f, s, width, height, &block);
            };
            const int calls = calls_per_sample(process);
            double best = sample_ms(process, calls);
            for (int r = 1; r < repeat; ++r) {
                best = std::min(best, sample_ms(process, calls));
                copy_ms = std::min(copy_ms, sample_ms(copy, copy_calls));
            }
            mode_ms.push_back(best);
        }
        std::printf("copy-like %10.5f ms\n", copy_ms);
        for (size_t i = 0; i < modes.size(); ++i) {
            std::string name = items;
            for (int k = 0; k < modes[i]; ++k) name.erase(0, name.find('|') + 1);
            name = name.substr(0, name.find('|'));
            std::printf("mode %2d %-20s %10.5f ms %8.2f x copy\n", modes[i], name.c_str(),
                        mode_ms[i], mode_ms[i] / copy_ms);
        }
        std::fflush(stdout);
    };

    std::vector<uint8_t> first, second;
    if (first_path != nullptr) {
        for (auto [path, frame] : {std::pair{first_path, &first}, std::pair{second_path, &second}}) {
            if (!read_gbrp(path, *frame)) {
                std::fprintf(stderr, "veltrane_timing: %s: cannot read a 1920x1080 gbrp frame\n",
                             path);
                return 1;
            }
        }
        std::printf("size %dx%d frames\n", kWidth, kHeight);
        run(first, second, kWidth, kHeight);
    } else {
        if (sizes.empty()) sizes.push_back({kWidth, kHeight});
        for (const Size& size : sizes) {
            for (Content content : contents) {
                veltrane::bench::make_frames(size.width, size.height, content, first, second);
                std::printf("size %dx%d %s\n", size.width, size.height,
                            veltrane::bench::content_name(content));
                run(first, second, size.width, size.height);
            }
        }
    }
    library->release_plugin(plugin);
    return 0;
}
