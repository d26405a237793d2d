// What a plug-in owes the process it runs in, whoever built the host: the same bytes whatever
// floating-point state the calling thread has, with that state handed back; null from
// Create_Plugin when memory runs out, with nothing raised; and Process on a thread with a small
// stack. Each check works on any library of this interface. They are in the list of checks (checks.cpp).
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
// the host has raised, exceptions unmasked as some runtimes leave them, and all of it at once.
std::span<const HostFloatState> host_float_states();

// A thread's floating-point control state as read back: MXCSR, x87 control word, x87 status word.
struct FloatReadback {
    uint32_t mxcsr;
    uint16_t x87_control;
    uint16_t x87_status;
};

// Puts the calling thread in `state`, runs call(context), and reads the state right before and
// right after the call; then gives the thread back the state it had. `call` must not compute in
// floating point itself.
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

}  // namespace veltrane::contract
