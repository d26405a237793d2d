// What the floating-point guard of Process costs a host: 1-pixel calls of the plug-in library
// beside the same calls of a twin built without the guard (veltrane_unguarded, which computes in
// whatever state the caller left), under each host floating-point state of the contract's table.
// Built in both builds; under wine it times the DLLs. Prints ns per call, the shortest of the
// samples, and the guard's cost over the unguarded call in the default state.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/guest_checks.h"
#include "contract/support.h"
#include "hostkit/PluginLibrary.h"

namespace {

using namespace veltrane;

const char* const kUsage =
    "usage: guard_bench [--plugin PATH] [--unguarded PATH] [--mode N] [--calls N] [--repeat N]\n"
    "Times 1-pixel Process calls of a plug-in library under each host floating-point state,\n"
    "beside a build of it without the floating-point guard, and prints ns per call.\n"
    "  --plugin PATH     the plug-in (default: the one beside this program)\n"
    "  --unguarded PATH  its build without the guard (default: veltrane_unguarded beside it)\n"
    "  --mode N          the mode index (default: 4, Multiply)\n"
    "  --calls N         calls per sample (default: 20000)\n"
    "  --repeat N        samples per figure, the shortest kept (default: 15)\n";

struct Calls {
    IPlugin* plugin;
    uint8_t* dst;
    const uint8_t* first;
    const uint8_t* second;
    const ParameterBlock* params;
    int calls;
};

// Integer work only: the state under test must reach the plug-in untouched.
void run_calls(void* context) {
    const Calls& c = *static_cast<const Calls*>(context);
    for (int i = 0; i < c.calls; ++i) {
        c.plugin->Process(c.dst, c.first, c.second, 1, 1, c.params);
        asm volatile("" : : : "memory");
    }
}

// ns per call over one sample in `state`.
double sample_ns(const contract::HostFloatState& state, Calls& calls) {
    contract::FloatReadback before, after;
    const auto start = std::chrono::steady_clock::now();
    contract::run_in_float_state(state, run_calls, &calls, before, after);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / calls.calls;
}

std::unique_ptr<PluginLibrary> open_or_exit(const std::string& path) {
    std::string error;
    auto library = PluginLibrary::open(path, error);
    if (!library) {
        std::fprintf(stderr, "guard_bench: %s\n", error.c_str());
        std::exit(1);
    }
    return library;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin_path = default_plugin_path();
#ifdef _WIN32
    std::string unguarded_path = executable_folder() + "veltrane_unguarded.dll";
#else
    std::string unguarded_path = executable_folder() + "libveltrane_unguarded.so";
#endif
    int mode = 4, calls_per_sample = 20000, repeat = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--plugin" && has_value) {
            plugin_path = argv[++i];
        } else if (arg == "--unguarded" && has_value) {
            unguarded_path = argv[++i];
        } else if ((arg == "--mode" || arg == "--calls" || arg == "--repeat") && has_value) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            const bool is_mode = arg == "--mode";
            if (*end != '\0' || value < (is_mode ? 0 : 1) || value > (is_mode ? 27 : 10000000)) {
                std::fprintf(stderr, "guard_bench: bad value for %s\n%s", arg.c_str(), kUsage);
                return 2;
            }
            (is_mode ? mode : arg == "--calls" ? calls_per_sample : repeat) = int(value);
        } else {
            std::fprintf(stderr, "guard_bench: unknown argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    auto guarded_library = open_or_exit(plugin_path);
    auto unguarded_library = open_or_exit(unguarded_path);
    contract::Object guarded(*guarded_library), unguarded(*unguarded_library);
    uint8_t first[4] = {128, 150, 200, 0}, second[4] = {64, 200, 100, 0}, dst[4] = {};
    const ParameterBlock params = contract::block(mode, 50);
    Calls guarded_calls{guarded.get(), dst, first, second, &params, calls_per_sample};
    Calls unguarded_calls{unguarded.get(), dst, first, second, &params, calls_per_sample};

    const auto states = contract::host_float_states();
    std::vector<double> best(states.size(), 1e30);
    double unguarded_best = 1e30;
    // Samples alternate between the two libraries, so a slow moment of the machine reaches both.
    for (int r = 0; r < repeat; ++r) {
        for (size_t s = 0; s < states.size(); ++s) {
            best[s] = std::min(best[s], sample_ns(states[s], guarded_calls));
            unguarded_best = std::min(unguarded_best, sample_ns(states[0], unguarded_calls));
        }
    }

    std::printf("# %s, mode %d, 1-pixel calls, ns per call (shortest of %d samples of %d calls)\n",
                plugin_path.c_str(), mode, repeat, calls_per_sample);
    std::printf("# unguarded (%s), default state: %.1f ns\n", unguarded_path.c_str(),
                unguarded_best);
    std::printf("%-40s %10s %10s\n", "# host state", "ns/call", "guard ns");
    double worst = 0;
    for (size_t s = 0; s < states.size(); ++s) {
        const double cost = best[s] - unguarded_best;
        worst = std::max(worst, cost);
        std::printf("%-40s %10.1f %10.1f\n", states[s].name, best[s], cost);
    }
    std::printf("worst guard cost: %.1f ns per call\n", worst);
    return 0;
}
