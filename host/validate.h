// `veltrane validate`: checks a plug-in library against the contract of this interface. Each
// check runs in a child process (this program again, with a hidden option), so a plug-in that
// crashes or hangs fails its check instead of ending the run.
#pragma once

#include <string>

namespace veltrane {

// Seconds a check may take before it is stopped and fails, unless --timeout says otherwise.
inline constexpr int kDefaultCheckSeconds = 60;
// MiB of memory a check's process may use before it is stopped and fails, unless --memory says
// otherwise.
inline constexpr int kDefaultCheckMemoryMiB = 1024;

// Runs every check on `library` (the plug-in beside this program when empty), each in a child
// process of this program stopped after `timeout_seconds` or above `memory_mib` MiB of memory,
// and prints one line per check; 0 when all pass, 1 otherwise. Nothing a check's process starts
// outlives it; a process a plug-in left running is killed and named under its check.
int run_validate(const std::string& library, int timeout_seconds,
                 int memory_mib = kDefaultCheckMemoryMiB);

// Runs the one check `name` in this process and prints its details, then, once the check has
// returned and the library is unloaded, the answer line with `token` and the verdict.
int run_check(const std::string& library, const std::string& name, const std::string& token);

}  // namespace veltrane
