// Times Process of a plug-in library, as a host calls it, per mode on one 1920x1080 frame pair,
// beside a copy-like pass (two images read, one written) timed in the same run. Built in both
// builds; under wine it times the DLL.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hostkit/PluginLibrary.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
constexpr size_t kPixels = static_cast<size_t>(kWidth) * kHeight;

const char* const kUsage =
    "usage: veltrane_timing [--plugin PATH] [--frames FIRST SECOND] [--modes LIST]\n"
    "                       [--opacity PERCENT] [--repeat N]\n"
    "Times Process per mode on a 1920x1080 frame pair and prints the best ms per frame.\n"
    "  --plugin PATH        the plug-in library (default: the one beside this program)\n"
    "  --frames FIRST SECOND  two raw 1920x1080 frames, planar 8-bit G, B, R (ffmpeg's gbrp);\n"
    "                       default: a fixed pseudo-random pair\n"
    "  --modes LIST         mode indices separated by commas (default: 0 to 27)\n"
    "  --opacity PERCENT    record 1's value (default: 50)\n"
    "  --repeat N           passes per mode, N >= 1 (default: 20)\n";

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

// The shortest of `repeat` timed passes after one untimed one: other processes on the machine
// only ever add time.
template <typename Pass>
double best_ms(int repeat, Pass pass) {
    pass();  // warm the caches and the page tables
    double best = 0.0;
    for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        pass();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (r == 0 || ms < best) best = ms;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin_path = veltrane::default_plugin_path();
    const char* first_path = nullptr;
    const char* second_path = nullptr;
    std::vector<int> modes;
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

    std::vector<uint8_t> first, second;
    if (first_path != nullptr) {
        for (auto [path, frame] : {std::pair{first_path, &first}, std::pair{second_path, &second}}) {
            if (!read_gbrp(path, *frame)) {
                std::fprintf(stderr, "veltrane_timing: %s: cannot read a 1920x1080 gbrp frame\n",
                             path);
                return 1;
            }
        }
    } else {
        first.resize(kPixels * 4);
        second.resize(kPixels * 4);
        uint32_t state = 12345;
        for (size_t i = 0; i < kPixels * 4; ++i) {
            state = state * 1664525u + 1013904223u;
            first[i] = static_cast<uint8_t>(state >> 24);
            second[i] = static_cast<uint8_t>(state >> 16);
        }
    }
    std::vector<uint8_t> dst(kPixels * 4, 0);

    IPlugin* plugin = library->create_plugin();
    ParameterBlock block{};
    plugin->GetParameters(&block);
    block.record[1].value = opacity;

    const double copy_ms = best_ms(repeat, [d = dst.data(), f = first.data(), s = second.data()] {
        for (size_t i = 0; i < kPixels * 4; ++i) d[i] = f[i] ^ s[i];
    });
    std::printf("# library: %s\n# 1920x1080, opacity %g, best of %d passes\n",
                plugin_path.c_str(), opacity, repeat);
    std::printf("copy-like %10.3f ms\n", copy_ms);
    std::string items = block.record[0].name;
    for (int mode : modes) {
        block.record[0].value = mode;
        const double ms = best_ms(repeat, [&] {
            plugin->Process(dst.data(), first.data(), second.data(), kWidth, kHeight, &block);
        });
        std::string name = items;
        for (int k = 0; k < mode; ++k) name.erase(0, name.find('|') + 1);
        name = name.substr(0, name.find('|'));
        std::printf("mode %2d %-20s %10.3f ms %8.2f x copy\n", mode, name.c_str(), ms,
                    ms / copy_ms);
    }
    library->release_plugin(plugin);
    return 0;
}
