// What the command line says beyond each subcommand's own values: how much to print, opacities
// written the ways people write them, and the spellings that other tools taught people but that
// would mean something else here.
#pragma once

#include <string>
#include <vector>

namespace veltrane {

enum class Verbosity { kQuiet, kNormal, kVerbose };

// How much the command prints besides its results and errors: -q, nothing; -v, what it does.
Verbosity verbosity();
void set_verbosity(Verbosity level);

// "veltrane: warning: ..." on standard error, unless quiet.
void warn(const std::string& message);
// "veltrane: ..." on standard error, only when verbose.
void tell(const std::string& message);

// The opacity as the plug-in takes it, in percent: "50" and "50%" both give 50. Only decimal
// numbers are taken ("12.5", "-10", "1e2"); hexadecimal, infinities, NaN, spaces and anything
// else are refused with UsageError. Warnings, for values that are valid but probably not what
// was meant: a plain value from 0 to 1 (ffmpeg's 1 is full and 0.5 half; here they are 1 % and
// 0.5 %), and any value outside 0-100 (the plug-in extrapolates past the mode's result).
double opacity_percent(const std::string& text);

// One option of a command, as the argument check sees it.
struct OptionSyntax {
    std::vector<std::string> names;  // with their dashes: "-o", "--output"
    bool takes_value = false;
};

// What one command takes: its options, and its positional names in order, the first `required`
// of them required.
struct CommandSyntax {
    std::string name;  // "blend"
    std::vector<OptionSyntax> options;
    std::vector<std::string> positionals;  // "FIRST", "SECOND"
    size_t required = 0;
};

// Checks the arguments that follow the command before the parser sees them, so that every
// mistake gets our own words: an unknown option with the nearest ones ("did you mean"), an
// option without its value, a name starting with '-' (with how to name such a file), too many
// or too few names. Throws UsageError.
void check_arguments(const CommandSyntax& syntax, const std::vector<std::string>& args);

// The names of `candidates` nearest to `word` (a typo or two, more in longer words), best first,
// at most three, formatted as ` did you mean "a" or "b"?`; empty when none is near.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates);

// Arguments that a parser of our conventions would take in a surprising way: "-o=x.png" (the
// value would be "=x.png"), and one-dash spellings of long options such as "-opacity" or "-mode"
// (ImageMagick's habit; "-opacity" would be -o with the value "pacity"). `long_names` are the long
// options of the subcommand without their dashes. Throws UsageError with the spelling to use.
void refuse_argument_traps(const std::vector<std::string>& args,
                           const std::vector<std::string>& long_names);

}  // namespace veltrane
