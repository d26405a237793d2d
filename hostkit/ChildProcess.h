// Running a program as a child process and collecting what it printed and how it ended:
// fork/exec natively, CreateProcess on Windows. The parent keeps the time limit and the bound on
// output itself, so a child that ignores signals or prints without end is still stopped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace veltrane {

struct ChildResult {
    bool started = false;    // false: the program could not be run at all (see `error`)
    bool exited = false;     // true: it returned an exit status; false: it crashed or was stopped
    int exit_code = 0;       // the status, when it exited
    bool timed_out = false;  // stopped after the time limit
    bool flooded = false;    // stopped because it printed more than the output limit
    std::string how;         // how it ended, in words: "exit status 1", "signal 11 (...)", ...
    std::string out;         // what it wrote to standard output (at most the output limit)
    std::string err;         // what it wrote to standard error (at most the output limit)
    std::string error;       // why it could not be started
};

struct ChildOptions {
    int timeout_seconds = 300;
    // Bytes of standard output and of standard error each; a child that writes more is stopped.
    // 0: no limit.
    size_t output_bytes = 0;
    // The child's current folder; empty: this process's.
    std::string folder;
};

// Runs `argv` (argv[0] the program's path). When the time limit passes or the output limit is
// exceeded, the child and every process it started are killed (process group / job object).
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

inline ChildResult run_child(const std::vector<std::string>& argv, int timeout_seconds) {
    return run_child(argv, ChildOptions{timeout_seconds, 0, {}});
}

// The path of the running program.
std::string self_path();

}  // namespace veltrane
