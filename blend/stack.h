// The stack left to the calling thread, for passes that keep large tables on it.
#pragma once

#include <cstddef>

namespace veltrane {

// Whether `bytes` of stack below the caller's frame certainly belong to the stack this thread
// runs on, as the thread itself describes it. Reads a few words of memory: no system call, no
// lock, no allocation.
//
// On Windows the thread's environment block holds the bounds of its stack reservation (kept up
// to date by fibers): room is certain when the frame lies inside that reservation with `bytes`,
// the guard page and the system's overflow reserve between it and the reservation's low end. A
// stack the host switched to without telling the system (a hand-made coroutine) lies outside and
// gets false.
//
// Elsewhere false: nothing a thread can read without a system call or a lock says where its stack
// ends. A coroutine's stack taken from the heap, a signal handler's alternate stack or a stack a
// host gave a thread of its own may have no inaccessible page below it and the host's memory right
// there; memory that is readable tells nothing about whose it is.
bool stack_has_room(size_t bytes);

}  // namespace veltrane
