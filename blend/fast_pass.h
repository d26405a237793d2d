// The fast passes registered beside the reference: per mode, the same stored bytes sooner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pass.h"

namespace veltrane {

// Entries of a stored-byte table: one per (A, B) pair.
inline constexpr size_t kTableEntries = 256 * 256;

// The mode's kernels evaluated over runs of channels, vectorised by the compiler; with AVX2 when
// `avx2`. The mode must be 0..27.
PassFn direct_pass(int32_t mode, bool avx2);

// A table of the stored byte for every (A, B) pair, filled per call from the kernels,
// then one lookup per channel; with AVX2 fill and gathers when `avx2`. The mode must be 0..27.
PassFn table_pass(int32_t mode, bool avx2);

// Whether the CPU has AVX2 and the OS saves its registers.
bool cpu_has_avx2();

}  // namespace veltrane
