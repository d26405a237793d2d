/*
 * Passes the arguments to the assembly thunk and decodes the seven words it fills into a
 * ProbeResult.
 */
#include "call_probe.h"

extern "C" void veltrane_probe_thunk(const void* fn, void* self, const uint32_t* words, int count,
                                     int misalign, uint32_t out[7]);

namespace veltrane {

ProbeResult probe_call(const void* fn, void* self, const uint32_t* words, int count, int misalign) {
    uint32_t out[7] = {};
    // The & 12 keeps only 0, 4, 8 or 12. The word count is out[2] minus out[1] over 4.
    // registers_kept needs all four of out[3] to out[6] to match.
    veltrane_probe_thunk(fn, self, words, count, misalign & 12, out);
    const int32_t removed = static_cast<int32_t>(out[2] - out[1]) / 4;
    const bool kept = out[3] == 0x0B0B0B0B && out[4] == 0x5E5E5E5E && out[5] == 0xD1D1D1D1 &&
                      out[6] == 0xB9B9B9B9;
    return {out[0], removed, kept};
}

}  // namespace veltrane
