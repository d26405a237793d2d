// The floating-point environment the entry points compute in, whatever the calling thread had.
//
// Hosts come from other compilers and runtimes: some run with another rounding mode, with
// flush-to-zero, with exceptions unmasked or with the x87 unit at another precision. The modes are
// defined in round-to-nearest with every exception masked, and the table passes evaluate byte
// pairs an image may not contain, so the plug-in sets its own state once per call and hands the
// caller's back exactly on return.
#pragma once

#include <cstdint>

namespace veltrane {

// Round to nearest, no flush-to-zero, no denormals-are-zero, every exception masked.
inline constexpr uint32_t kPluginMxcsr = 0x1F80;

// Every exception masked, round to nearest, and the precision the platform's own code expects:
// 53 bits on Windows (the system's default), 64 bits elsewhere. Only the library's pow on 32-bit
// Windows computes on the x87 unit; float and double results pass through it there as well.
#ifdef _WIN32
inline constexpr uint16_t kPluginX87Control = 0x027F;
#else
inline constexpr uint16_t kPluginX87Control = 0x037F;
#endif

// The caller's MXCSR, x87 control word and x87 status word, saved on construction, replaced by the
// plug-in's, and restored on destruction. Flags raised in between are dropped: the caller gets its
// own status flags back, so nothing raised here becomes a pending x87 exception (an unmasked flag
// traps at the caller's next x87 instruction).
class FloatEnvironment {
public:
#ifndef VELTRANE_KEEP_HOST_FLOAT_STATE
    FloatEnvironment() noexcept {
        asm volatile("stmxcsr %0" : "=m"(mxcsr_));
        asm volatile("fnstcw %0" : "=m"(x87_control_));
        asm volatile("fnstsw %0" : "=m"(x87_status_));
        // Loading a control register stalls the pipeline for a while; most callers already have
        // the plug-in's state. Masking every x87 exception first also keeps a flag the caller
        // left pending from trapping inside the plug-in.
        if (x87_control_ != kPluginX87Control) {
            asm volatile("fldcw %0" : : "m"(kPluginX87Control) : "memory");
        }
        if ((mxcsr_ & ~kMxcsrFlags) != kPluginMxcsr) {
            asm volatile("ldmxcsr %0" : : "m"(kPluginMxcsr) : "memory");
        }
    }

    ~FloatEnvironment() {
        uint16_t status;
        asm volatile("fnstsw %0" : "=m"(status) : : "memory");
        if (((status ^ x87_status_) & kX87Flags) != 0) {
            restore_x87_environment();
        } else if (x87_control_ != kPluginX87Control) {
            asm volatile("fldcw %0" : : "m"(x87_control_) : "memory");
        }
        uint32_t mxcsr;
        asm volatile("stmxcsr %0" : "=m"(mxcsr) : : "memory");
        if (mxcsr != mxcsr_) asm volatile("ldmxcsr %0" : : "m"(mxcsr_) : "memory");
    }
#else
    // A deliberately broken test build (tests/CMakeLists.txt) computes in whatever state the
    // caller left, the fault `veltrane validate` must report.
    FloatEnvironment() noexcept {}
    ~FloatEnvironment() {}
#endif

    FloatEnvironment(const FloatEnvironment&) = delete;
    FloatEnvironment& operator=(const FloatEnvironment&) = delete;

private:
    static constexpr uint16_t kX87Flags = 0x3F;   // IE DE ZE OE UE PE
    static constexpr uint32_t kMxcsrFlags = 0x3F;  // the same six in MXCSR

    // The status word can only be written whole, through the x87 environment: the caller's
    // control and status words go back in, the tag word and the rest stay as they are now.
    [[gnu::noinline, gnu::cold]] void restore_x87_environment() const {
        struct {
            uint32_t control, status, tags, rest[4];
        } environment;
        asm volatile("fnstenv %0" : "=m"(environment));
        environment.control = (environment.control & 0xFFFF0000u) | x87_control_;
        environment.status = (environment.status & 0xFFFF0000u) | x87_status_;
        asm volatile("fldenv %0" : : "m"(environment));
    }

    uint32_t mxcsr_;
    uint16_t x87_control_;
    uint16_t x87_status_;
};

}  // namespace veltrane
