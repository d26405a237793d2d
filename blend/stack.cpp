#include "stack.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace veltrane {

#ifdef _WIN32

// The low end of the thread's stack reservation is the DeallocationStack field of its thread
// environment block, which fibers keep up to date. The committed part grows page by page from the
// top as the guard page is touched; only the reservation bounds it. Its last pages are the
// system's reserve for handling a stack overflow, which the margin below leaves alone.
bool stack_has_room(size_t bytes) {
    constexpr uintptr_t kOverflowReserve = 16 * 1024;
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t low;
#ifdef _WIN64
    asm("movq %%gs:0x1478, %0" : "=r"(low));
#else
    asm("movl %%fs:0xE0C, %0" : "=r"(low));
#endif
    return low != 0 && sp > low && sp - low >= bytes + kOverflowReserve;
}

#else

namespace {

constexpr uintptr_t kPage = 4096;

// Whether every page from `low` up to the caller's frame can be read: a thread's stack is one
// mapping with an inaccessible guard at its low end, and below the guard lies some other mapping.
// process_vm_readv on this process reads one byte of each page and stops at the first that is not
// there, without a fault.
bool pages_readable(uintptr_t low, uintptr_t high) {
    constexpr size_t kBatch = 64;
    iovec remote[kBatch];
    char sink[kBatch];
    for (uintptr_t page = low & ~(kPage - 1); page < high;) {
        size_t n = 0;
        for (; n < kBatch && page < high; ++n, page += kPage) {
            remote[n] = {reinterpret_cast<void*>(page), 1};
        }
        const iovec local = {sink, n};
        if (process_vm_readv(getpid(), &local, 1, remote, n, 0) != static_cast<ssize_t>(n)) {
            return false;
        }
    }
    return true;
}

// The main thread's stack is mapped only as far as it has been used, and the kernel grows it on
// demand up to RLIMIT_STACK, counted from its top (where the auxiliary vector's program name is
// stored, in the last page).
bool main_stack_has_room(uintptr_t sp, size_t bytes) {
    const uintptr_t name = getauxval(AT_EXECFN);
    rlimit limit;
    if (name == 0 || getrlimit(RLIMIT_STACK, &limit) != 0) return false;
    const uintptr_t top = (name | (kPage - 1)) + 1;
    if (sp > top) return false;
    const uintptr_t used = top - sp;
    if (limit.rlim_cur == RLIM_INFINITY) return used < (uintptr_t{1} << 30);
    return used <= limit.rlim_cur && limit.rlim_cur - used >= bytes;
}

}  // namespace

bool stack_has_room(size_t bytes) {
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp < bytes) return false;
    return pages_readable(sp - bytes, sp) || main_stack_has_room(sp, bytes);
}

#endif

}  // namespace veltrane
