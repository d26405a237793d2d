// Calls from several threads at once, each on buffers of its own, give exactly the bytes of the
// same calls made one after another. Small images keep the ThreadSanitizer run of this file quick.
#include <atomic>
#include <thread>

#include "support/plugin_under_test.h"
#include "support/pixels.h"

namespace veltrane::testing {
namespace {

constexpr int kThreads = 4;

// Runs body(t) on kThreads threads released together, so that their calls overlap.
template <typename Body>
void run_together(Body body) {
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            body(t);
        });
    }
    for (auto& thread : threads) thread.join();
}

struct Job {
    int mode;
    double opacity;
};

// A small image (odd width, so no pass sees only whole vectors) at several opacities, and one large
// enough for the passes that first fill a table of every byte pair, at one.
struct ImageSize {
    int32_t width, height;
    std::vector<double> opacities;
};
void PrintTo(const ImageSize& size, std::ostream* out) { *out << size.width << " x " << size.height; }

const ImageSize kSizes[] = {{37, 5, {100.0, 37.5, 0.0, 150.0, -50.0}}, {151, 149, {62.5}}};

class Concurrency : public ::testing::TestWithParam<ImageSize> {};

TEST_P(Concurrency, ProcessOnSeparateBuffersMatchesSerialRuns) {
    const int32_t width = GetParam().width, height = GetParam().height;
    PluginObject plugin;
    const Noise images(size_t(width) * height * 4, 12345);
    const std::vector<uint8_t>&first = images.first, &second = images.second;
    std::vector<Job> jobs;
    for (int mode = 0; mode < 28; ++mode) {
        for (double opacity : GetParam().opacities) jobs.push_back({mode, opacity});
    }
    std::vector<std::vector<uint8_t>> serial;
    for (const Job& job : jobs) {
        serial.push_back(process(plugin.get(), job.mode, job.opacity, first, second, width, height));
    }

    // Every thread runs every job, starting at a different one so that different modes overlap;
    // odd threads write into a copy of the first source, as hosts that composite in place do.
    std::vector<std::vector<std::vector<uint8_t>>> results(kThreads,
                                                           std::vector<std::vector<uint8_t>>(jobs.size()));
    run_together([&](int t) {
        for (size_t n = 0; n < jobs.size(); ++n) {
            const size_t j = (n + t * jobs.size() / kThreads) % jobs.size();
            const ParameterBlock block = contract::block(jobs[j].mode, jobs[j].opacity);
            std::vector<uint8_t> dst = t % 2 ? first : std::vector<uint8_t>(first.size(), 0xEE);
            if (t % 2) {
                for (size_t p = 3; p < dst.size(); p += 4) dst[p] = 0xEE;
            }
            plugin->Process(dst.data(), t % 2 ? dst.data() : first.data(), second.data(), width,
                            height, &block);
            results[t][j] = std::move(dst);
        }
    });

    for (int t = 0; t < kThreads; ++t) {
        for (size_t j = 0; j < jobs.size(); ++j) {
            ASSERT_EQ(results[t][j], serial[j]) << "thread " << t << ", " << mode_names()[jobs[j].mode]
                                                << " at " << jobs[j].opacity << "%";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Concurrency, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<ImageSize>& size) {
                             return std::to_string(size.param.width) + "x" +
                                    std::to_string(size.param.height);
                         });

}  // namespace
}  // namespace veltrane::testing
