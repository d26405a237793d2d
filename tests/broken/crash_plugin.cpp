// A library of the plug-in interface whose object crashes in every operation: `veltrane validate`
// must report the crash of each check and carry on with the next.
#include <cstdint>

#ifdef _WIN32
#define EXPORT extern "C" __declspec(dllexport)
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

void crash() { __builtin_trap(); }

struct Object {
    void* const* table;
};

void* table[19];
Object object{table};

}  // namespace

EXPORT void* Create_Plugin() {
    for (void*& slot : table) slot = reinterpret_cast<void*>(&crash);
    return &object;
}
EXPORT int32_t GetCategory() { return 1; }
EXPORT const char* GetPluginID() { return "com.veltrane.crash"; }
EXPORT const char* GetPluginName() { return "Veltrane"; }
EXPORT void Release_Plugin(void*) {}
