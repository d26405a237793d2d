/*
 * Builds the one table of contract checks and looks a check up by name. `checks()` fills a
 * function-local static vector on its first call, and later calls return that same vector, so its
 * order is the order the validator runs them in. `find_check` walks that table, so any pointer it
 * returns stays valid for the rest of the program.
 */
#include "checks.h"

namespace veltrane::contract {

const std::vector<Check>& checks() {
    // The static is built once, on the first call, so every caller sees these same entries. A
    // second entry with a name already used would never be found by `find_check`, which stops at
    // the first match.
    static const std::vector<Check> all = {
        // binary
        {"load", "binary", "the library loads and exports the five functions by name", check_load},
        {"export-ordinals", "binary",
         "ordinals 1 to 5 in a DLL's export table, and nothing else exported",
         check_export_ordinals},
        {"constants", "binary", "the texts and numbers of the exports and of the constant slots",
         check_constants},
        {"objects", "binary", "objects are independent; Release_Plugin frees one and accepts null",
         check_objects},
        {"stack-words", "binary",
         "every slot removes its stack words, keeps EBX, ESI, EDI, EBP and answers, at every "
         "alignment",
         check_stack_words},
        {"parameter-block", "binary", "GetParameters writes exactly its bytes and values",
         check_parameter_block},
        // pixels
        {"worked-values", "pixels", "worked pixel values of every mode", check_worked_values},
        {"every-byte-pair", "pixels", "all 65,536 byte pairs of every mode at seven opacities",
         check_every_byte_pair},
        {"byte-3", "pixels", "byte 3 of the destination keeps its value; a source's changes nothing",
         check_byte_3},
        {"aliasing", "pixels", "a destination that is one of the sources", check_aliasing},
        {"bounds", "pixels",
         "Process stays inside the destination and leaves both sources alone, at sizes up to "
         "512 x 512",
         check_bounds},
        {"empty-sizes", "pixels", "zero and negative sizes store nothing", check_empty_sizes},
        {"mode-values", "pixels", "mode values truncate toward zero; pixels are independent",
         check_mode_values},
        {"out-of-range-modes", "pixels", "modes outside 0 to 27 store defined bytes or none",
         check_out_of_range_modes},
        // label
        {"label", "label",
         "DrawLabel paints the mode's label in its colours at its point, and nothing for other "
         "modes",
         check_label},
        // guest
        {"host-float-states", "guest",
         "the same bytes and label under every host floating-point state, and the state handed "
         "back",
         check_host_float_states},
        {"failing-allocator", "guest",
         "Create_Plugin returns null when allocation fails, and raises nothing",
         check_failing_allocator},
        {"small-stack", "guest", "Process on a thread with a 64 KiB stack", check_small_stack},
        {"guardless-stack", "guest",
         "Process on 64 KiB stacks with no guard page writes nothing below them",
         check_guardless_stack},
        {"system-call-filter", "guest",
         "Process makes no system call, under a filter that allows read, write and exit only",
         check_system_call_filter},
        {"quiet-load", "guest",
         "loading and unloading the library leaves the host's exception handlers as they were",
         check_quiet_load},
        {"current-folder", "guest", "every call leaves the current folder as it was",
         check_current_folder},
        {"standard-streams", "guest",
         "every call leaves standard input, output and error open and the same files",
         check_standard_streams},
        {"signal-handlers", "guest", "every call leaves the signal handlers and mask as they were",
         check_signal_handlers},
        {"heap-guard", "guest",
         "Create_Plugin and Release_Plugin touch nothing outside their blocks (guard pages)",
         check_heap_guard},
    };
    return all;
}

const Check* find_check(const std::string& name) {
    for (const Check& check : checks()) {
        // Comparing a `std::string` with a `const char*` compares characters, not pointers, and is
        // case-sensitive: "bounds" finds its entry and "Bounds" finds none.
        if (name == check.name) return &check;
    }
    // Any name not in the table gets null, so callers must test the result before running it.
    return nullptr;
}

}  // namespace veltrane::contract
