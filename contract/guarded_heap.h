// An allocator that places each block between inaccessible pages, for the heap-guard check: a
// plug-in that writes or reads even one byte outside the block it was given, or touches a block
// after freeing it, faults at once instead of landing in the allocator's slack.
//
// It hands out blocks only while switched on. Natively the veltrane program's own global operator
// new and delete come here first (host/heap_hooks.cpp), so a plug-in's allocations reach it
// through the operators it imports; on Windows the check points the library's imports of the C
// runtime's allocator here. Any program without those hooks simply never gets a guarded block.
#pragma once

#include <cstddef>

namespace veltrane::contract::guarded_heap {

// Which end of a block touches its guard page; the other end has the rest of its page as slack.
enum class Flush { End, Start };

// From now on allocate() places blocks, flushed as `flush`, for calls of `call` ("Create_Plugin").
void switch_on(Flush flush, const char* call);
void switch_off();

// A block of `bytes` aligned to `alignment` (0: the largest power of two, at most 16, that
// divides `bytes`) between guard pages, or null when switched off or out of room.
void* allocate(size_t bytes, size_t alignment = 0);

// Frees `block` when it is one of ours (its pages stay inaccessible, so that a later touch
// faults) and says so; false: not ours, the caller's own allocator frees it.
bool release(void* block);

// Whether `block` is one of ours not freed yet, and its size.
bool owns(const void* block, size_t& bytes);

// The number of our blocks not freed yet, and all made since the start.
size_t live_blocks();
size_t blocks_made();

// One line for a fault at `address` when it lies in or around one of our blocks ("wrote 4
// byte(s) past the end of the 8-byte block Create_Plugin allocated"); false otherwise.
// `access` is "wrote", "read" or "touched". Safe in a signal handler.
bool describe_fault(const void* address, const char* access, char* line, size_t size);

}  // namespace veltrane::contract::guarded_heap
