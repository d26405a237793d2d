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

// The opacity as the plug-in takes it, in percent: "50" and "50%" both give "50". A plain value
// strictly between 0 and 1 is kept, since it is a valid percentage, with a warning that it is
// one (ffmpeg's 0.5 means half; here it means 0.5 %). Text that is no number is returned as it
// stands, for the subcommand to refuse.
std::string opacity_percent(const std::string& text);

// Arguments that a parser of our conventions would take in a surprising way: "-o=x.png" (the
// value would be "=x.png"), and one-dash spellings of long options such as "-opacity" or "-mode"
// (ImageMagick's habit; "-opacity" would be -o with the value "pacity"). `long_names` are the long
// options of the subcommand without their dashes. Throws UsageError with the spelling to use.
void refuse_argument_traps(const std::vector<std::string>& args,
                           const std::vector<std::string>& long_names);

}  // namespace veltrane
