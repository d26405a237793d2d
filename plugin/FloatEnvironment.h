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

// The caller's MXCSR and x87 state, saved on construction, replaced by the plug-in's, and restored
// on destruction: MXCSR's control bits and the x87 control and status words exactly as they were,
// so nothing raised here becomes a pending x87 exception (an unmasked flag traps at the caller's
// next x87 instruction). MXCSR's status flags come back as the caller had them, except that the
// call may leave the inexact flag raised, as nearly every floating-point operation does; an SSE
// flag never traps later, it only records.
//
// Cost (bench/guard_bench, 1-pixel calls): the stores of the caller's state are cheap. A load of
// MXCSR is cheap only while the status flags it loads include every flag raised since: one that
// lowers a flag, and the next read of MXCSR, take some 80 ns. So MXCSR is read once, on entry; the
// plug-in's own value is loaded only where the caller's control bits differ, with the caller's
// flags and inexact raised; on exit the caller's value with inexact raised is loaded without
// reading back what the call left (reading it there costs some 300 ns). The x87 control word is
// loaded only where the caller's differs, and the x87 environment rewritten only where the call
// changed an x87 flag.
//
// A caller may enter with an x87 exception pending: a flag raised that its control word unmasks.
// The next waiting x87 instruction would trap, and fldcw is one. Natively no x87 instruction that
// waits runs in the plug-in (x86-64 code computes on SSE), so its x87 state is left alone. The
// 32-bit build computes on the x87 unit (results pass through it, pow works in it) and takes the
// slow way: fnstenv, which waits for nothing, saves the whole x87 environment and masks every
// exception, fnclex clears the flags, and on exit fldenv gives the caller its whole environment
// back, the exception pending again for the caller's own next x87 instruction (some 100 ns).
class FloatEnvironment {
public:
#ifndef VELTRANE_KEEP_HOST_FLOAT_STATE
    FloatEnvironment() noexcept {
        asm volatile("stmxcsr %0" : "=m"(mxcsr_));
        asm volatile("fnstcw %0" : "=m"(x87_control_));
        asm volatile("fnstsw %0" : "=m"(x87_status_));
        if (__builtin_expect(pending(x87_control_, x87_status_), 0)) {
            save_pending_environment();
        } else if (x87_control_ != kPluginX87Control) {
            asm volatile("fldcw %0" : : "m"(kPluginX87Control) : "memory");
        }
        if ((mxcsr_ & ~kMxcsrFlags) != kPluginMxcsr) {
            const uint32_t own = kPluginMxcsr | (mxcsr_ & kMxcsrFlags) | kMxcsrInexact;
            asm volatile("ldmxcsr %0" : : "m"(own) : "memory");
        }
    }

    ~FloatEnvironment() {
        if (__builtin_expect(x87_ != X87::Kept, 0)) {
#ifndef __x86_64__
            if (x87_ == X87::Saved) asm volatile("fldenv %0" : : "m"(environment_) : "memory");
#endif
        } else {
            uint16_t status;
            asm volatile("fnstsw %0" : "=m"(status) : : "memory");
            if (((status ^ x87_status_) & kX87Flags) != 0) {
                restore_x87_environment();
            } else if (x87_control_ != kPluginX87Control) {
                asm volatile("fldcw %0" : : "m"(x87_control_) : "memory");
            }
        }
        const uint32_t caller = mxcsr_ | kMxcsrInexact;
        asm volatile("ldmxcsr %0" : : "m"(caller) : "memory");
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
    static constexpr uint16_t kX87Flags = 0x3F;       // IE DE ZE OE UE PE
    static constexpr uint16_t kX87Summary = 0x80;     // ES: an unmasked flag is raised
    static constexpr uint32_t kMxcsrFlags = 0x3F;     // the same six in MXCSR
    static constexpr uint32_t kMxcsrInexact = 0x20;   // PE

    // The x87 environment as fnstenv stores it in 32-bit protected mode.
    struct X87Environment {
        uint32_t control, status, tags, rest[4];
    };

    // What the entry did with the x87 state: set the plug-in's control word where it differed
    // (restored by the exit), left it alone (an exception pending, natively), or saved the whole
    // environment (an exception pending, 32-bit build).
    enum class X87 : uint8_t { Kept, Untouched, Saved };

    static bool pending(uint16_t control, uint16_t status) {
        return ((status & ~control & kX87Flags) | (status & kX87Summary)) != 0;
    }

    [[gnu::noinline, gnu::cold]] void save_pending_environment() {
#ifdef __x86_64__
        x87_ = X87::Untouched;
#else
        asm volatile("fnstenv %0\n\tfnclex" : "=m"(environment_) : : "memory");
        asm volatile("fldcw %0" : : "m"(kPluginX87Control) : "memory");
        x87_ = X87::Saved;
#endif
    }

    // The status word can only be written whole, through the x87 environment: the caller's
    // control and status words go back in, the tag word and the rest stay as they are now.
    [[gnu::noinline, gnu::cold]] void restore_x87_environment() const {
        X87Environment environment;
        asm volatile("fnstenv %0" : "=m"(environment));
        environment.control = (environment.control & 0xFFFF0000u) | x87_control_;
        environment.status = (environment.status & 0xFFFF0000u) | x87_status_;
        asm volatile("fldenv %0" : : "m"(environment));
    }

    uint32_t mxcsr_;
    uint16_t x87_control_;
    uint16_t x87_status_;
    X87 x87_ = X87::Kept;
#ifndef __x86_64__
    X87Environment environment_;
#endif
};

}  // namespace veltrane
