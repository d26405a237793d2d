// The plug-in as a guest in a host's process: the host floating-point states, a failing
// allocator and a small thread stack, through the checks `veltrane validate` runs on any plug-in.
// host_tests shows that a build which keeps the caller's floating-point state fails the first.
#include <cstring>

#include "host/guest_checks.h"
#include "plugin_under_test.h"

namespace veltrane::testing {
namespace {

// Runs a check, collecting its lines for the failure message.
struct Outcome {
    GuestVerdict verdict;
    std::string details;
};

Outcome run(GuestVerdict (*check)(PluginLibrary&, const DetailSink&)) {
    Outcome outcome;
    outcome.verdict = check(library(), [&](const std::string& line) {
        outcome.details += line + "\n";
    });
    return outcome;
}

TEST(Guest, SameBytesAndLabelUnderEveryHostFloatState) {
    const Outcome o = run(check_host_float_states);
    EXPECT_EQ(o.verdict, GuestVerdict::Pass) << o.details;
}

// Stricter than a host can ask of any plug-in: ours hands back the whole control state, its
// status flags included (the host's raised ones kept, none of its own added), after modes that
// divide by zero, overflow and call pow.
TEST(Guest, HandsBackTheCallersStateExactly) {
    PluginObject plugin;
    std::vector<uint8_t> first(256 * 256 * 4), second(first.size()), dst(first.size());
    for (size_t p = 0; p < 256 * 256; ++p) {
        std::memset(&first[p * 4], int(p >> 8), 4);
        std::memset(&second[p * 4], int(p & 0xFF), 4);
    }
    struct Call {
        IPlugin* plugin;
        uint8_t* dst;
        const uint8_t* first;
        const uint8_t* second;
        int32_t width, height;
        ParameterBlock params;
    };
    for (const HostFloatState& state : host_float_states()) {
        for (int mode : {5, 6, 7, 16, 20}) {
            for (int32_t height : {1, 256}) {
                Call call{plugin.get(), dst.data(), first.data(), second.data(), 256, height,
                          make_block(mode, 60)};
                FloatReadback before, after;
                run_in_float_state(
                    state,
                    [](void* c) {
                        Call& p = *static_cast<Call*>(c);
                        p.plugin->Process(p.dst, p.first, p.second, p.width, p.height, &p.params);
                    },
                    &call, before, after);
                const std::string where = std::string(state.name) + ", " + mode_names()[mode] +
                                          ", 256 x " + std::to_string(height);
                EXPECT_EQ(after.mxcsr, before.mxcsr) << where;
                EXPECT_EQ(after.x87_control, before.x87_control) << where;
                EXPECT_EQ(after.x87_status & 0xFF, before.x87_status & 0xFF) << where;
                EXPECT_EQ(before.x87_status & 0x3F, state.x87_flags) << where << ": the state set";
            }
        }
    }
}

TEST(Guest, CreatePluginGivesNullWhileAllocationFails) {
#ifdef _WIN32
    // The DLL's imports of malloc and the other allocation functions return null meanwhile.
    const Outcome o = run(check_failing_allocator);
    EXPECT_EQ(o.verdict, GuestVerdict::Pass) << o.details;
#else
    GTEST_SKIP() << "natively internal_tests replaces the process's operator new";
#endif
}

// 1920 x 1080 in every mode on a thread with a 64 KiB stack (under Wine, whose threads get at least
// 1 MiB, with all but 64 KiB of it used up first) stores the bytes of the calling thread.
TEST(Guest, ProcessOnA64KiBStack) {
    const Outcome o = run(check_small_stack);
    EXPECT_EQ(o.verdict, GuestVerdict::Pass) << o.details;
    std::printf("%s", o.details.c_str());
}

}  // namespace
}  // namespace veltrane::testing
