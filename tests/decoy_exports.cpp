// A library exporting the plug-in's five names with other answers. Loaded into the global scope
// first, it would take the place of the plug-in's own functions wherever the plug-in calls its
// exports through the dynamic linker.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void* Create_Plugin() { return nullptr; }
EXPORT int32_t GetCategory() { return 7; }
EXPORT const char* GetPluginID() { return "com.decoy.decoy"; }
EXPORT const char* GetPluginName() { return "Decoy"; }
EXPORT void Release_Plugin(void*) {}
