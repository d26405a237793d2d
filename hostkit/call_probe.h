// Calls a function of a 32-bit Windows library with full control of the stack, and reports what
// the call did to it: how many argument words the function removed, and whether the registers a
// callee must preserve (EBX, ESI, EDI, EBP) survived. i686 only.
#pragma once

#include <cstdint>

namespace veltrane {

struct ProbeResult {
    uint32_t eax;            // the function's 32-bit result
    int32_t words_removed;   // argument words the function popped (callee-pop conventions)
    bool registers_kept;     // EBX, ESI, EDI and EBP as they were before the call
};

// Calls `fn` with `count` argument words, words[0] nearest the return address, and `self` in ECX
// (as __thiscall passes the object; ignored by plain functions). ESP modulo 16 equals `misalign`
// (0, 4, 8 or 12) at the call instruction, so hosts that keep only 4-byte alignment can be mimicked.
ProbeResult probe_call(const void* fn, void* self, const uint32_t* words, int count, int misalign);

}  // namespace veltrane
