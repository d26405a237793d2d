// Reads the export table of a Windows PE file (DLL or EXE, 32 or 64 bits) from the file's bytes,
// without loading it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veltrane {

struct PeExport {
    uint32_t ordinal;  // the export's ordinal: the table's base plus its index
    std::string name;  // empty for an export by ordinal only
    uint32_t rva;      // the address of the function, relative to the image base
};

struct PeExports {
    std::string module_name;  // the name recorded in the table
    uint32_t ordinal_base = 0;
    std::vector<PeExport> exports;  // in ordinal order
};

// True when the file starts like a PE file ("MZ" header).
bool looks_like_pe(const std::string& path);

// Parses the export table of `path`; on failure returns false and says why in `error`.
bool read_pe_exports(const std::string& path, PeExports& result, std::string& error);

}  // namespace veltrane
