// What a plug-in owes the process it runs in, whoever built the host: the same bytes whatever
// floating-point state the calling thread has, with that state handed back; null from
// Create_Plugin when memory runs out, with nothing raised; Process on a thread with a small
// stack, on stacks without a guard page and under a system-call filter; and a load that installs
// nothing in the host. Each check works on any library of this interface. They are in the list
// of checks (checks.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "contract/check.h"

namespace veltrane::contract {

// A floating-point state a host thread may call with: its MXCSR (status flags included), its x87
// control word and the x87 exception flags it has raised.
struct HostFloatState {
    const char* name;
    uint32_t mxcsr;
    uint16_t x87_control;
    uint16_t x87_flags;
};

// The table of host states. The first is the platform's default (round to nearest, every
// exception masked, x87 at 53 bits on Windows and 64 bits elsewhere); then the other three
// rounding modes, flush-to-zero with denormals-are-zero, x87 precision 24, 53 and 64 bits, flags
// the host has raised, exceptions unmasked as some runtimes leave them, all of it at once, and an
// x87 exception pending (flags raised that the control word unmasks).
std::span<const HostFloatState> host_float_states();

// A thread's floating-point control state as read back: MXCSR, x87 control word, x87 status word.
// run_in_float_state fills `traps` of the readback after the call: how often an x87 exception the
// host left pending trapped during the call (each caught, counted and let go on), and where the
// last did.
struct FloatReadback {
    uint32_t mxcsr;
    uint16_t x87_control;
    uint16_t x87_status;
    uint32_t traps = 0;
    uintptr_t trap_address = 0;
};

// Puts the calling thread in `state`, runs call(context), and reads the state right before and
// right after the call; then gives the thread back the state it had. `call` must not compute in
// floating point itself. In a state with an exception pending, a floating-point trap during the
// call is caught and counted in after.traps.
void run_in_float_state(const HostFloatState& state, void (*call)(void*), void* context,
                        FloatReadback& before, FloatReadback& after);

// The stack a thread of check_small_stack is created with.
inline constexpr size_t kSmallStackBytes = 64 * 1024;

// Under every state of the table: Process stores the bytes it stores under the default state, for
// all 65,536 byte pairs of every mode at a few opacities, in one 256 x 256 call (large enough for
// any pass) and in calls of 512 pixels; DrawLabel paints what it paints under the default state;
// and each call hands back MXCSR's control bits and the x87 control word it was given, with no
// x87 exception flag raised that the host has unmasked (a pending exception in the host).
Verdict check_host_float_states(Subject& s, Findings& f);

// Create_Plugin while every allocator the library can reach fails: it returns null, raises
// nothing, and the host goes on. On Windows the library's imports of the C runtime's and the
// system's allocation functions are redirected to functions that return null; natively the
// process's global operator new fails, once by throwing bad_alloc and once by returning null.
Verdict check_failing_allocator(Subject& s, Findings& f);

// Process of a 1920 x 1080 image in every mode on a thread created with a 64 KiB stack (on
// Windows a 64 KiB reserve) stores the bytes it stores on the calling thread.
Verdict check_small_stack(Subject& s, Findings& f);

// Process of every mode on the all-pairs image, on 64 KiB stacks with nothing inaccessible below
// them and 256 KiB of canary bytes there instead: natively a ucontext coroutine, a signal handler
// on an alternate stack and a thread given its stack by the host; on Windows a stack switched to
// without the system knowing, and a fiber of a 64 KiB reserve (a stack the system describes).
// The canary bytes must stay as they were, and the stored bytes be those of the calling thread.
Verdict check_guardless_stack(Subject& s, Findings& f);

// Natively: in a child process under a system-call filter that lets through read, write and exit
// only, Process of every mode at 1x1, 64x64, 256x256 and 1024x1024 makes no system call (each
// one the filter refused is reported by name) and stores the bytes it stores without the filter.
Verdict check_system_call_filter(Subject& s, Findings& f);

// On Windows: a vectored exception handler the host registers still sees the exception that
// names a thread (0x406D1388) after loading a copy of the library (a module of its own, loaded
// after the handler), on a thread started since, and after unloading the copy: loading the
// library installs no handler of its own.
Verdict check_quiet_load(Subject& s, Findings& f);

}  // namespace veltrane::contract
