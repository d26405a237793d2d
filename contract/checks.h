// The checks, by theme. Each is listed once, with its name and a line for the report, in
// checks.cpp.
#pragma once

#include "check.h"
#include "guest_checks.h"
#include "process_checks.h"

namespace veltrane::contract {

// binary_checks.cpp
Verdict check_load(Subject& s, Findings& f);
Verdict check_export_ordinals(Subject& s, Findings& f);
Verdict check_constants(Subject& s, Findings& f);
Verdict check_objects(Subject& s, Findings& f);
Verdict check_stack_words(Subject& s, Findings& f);
Verdict check_parameter_block(Subject& s, Findings& f);

// pixel_checks.cpp
Verdict check_worked_values(Subject& s, Findings& f);
Verdict check_every_byte_pair(Subject& s, Findings& f);
Verdict check_byte_3(Subject& s, Findings& f);
Verdict check_aliasing(Subject& s, Findings& f);
Verdict check_bounds(Subject& s, Findings& f);
Verdict check_empty_sizes(Subject& s, Findings& f);
Verdict check_mode_values(Subject& s, Findings& f);
Verdict check_out_of_range_modes(Subject& s, Findings& f);

// label_checks.cpp
Verdict check_label(Subject& s, Findings& f);

}  // namespace veltrane::contract
