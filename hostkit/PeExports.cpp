/*
 * Parses a PE file's export table from its bytes alone. The whole file is read into memory, and a
 * bounds-checked Reader follows the MZ header to the PE signature, the COFF and optional headers,
 * the data directories and the section table. Relative addresses are turned into file offsets
 * through the sections, and then the export directory's name, ordinal and address tables are read.
 * Any read that would leave the file ends the parse with a reason in error.
 */
#include "PeExports.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace veltrane {

namespace {

// ok is false when the file cannot be opened or a read error occurs; the bytes read so far are
// still returned.
std::vector<uint8_t> read_bytes(const std::string& path, bool& ok) {
    std::vector<uint8_t> bytes;
    FILE* file = open_file(path, "rb");
    ok = file != nullptr;
    if (!ok) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    ok = std::ferror(file) == 0;
    std::fclose(file);
    return bytes;
}

// Little-endian reads that fail, rather than overrun, at the end of the file.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool u16(uint64_t at, uint32_t& v) const {
        if (at + 2 > bytes_.size()) return false;
        // Bytes are promoted to int before shifting. The top byte in u32 is cast first, so the
        // shift by 24 stays unsigned.
        v = bytes_[at] | bytes_[at + 1] << 8;
        return true;
    }
    bool u32(uint64_t at, uint32_t& v) const {
        if (at + 4 > bytes_.size()) return false;
        v = bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 |
            uint32_t(bytes_[at + 3]) << 24;
        return true;
    }
    // Stops at the NUL. Returns false when the file ends first or the string grows past 4096
    // characters, leaving s with what was read.
    bool text(uint64_t at, std::string& s) const {
        s.clear();
        for (uint64_t i = at; i < bytes_.size(); ++i) {
            if (bytes_[i] == 0) return true;
            s += static_cast<char>(bytes_[i]);
            if (s.size() > 4096) return false;
        }
        return false;
    }

private:
    const std::vector<uint8_t>& bytes_;
};

struct Section {
    uint32_t address, size, raw_offset, raw_size;
};

}  // namespace

bool looks_like_pe(const std::string& path) {
    FILE* file = open_file(path, "rb");
    if (file == nullptr) return false;
    char magic[2] = {};
    const bool pe = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    std::fclose(file);
    return pe;
}

bool read_pe_exports(const std::string& path, PeExports& result, std::string& error) {
    bool ok = false;
    const std::vector<uint8_t> bytes = read_bytes(path, ok);
    if (!ok) {
        error = "cannot read " + path;
        return false;
    }
    const Reader r(bytes);
    auto fail = [&](const char* why) {
        error = path + ": " + why;
        return false;
    };
    uint32_t pe = 0, signature = 0, sections = 0, optional_size = 0, magic = 0;
    if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return fail("no MZ header");
    // Offset 0x3C holds e_lfanew, the file offset of the "PE\0\0" signature.
    if (!r.u32(0x3C, pe) || !r.u32(pe, signature) || signature != 0x00004550) {
        return fail("no PE signature");
    }
    const uint64_t coff = uint64_t{pe} + 4;
    // In the COFF header, the section count is at +2 and the optional header size at +16; the
    // optional header follows its 20 bytes.
    if (!r.u16(coff + 2, sections) || !r.u16(coff + 16, optional_size))
        return fail("truncated header");
    const uint64_t optional = coff + 20;
    if (!r.u16(optional, magic)) return fail("truncated optional header");
    uint64_t directories;
    uint32_t directory_count = 0;
    // 0x10B marks PE32 and 0x20B marks PE32+. The 64-bit header has 16 more bytes before the
    // directory count and the directories.
    if (magic == 0x10B) {
        directories = optional + 96;
        if (!r.u32(optional + 92, directory_count)) return fail("truncated optional header");
    } else if (magic == 0x20B) {
        directories = optional + 112;
        if (!r.u32(optional + 108, directory_count)) return fail("truncated optional header");
    } else {
        return fail("unknown optional header");
    }
    uint32_t export_rva = 0, export_size = 0;
    // The export table is data directory 0, stored as an address and a size.
    if (directory_count < 1 || !r.u32(directories, export_rva) ||
        !r.u32(directories + 4, export_size)) {
        return fail("no data directories");
    }
    if (export_rva == 0) return fail("no export table");

    std::vector<Section> table;
    const uint64_t first_section = optional + optional_size;
    for (uint32_t i = 0; i < sections; ++i) {
        // Each section header is 40 bytes: virtual size at +8, virtual address at +12, raw size at
        // +16 and raw offset at +20.
        const uint64_t at = first_section + uint64_t{i} * 40;
        Section s{};
        if (!r.u32(at + 8, s.size) || !r.u32(at + 12, s.address) || !r.u32(at + 16, s.raw_size) ||
            !r.u32(at + 20, s.raw_offset)) {
            return fail("truncated section table");
        }
        table.push_back(s);
    }
    // A relative address as a file offset, or 0 when no section holds it.
    auto offset = [&](uint32_t rva) -> uint64_t {
        for (const Section& s : table) {
            const uint32_t extent = std::max(s.size, s.raw_size);
            // Only the part backed by file bytes counts. With address 0x1000, virtual size 0x2000
            // and raw size 0x800, rva 0x1900 has no file offset and gives 0.
            if (rva >= s.address && rva - s.address < extent && rva - s.address < s.raw_size) {
                return uint64_t{s.raw_offset} + (rva - s.address);
            }
        }
        return 0;
    };

    const uint64_t dir = offset(export_rva);
    uint32_t name_rva, base, functions, names, functions_rva, names_rva, ordinals_rva;
    if (dir == 0 || !r.u32(dir + 12, name_rva) || !r.u32(dir + 16, base) ||
        !r.u32(dir + 20, functions) || !r.u32(dir + 24, names) || !r.u32(dir + 28, functions_rva) ||
        !r.u32(dir + 32, names_rva) || !r.u32(dir + 36, ordinals_rva)) {
        return fail("export directory outside the file");
    }
    // This caps the by_index allocation; each named export must point to some function.
    if (functions > 65536 || names > functions) return fail("implausible export counts");
    result = {};
    result.ordinal_base = base;
    // A missing module name is not an error; it stays empty.
    if (const uint64_t at = offset(name_rva); at != 0) r.text(at, result.module_name);

    std::vector<std::string> by_index(functions);
    const uint64_t name_table = offset(names_rva), ordinal_table = offset(ordinals_rva);
    // Name entry i and ordinal entry i belong together. The ordinal entry is an index into the
    // address table: index 2 with base 1 becomes ordinal 3 below.
    for (uint32_t i = 0; i < names; ++i) {
        uint32_t rva = 0, index = 0;
        std::string name;
        if (name_table == 0 || ordinal_table == 0 || !r.u32(name_table + uint64_t{i} * 4, rva) ||
            !r.u16(ordinal_table + uint64_t{i} * 2, index) || offset(rva) == 0 ||
            !r.text(offset(rva), name) || index >= functions) {
            return fail("export name table outside the file");
        }
        by_index[index] = name;
    }
    const uint64_t function_table = offset(functions_rva);
    for (uint32_t i = 0; i < functions; ++i) {
        uint32_t rva = 0;
        if (function_table == 0 || !r.u32(function_table + uint64_t{i} * 4, rva)) {
            return fail("export address table outside the file");
        }
        // Zero entries are unused and produce no export, so the list keeps ordinal order with
        // gaps.
        if (rva != 0) result.exports.push_back({base + i, by_index[i], rva});
    }
    return true;
}

}  // namespace veltrane
