// The five exported functions. Export names and ordinals are fixed by veltrane.def (Windows) and
// veltrane.map (ELF); nothing else leaves the library.
#include <cstdlib>
#include <new>

#include "PluginTest.h"
#include "constants.h"

using namespace veltrane;

namespace {

// The memory of one object, or null when there is none; never raises. A C++ exception must not
// leave the library: one thrown by a DLL with its own runtime cannot be caught by a host built
// with another, whose frames that runtime's unwinder cannot walk, so the host would be ended.
//
// On Windows the DLL links its C++ runtime statically: its global allocation operator is its own,
// no new-handler is ever installed in it, and it is malloc that throws on failure. Taking the
// memory from malloc directly gives the same memory and reports failure without creating an
// exception, which, with every allocation failing, the runtime could not even make.
//
// Natively the global operator is the process's, which the host may replace: its bad_alloc is
// caught here. A replacement may also return null, which the standard forbids and the compiler
// therefore assumes it never does; the empty asm hides the pointer's origin, so the check stays.
void* allocate_object() noexcept {
#ifdef _WIN32
    return std::malloc(sizeof(PluginTest));
#else
    void* memory;
    try {
        memory = ::operator new(sizeof(PluginTest));
    } catch (...) {
        return nullptr;
    }
    asm("" : "+r"(memory));
    return memory;
#endif
}

void free_object(void* memory) noexcept {
#ifdef _WIN32
    std::free(memory);
#else
    ::operator delete(memory);
#endif
}

}  // namespace

extern "C" {

// Null when memory is exhausted, the interface's one outcome that raises nothing.
IPlugin* Create_Plugin() {
    void* memory = allocate_object();
    if (memory == nullptr) return nullptr;
    return new (memory) PluginTest;
}

int32_t GetCategory() { return kCategory; }
const char* GetPluginID() { return kPluginID; }
const char* GetPluginName() { return kPluginName; }

// The object owns nothing, so it is freed without running anything of its own first.
void Release_Plugin(IPlugin* plugin) { free_object(plugin); }

}  // extern "C"
