// Running a program as a child process and collecting what it printed and how it ended:
// fork/exec natively, CreateProcess on Windows. The parent keeps the time limit and the bounds on
// output and memory itself, so a child that ignores signals, prints or allocates without end is
// still stopped. Nothing the child starts outlives it: natively this process becomes a child
// subreaper, so that whatever the child leaves running is handed to it and killed; on Windows the
// child runs in a job that kills every process in it when it closes. A SIGTERM, SIGINT or SIGHUP
// that arrives while a child runs kills the child and all it started, then ends this process by
// the same signal.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // The memory limit was reached: the child was stopped above it, or ended without an answer
    // after using memory up to it (an allocation refused).
    bool out_of_memory = false;
    // The most memory the child itself was seen to use, in bytes (natively its peak resident
    // memory, on Windows its committed memory when a memory limit was asked for).
    uint64_t peak_memory = 0;
    // Processes the child started that were still running when it ended (each killed then), by
    // command line (on Windows by program).
    std::vector<std::string> leftovers;
};

struct ChildOptions {
    int timeout_seconds = 300;
    // Bytes of standard output and of standard error each; a child that writes more is stopped.
    // 0: no limit.
    size_t output_bytes = 0;
    // The child's current folder; empty: this process's.
    std::string folder;
    // Bytes of memory the child may use (natively its data segment and private writable
    // mappings, on Windows its committed memory); 0: no limit.
    uint64_t memory_bytes = 0;
};

// Runs `argv` (argv[0] the program's path). When the time limit passes or the output or memory
// limit is exceeded, the child and every process it started are killed; when the child ends,
// whatever it started and left running is killed and named in `leftovers`.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options);

inline ChildResult run_child(const std::vector<std::string>& argv, int timeout_seconds) {
    return run_child(argv, ChildOptions{timeout_seconds, 0, {}});
}

// The path of the running program.
std::string self_path();

}  // namespace veltrane
