// The stack left to the calling thread, for passes that keep large tables on it.
#pragma once

#include <cstddef>

namespace veltrane {

// Whether `bytes` of stack below the caller's frame are there to use on this thread; false when
// that cannot be told. Makes no allocation; on Linux one or two system calls, on Windows none.
bool stack_has_room(size_t bytes);

}  // namespace veltrane
