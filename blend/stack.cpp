#include "stack.h"

#include <cstdint>

namespace veltrane {

#ifdef _WIN32

// NT_TIB.StackBase is the top of the thread's stack, DeallocationStack the low end of its
// reservation. The committed part grows page by page from the top as the guard page above the
// uncommitted part is touched; only the reservation bounds it. Its last pages are the system's
// reserve for handling a stack overflow (SetThreadStackGuarantee can raise it), which the margin
// leaves alone together with the guard page.
bool stack_has_room(size_t bytes) {
    constexpr uintptr_t kGuardAndReserve = 4096 + 16 * 1024;
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t high, low;
#ifdef _WIN64
    asm("movq %%gs:0x8, %0" : "=r"(high));
    asm("movq %%gs:0x1478, %0" : "=r"(low));
#else
    asm("movl %%fs:0x4, %0" : "=r"(high));
    asm("movl %%fs:0xE0C, %0" : "=r"(low));
#endif
    if (low == 0 || sp <= low || sp > high) return false;
    return sp - low >= bytes && sp - low - bytes >= kGuardAndReserve;
}

#else

bool stack_has_room(size_t) { return false; }

#endif

}  // namespace veltrane
