// Speed of the pixel passes: every mode at four image sizes, Fastest (what Process runs) beside
// the scalar reference and the single fast passes, each as ns per pixel and as a multiple of a
// copy-like pass with the same memory traffic (two images read, one written) timed in the same
// run, all in CPU time of the benchmark's thread. Select with --benchmark_filter, e.g. 'Copy|/1920x1080/(Fastest|Reference)$'.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blend/BlendMode.h"
#include "blend/pass.h"
#include "plugin/constants.h"

namespace veltrane {
namespace {

struct Size {
    int32_t width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

constexpr Size kSizes[] = {{64, 64}, {256, 256}, {1920, 1080}, {3840, 2160}};

// Two source frames and a destination of one size: bytes of a fixed pseudo-random sequence.
struct Frames {
    explicit Frames(const Size& size)
        : pixels(static_cast<size_t>(size.width) * size.height),
          first(pixels * 4), second(pixels * 4), dst(pixels * 4, 0) {
        uint32_t state = 12345;
        for (size_t i = 0; i < pixels * 4; ++i) {
            state = state * 1664525u + 1013904223u;
            first[i] = static_cast<uint8_t>(state >> 24);
            second[i] = static_cast<uint8_t>(state >> 16);
        }
    }
    size_t pixels;
    std::vector<uint8_t> first, second, dst;
};

Frames& frames(const Size& size) {
    static std::map<int64_t, Frames> all;
    const int64_t key = int64_t{size.width} << 32 | size.height;
    return all.try_emplace(key, size).first->second;
}

// Seconds per pass of the copy-like pass, per size, from its benchmark in this run.
std::map<int64_t, double>& copy_seconds() {
    static std::map<int64_t, double> seconds;
    return seconds;
}

int64_t key(const Size& size) { return int64_t{size.width} << 32 | size.height; }

// CPU time of this thread: other processes on the machine stretch wall time, not this.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `pass` under the benchmark's loop and reports ns per pixel and the multiple of the copy.
template <typename Pass>
void measure(benchmark::State& state, const Size& size, bool is_copy, Pass pass) {
    Frames& f = frames(size);
    const double start = thread_seconds();
    for (auto _ : state) {
        pass(f);
        benchmark::DoNotOptimize(f.dst.data());
        benchmark::ClobberMemory();
    }
    const double seconds = (thread_seconds() - start) / static_cast<double>(state.iterations());
    state.counters["ns_per_px"] = seconds * 1e9 / static_cast<double>(f.pixels);
    if (is_copy) {
        copy_seconds()[key(size)] = seconds;  // the last, longest run of the copy counts
        return;
    }
    const auto copy = copy_seconds().find(key(size));
    if (copy != copy_seconds().end()) state.counters["x_copy"] = seconds / copy->second;
}

// Reads two images and writes one, as every pass must; no arithmetic to speak of.
void copy_like(Frames& f) {
    uint8_t* dst = f.dst.data();
    const uint8_t* first = f.first.data();
    const uint8_t* second = f.second.data();
    const size_t bytes = f.pixels * 4;  // read once: stores through dst may alias anything
    for (size_t i = 0; i < bytes; ++i) dst[i] = first[i] ^ second[i];
}

std::string mode_name(int32_t mode) {
    std::string items = kModeItems;
    for (int32_t k = 0; k < mode; ++k) items.erase(0, items.find('|') + 1);
    std::string name = items.substr(0, items.find('|'));
    for (char& c : name)
        if (c == ' ' || c == '\'') c = '_';
    return name;
}

void register_all() {
    for (const Size& size : kSizes) {
        benchmark::RegisterBenchmark(("Copy/" + size.name()).c_str(),
                                     [size](benchmark::State& state) {
                                         measure(state, size, true, copy_like);
                                     });
    }
    for (const Size& size : kSizes) {
        for (int32_t mode = 0; mode < kModeCount; ++mode) {
            for (PassChoice choice : kPassChoices) {
                if (!pass_available(choice)) continue;
                const std::string name = mode_name(mode) + "/" + size.name() + "/" +
                                         pass_choice_name(choice);
                benchmark::RegisterBenchmark(
                    name.c_str(), [size, mode, choice](benchmark::State& state) {
                        measure(state, size, false, [&](Frames& f) {
                            blend_with(choice, f.dst.data(), f.first.data(), f.second.data(),
                                       size.width, size.height, mode, 50.0);
                        });
                    });
            }
        }
    }
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    veltrane::register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
