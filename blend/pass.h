// The pixel pass: two source images in, bytes 0..2 of every destination pixel out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrane {

// Blends `pixels` pixels of 4 bytes. o is the opacity fraction. Each pixel's six source bytes are
// read before its destination bytes are written, so dst may be first or second.
using PassFn = void (*)(uint8_t* dst, const uint8_t* first, const uint8_t* second, size_t pixels,
                        double o);

// The scalar reference pass of a mode, or null for an index outside 0..27.
PassFn reference_pass(int32_t mode);

// The ways to run a pass. Every one stores the reference's bytes; they differ in speed only.
enum class PassChoice : int32_t {
    Reference,     // reference_pass: pixel by pixel, channel by channel
    Direct,        // the mode's kernels over whole pixels, vectorised with SSE2
    DirectAvx2,    // the same with AVX2
    DirectAvx512,  // the same with AVX-512, storing through byte masks
    Table,         // the stored byte of every (A, B) pair in a table on the stack, then lookups
    TableAvx2,     // the same, filled with AVX2 and looked up with AVX2 gathers
    TableAvx512,   // the same with AVX-512 gathers and byte-masked stores
    Fastest,       // Direct or Table for the mode and image size, with the widest instructions
};

inline constexpr PassChoice kPassChoices[] = {
    PassChoice::Reference, PassChoice::Direct,    PassChoice::DirectAvx2,  PassChoice::DirectAvx512,
    PassChoice::Table,     PassChoice::TableAvx2, PassChoice::TableAvx512, PassChoice::Fastest,
};

const char* pass_choice_name(PassChoice choice);

// Whether this CPU can run the choice (the AVX2 and AVX-512 ones need those instructions and an OS
// that saves their registers).
bool pass_available(PassChoice choice);

// The pass a choice runs for a mode and an image of `pixels` pixels, or null for an index
// outside 0..27 or a choice the CPU cannot run.
PassFn choose_pass(PassChoice choice, int32_t mode, size_t pixels);

// The whole of Process with a given choice: reads the mode and opacity values once, then runs the
// chosen pass over width x height pixels. Stores nothing for a mode outside 0..27, an empty image
// or a choice the CPU cannot run.
void blend_with(PassChoice choice, uint8_t* dst, const uint8_t* first, const uint8_t* second,
                int32_t width, int32_t height, double mode_value, double opacity_percent);

}  // namespace veltrane
