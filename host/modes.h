// What the command tells people about the blend modes: the family of each mode, one line on what
// it computes, and the names nearest to a name it does not know.
#pragma once

#include <string>
#include <vector>

namespace veltrane {

struct ModeNote {
    const char* family;
    const char* formula;  // in a (a channel of FIRST) and b (SECOND), both 0 to 1
};

// One note per mode index, in the order of the plug-in's mode list.
const std::vector<ModeNote>& mode_notes();

// A mode name reduced to what matching looks at: letters and digits, lower case.
std::string folded_mode_name(const std::string& text);

// The number of single-character insertions, deletions and substitutions that turn `s` into `t`.
size_t edit_distance(const std::string& s, const std::string& t);

// The names of `names` nearest to `text` (by edit distance over folded names, and names that
// contain it), best first, at most four; empty when none is near.
std::vector<std::string> nearest_mode_names(const std::string& text,
                                            const std::vector<std::string>& names);

// veltrane modes: the table of modes of the plug-in at `plugin` (empty: the one beside the
// program): index, item name, label, family and formula.
int run_modes(const std::string& plugin);

}  // namespace veltrane
