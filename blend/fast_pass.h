// The fast passes registered beside the reference: per mode, the same stored bytes sooner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pass.h"

namespace veltrane {

// Entries of a stored-byte table: one per (A, B) pair.
inline constexpr size_t kTableEntries = 256 * 256;

// Channels from which a table pass costs less than the direct one: as many as the table has
// entries, but far fewer for Illusion, whose kernel calls pow twice per channel while its table
// needs one exact pow in a few hundred.
size_t table_break_even(int32_t mode);

// The mode's kernels evaluated over runs of channels, vectorised by the compiler; with AVX2 when
// `avx2`. The mode must be 0..27.
PassFn direct_pass(int32_t mode, bool avx2);

// A table of the stored byte for every (A, B) pair, filled per call from the kernels,
// then one lookup per channel; with AVX2 fill and gathers when `avx2`. The mode must be 0..27.
PassFn table_pass(int32_t mode, bool avx2);

// The stack a table pass of the mode takes: its tables (two for Overlay and HardLight) and the
// frames that fill and read them.
size_t table_pass_stack_bytes(int32_t mode);

// The mode results of one row of a table as the table passes compute them, for bytes 0 and 1 or
// for byte 2: m[j] = the kernel's result for a = channel_value(first_byte), b = channel_value(j),
// for the 256 values of j. With the AVX2 build of the row when `avx2`. The mode must be 0..27.
void table_row_results(int32_t mode, bool byte2, bool avx2, uint8_t first_byte, float* m);

// Whether the CPU has AVX2 and the OS saves its registers.
bool cpu_has_avx2();

}  // namespace veltrane
