// Running a program as a child process and collecting what it printed and how it ended:
// fork/exec natively, CreateProcess on Windows.
#pragma once

#include <string>
#include <vector>

namespace veltrane {

struct ChildResult {
    bool started = false;    // false: the program could not be run at all (see `error`)
    bool exited = false;     // true: it returned an exit status; false: it crashed or timed out
    int exit_code = 0;       // the status, when it exited
    bool timed_out = false;  // killed after the time limit
    std::string how;         // how it ended, in words: "exit status 1", "signal 11 (...)", ...
    std::string out;         // what it wrote to standard output
    std::string err;         // what it wrote to standard error
    std::string error;       // why it could not be started
};

// Runs `argv` (argv[0] the program's path) and waits at most `timeout_seconds` for it.
ChildResult run_child(const std::vector<std::string>& argv, int timeout_seconds);

// The path of the running program.
std::string self_path();

}  // namespace veltrane
