// The import address table of a loaded Windows module: which functions it takes from which DLL by
// name, and where the loader put each address. Checks and the command point single slots at
// stand-ins of their own (a failing allocator, a guarded heap, a recorder of TextOutA) and put
// them back afterwards.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <vector>

namespace veltrane {

struct NamedImport {
    const char* dll;   // as the module names it, e.g. "msvcrt.dll"
    const char* name;  // the function, e.g. "malloc"
    void** slot;       // the address the module calls through
};

// Every import of `module` that names its function. Imports by ordinal, and those of descriptors
// without a name table, cannot be told apart and are left out.
std::vector<NamedImport> named_imports(HMODULE module);

// Writes `value` into an import slot, which the loader may have left read-only.
void write_import_slot(void** slot, void* value);

}  // namespace veltrane
#endif
