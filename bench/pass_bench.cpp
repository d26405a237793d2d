// Speed of the pixel passes at opacity 50: every mode at four image sizes, Fastest (what Process
// runs) beside the scalar reference and each single fast pass, as ns per pixel and as a multiple
// (x_copy) of a copy-like pass with the same memory traffic (two images read, one written) on the
// same frames in the same run (the copy's fastest run); all in CPU time of the benchmark's thread.
// Names are mode/size/content/pass. Keep the copies in a filter, e.g.
//   pass_bench --benchmark_filter='Copy/1920x1080|/1920x1080/picture/(Fastest|Reference)$'
// With --benchmark_repetitions=N each gets a "min" row: its least disturbed run.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blend/BlendMode.h"
#include "blend/pass.h"
#include "frames.h"
#include "plugin/constants.h"

namespace veltrane {
namespace {

using bench::Content;
using bench::content_name;

struct Size {
    int32_t width, height;
    std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

constexpr Size kSizes[] = {{64, 64}, {256, 256}, {1920, 1080}, {4096, 4096}};

// Two source frames and a destination of one size and content, the same in every run.
struct Frames {
    Frames(const Size& size, Content content)
        : pixels(static_cast<size_t>(size.width) * size.height), dst(pixels * 4, 0) {
        bench::make_frames(size.width, size.height, content, first, second);
    }
    size_t pixels;
    std::vector<uint8_t> first, second, dst;
};

Frames& frames(const Size& size, Content content) {
    static std::map<std::pair<int64_t, Content>, Frames> all;
    const int64_t key = int64_t{size.width} << 32 | size.height;
    return all.try_emplace({key, content}, size, content).first->second;
}

// Seconds per pass of the copy-like pass, per size, from its benchmark in this run.
std::map<std::pair<int64_t, Content>, double>& copy_seconds() {
    static std::map<std::pair<int64_t, Content>, double> seconds;
    return seconds;
}

std::pair<int64_t, Content> key(const Size& size, Content content) {
    return {int64_t{size.width} << 32 | size.height, content};
}

// CPU time of this thread: other processes on the machine stretch wall time, not this.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `pass` under the benchmark's loop and reports ns per pixel and the multiple of the copy.
template <typename Pass>
void measure(benchmark::State& state, const Size& size, Content content, bool is_copy,
             Pass pass) {
    Frames& f = frames(size, content);
    const double start = thread_seconds();
    for (auto _ : state) {
        pass(f);
        benchmark::DoNotOptimize(f.dst.data());
        benchmark::ClobberMemory();
    }
    const double seconds = (thread_seconds() - start) / static_cast<double>(state.iterations());
    state.counters["ns_per_px"] = seconds * 1e9 / static_cast<double>(f.pixels);
    if (is_copy) {
        // the fastest run of the copy counts: other processes on the machine only ever add time
        const auto [it, added] = copy_seconds().try_emplace(key(size, content), seconds);
        if (!added) it->second = std::min(it->second, seconds);
        return;
    }
    const auto copy = copy_seconds().find(key(size, content));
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

// The "min" statistic over repetitions (--benchmark_repetitions): the run least disturbed by
// other processes.
double minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// Picture frames: the copy, then every mode by every pass. Noise frames: the copy, Fastest and
// Table (what Fastest is on processors with SSE2 only, from a few thousand pixels on).
void register_all() {
    for (Content content : {Content::Picture, Content::Noise}) {
        for (const Size& size : kSizes) {
            const std::string name = std::string("Copy/") + size.name() + "/" +
                                     content_name(content);
            benchmark::RegisterBenchmark(name.c_str(), [size, content](benchmark::State& state) {
                measure(state, size, content, true, copy_like);
            })->ComputeStatistics("min", minimum);
        }
    }
    for (Content content : {Content::Picture, Content::Noise}) {
        for (const Size& size : kSizes) {
            for (int32_t mode = 0; mode < kModeCount; ++mode) {
                for (PassChoice choice : kPassChoices) {
                    if (!pass_available(choice)) continue;
                    if (content == Content::Noise && choice != PassChoice::Fastest &&
                        choice != PassChoice::Table)
                        continue;
                    const std::string name = mode_name(mode) + "/" + size.name() + "/" +
                                             content_name(content) + "/" +
                                             pass_choice_name(choice);
                    benchmark::RegisterBenchmark(
                        name.c_str(), [size, content, mode, choice](benchmark::State& state) {
                            measure(state, size, content, false, [&](Frames& f) {
                                blend_with(choice, f.dst.data(), f.first.data(), f.second.data(),
                                           size.width, size.height, mode, 50.0);
                            });
                        })->ComputeStatistics("min", minimum);
                }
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
