// The plug-in as a guest in a host's process. The checks `veltrane validate` runs on any plug-in
// (host floating-point states, a failing allocator, a small thread stack) run in test_contract;
// host_tests shows that a build which keeps the caller's floating-point state fails the first.
// Here ours is held to more than a host can ask of any plug-in.
#include <cstring>

#include "contract/guest_checks.h"
#include "contract/support.h"
#include "support/plugin_under_test.h"

namespace veltrane::testing {
namespace {

// Stricter than a host can ask of any plug-in: ours hands back the whole control state, its
// status flags included (the host's raised ones kept, none of its own added but MXCSR's inexact,
// which nearly every operation raises), after modes that divide by zero, overflow and call pow;
// an x87 exception the host left pending is still pending.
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
    for (const contract::HostFloatState& state : contract::host_float_states()) {
        for (int mode : {5, 6, 7, 16, 20}) {
            for (int32_t height : {1, 256}) {
                Call call{plugin.get(), dst.data(), first.data(), second.data(), 256, height,
                          contract::block(mode, 60)};
                contract::FloatReadback before, after;
                contract::run_in_float_state(
                    state,
                    [](void* c) {
                        Call& p = *static_cast<Call*>(c);
                        p.plugin->Process(p.dst, p.first, p.second, p.width, p.height, &p.params);
                    },
                    &call, before, after);
                const std::string where = std::string(state.name) + ", " + contract::mode_name(mode) +
                                          ", 256 x " + std::to_string(height);
                EXPECT_EQ(after.mxcsr, before.mxcsr | 0x20) << where;
                EXPECT_EQ(after.traps, 0u) << where;
                EXPECT_EQ(after.x87_control, before.x87_control) << where;
                EXPECT_EQ(after.x87_status & 0xFF, before.x87_status & 0xFF) << where;
                EXPECT_EQ(before.x87_status & 0x3F, state.x87_flags) << where << ": the state set";
            }
        }
    }
}

}  // namespace
}  // namespace veltrane::testing
