/*
 * Hands out memory blocks that each sit in a mapping of their own, with one inaccessible page on
 * either side of a read-write span. While switched on, `allocate()` records each block in a fixed
 * table of 256 entries; entries are never reused, so `blocks_made()` counts every block since the
 * start. `release()` seals a block's whole mapping and leaves it mapped, so `describe_fault()` can
 * still place a later touch "after it was freed". Writers take a spin lock on the table, while
 * `describe_fault()` reads it without one.
 */
#include "guarded_heap.h"

#include "hostkit/GuardedBuffer.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace veltrane::contract::guarded_heap {

namespace {

// A check makes a handful of blocks; beyond this many, allocate() declines.
constexpr int kMostBlocks = 256;

// `base` and `mapped` cover the whole mapping, guard pages included; `data` and `bytes` are what
// the caller got.
struct Block {
    uint8_t* base;   // the mapping, guard pages included
    size_t mapped;
    uint8_t* data;
    size_t bytes;
    const char* call;  // which call allocated it
    bool freed;
};

Block blocks[kMostBlocks];
std::atomic<int> used{0};       // entries of `blocks` taken
std::atomic<int> live{0};       // of them not freed
std::atomic_flag busy = ATOMIC_FLAG_INIT;
std::atomic<bool> on{false};
Flush placement = Flush::End;
const char* current_call = "";


// The table is touched by whichever thread allocates; a spin lock needs no allocation itself.
struct Lock {
    Lock() {
        while (busy.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Lock() { busy.clear(std::memory_order_release); }
};

void make_inaccessible(uint8_t* at, size_t bytes) {
#ifdef _WIN32
    DWORD previous;
    VirtualProtect(at, bytes, PAGE_NOACCESS, &previous);
#else
    mprotect(at, bytes, PROT_NONE);
#endif
}

}  // namespace

void switch_on(Flush flush, const char* call) {
    placement = flush;
    current_call = call;
    on.store(true);
}

void switch_off() { on.store(false); }

void* allocate(size_t bytes, size_t alignment) {
    if (!on.load()) return nullptr;
    // With no alignment given, 24 bytes get 8 (24 % 16 is 8, and 24 % 8 is 0), 7 bytes get 1, and
    // 0 bytes fall all the way to 1.
    if (alignment == 0) {
        // An object's size is a multiple of its alignment: this alignment fits whatever the
        // block holds, and puts its end right at the guard page.
        alignment = 16;
        while (alignment > 1 && (bytes == 0 || bytes % alignment != 0)) alignment /= 2;
    }
    const size_t page = page_size();
    // An alignment larger than a page cannot be met inside a page-aligned span, and blocks above 1
    // GiB are declined.
    if (alignment > page || bytes > (size_t{1} << 30)) return nullptr;
    // Rounds up to whole pages, with alignment − 1 spare so rounding down can never leave the
    // span. With 4096-byte pages, 24 bytes at alignment 8 take one page and 12288 bytes mapped; 0
    // bytes still get one page.
    const size_t inner = (bytes + alignment - 1 + page - 1) / page * page + (bytes == 0 ? page : 0);
    const size_t mapped = inner + 2 * page;
    Lock lock;
    // Tested under the lock, so two threads cannot both take the last entry.
    if (used.load() >= kMostBlocks) return nullptr;
#ifdef _WIN32
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, mapped, MEM_RESERVE | MEM_COMMIT,
                                                    PAGE_NOACCESS));
    if (base == nullptr) return nullptr;
    DWORD previous;
    VirtualProtect(base + page, inner, PAGE_READWRITE, &previous);
#else
    void* mapping = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(mapping);
    mprotect(base + page, inner, PROT_READ | PROT_WRITE);
#endif
    uint8_t* data = base + page;
    // With 24 bytes at alignment 8, `data` is the span's end minus 24, so the last byte touches
    // the trailing guard page. An explicit alignment that does not divide `bytes` leaves up to
    // alignment − 1 bytes of slack.
    if (placement == Flush::End) {
        const uintptr_t end = reinterpret_cast<uintptr_t>(base + page + inner);
        data = reinterpret_cast<uint8_t*>((end - bytes) & ~(uintptr_t(alignment) - 1));
    }
    blocks[used.load()] = {base, mapped, data, bytes, current_call, false};
    used.fetch_add(1);
    live.fetch_add(1);
    return data;
}

bool release(void* block) {
    if (block == nullptr || used.load() == 0) return false;
    Lock lock;
    for (int i = 0; i < used.load(); ++i) {
        Block& b = blocks[i];
        if (b.data != block || b.freed) continue;
        b.freed = true;
        live.fetch_sub(1);
        // The whole mapping is sealed and never unmapped, so no later block gets this address, and
        // touching it faults.
        make_inaccessible(b.base, b.mapped);
        return true;
    }
    return false;
}

bool owns(const void* block, size_t& bytes) {
    if (block == nullptr || used.load() == 0) return false;
    Lock lock;
    for (int i = 0; i < used.load(); ++i) {
        // On false, `bytes` keeps whatever value the caller passed in.
        if (blocks[i].data == block && !blocks[i].freed) {
            bytes = blocks[i].bytes;
            return true;
        }
    }
    return false;
}

size_t live_blocks() { return static_cast<size_t>(live.load()); }
size_t blocks_made() { return static_cast<size_t>(used.load()); }

// Takes no lock and allocates nothing, so it does not wait on a lock held by the thread that
// faulted.
bool describe_fault(const void* address, const char* access, char* line, size_t size) {
    const auto* at = static_cast<const uint8_t*>(address);
    for (int i = 0; i < used.load(); ++i) {
        const Block& b = blocks[i];
        if (at < b.base || at >= b.base + b.mapped) continue;
        const char* after = b.freed ? " after it was freed" : "";
        if (at < b.data) {
            std::snprintf(line, size, "%s %zu byte(s) before the start of the %zu-byte block %s "
                          "allocated%s", access, size_t(b.data - at), b.bytes, b.call, after);
        } else if (at >= b.data + b.bytes) {
            // The +1 counts the faulting byte itself: touching data + 8 + 3 in an 8-byte block
            // reports 4 bytes past the end.
            std::snprintf(line, size, "%s %zu byte(s) past the end of the %zu-byte block %s "
                          "allocated%s", access, size_t(at - (b.data + b.bytes)) + 1, b.bytes,
                          b.call, after);
        } else {
            std::snprintf(line, size, "%s byte %zu of the %zu-byte block %s allocated%s", access,
                          size_t(at - b.data), b.bytes, b.call, after);
        }
        return true;
    }
    return false;
}

}  // namespace veltrane::contract::guarded_heap
