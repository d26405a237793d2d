/*
 * Walks the import descriptors of a module already mapped in memory. It pairs each descriptor's
 * name table with its address table entry by entry and collects the slots of imports named by
 * function. write_import_slot changes one such slot.
 */
#include "ImportTable.h"

#include <cstdint>

namespace veltrane {

std::vector<NamedImport> named_imports(HMODULE module) {
    std::vector<NamedImport> found;
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return found;
    // The descriptor list ends at an entry whose Name is 0.
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        if (d->OriginalFirstThunk == 0) continue;
        const char* dll = reinterpret_cast<const char*>(base + d->Name);
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // The name table (OriginalFirstThunk) and the loader-filled address table (FirstThunk) are
        // walked in step and end together at a zero entry.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            found.push_back({dll, reinterpret_cast<const char*>(by_name->Name),
                             reinterpret_cast<void**>(&slots->u1.Function)});
        }
    }
    return found;
}

void write_import_slot(void** slot, void* value) {
    DWORD protection;
    // The slot's previous protection is restored after the write.
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

}  // namespace veltrane
