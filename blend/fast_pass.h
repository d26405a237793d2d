// The fast passes registered beside the reference: per mode, the same stored bytes sooner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pass.h"

namespace veltrane {

// Entries of a stored-byte table: one per (A, B) pair.
inline constexpr size_t kTableEntries = 256 * 256;

// The instruction sets the fast passes are built for, each chosen at run time when the CPU has it.
enum class Isa : int32_t {
    Sse2,    // every x86 processor this library runs on
    Avx2,    // AVX2 gathers, 8 lanes of single precision
    Avx512,  // AVX-512 F, BW, VL and DQ: 16 lanes, byte-masked stores
};

// Whether the CPU has the instruction set and the OS saves its registers.
bool cpu_has(Isa isa);

// The widest instruction set the CPU has.
Isa best_isa();

// Pixels from which the mode's table pass costs less than its direct pass on this instruction
// set, as measured by bench/calibrate. The mode must be 0..27.
size_t table_from_pixels(int32_t mode, Isa isa);

// The mode's kernels evaluated for every channel, vectorised by the compiler for the instruction
// set. The mode must be 0..27.
PassFn direct_pass(int32_t mode, Isa isa);

// A table of the stored byte for every (A, B) pair, filled per call from the kernels, then one
// lookup per channel. The mode must be 0..27.
PassFn table_pass(int32_t mode, Isa isa);

// The stack a table pass of the mode takes: its tables (two for Overlay and HardLight) and the
// frames that fill and read them.
size_t table_pass_stack_bytes(int32_t mode);

// The mode results of one row of a table as the table passes compute them, for bytes 0 and 1 or
// for byte 2: m[j] = the kernel's result for a = channel_value(first_byte), b = channel_value(j),
// for the 256 values of j. The mode must be 0..27.
void table_row_results(int32_t mode, bool byte2, Isa isa, uint8_t first_byte, float* m);

}  // namespace veltrane
