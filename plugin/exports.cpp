// The five exported functions. Export names and ordinals are fixed by veltrane.def (Windows) and
// veltrane.map (ELF); nothing else leaves the library.
#include <new>

#include "PluginTest.h"
#include "constants.h"

using namespace veltrane;

namespace {

// std::bad_alloc whose message is the one hosts of this interface expect.
class BadAllocation final : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "bad allocation"; }
};

}  // namespace

extern "C" {

IPlugin* Create_Plugin() {
    void* memory;
    try {
        memory = ::operator new(sizeof(PluginTest));
    } catch (const std::bad_alloc&) {
        throw BadAllocation();
    }
    if (memory == nullptr) return nullptr;  // a replaced operator new may return null
    return new (memory) PluginTest;
}

int32_t GetCategory() { return kCategory; }
const char* GetPluginID() { return kPluginID; }
const char* GetPluginName() { return kPluginName; }

// The object owns nothing, so it is freed without running anything of its own first.
void Release_Plugin(IPlugin* plugin) { ::operator delete(plugin); }

}  // extern "C"
