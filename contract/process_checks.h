// The process-wide state a plug-in must leave as it found it: the current folder, the standard
// streams, the signal handlers (on Windows the exception filter, the C runtime's signal handlers
// and the error mode), and the heap around its own objects. Each check calls the exports and the
// working operations one by one and names the call after which something changed.
#pragma once

#include "contract/check.h"

namespace veltrane::contract {

// The plug-in function a check is calling now ("Release_Plugin"), for a crash report; empty
// when the check is not inside a marked call. Safe to read in a signal handler.
const char* current_call();

// Marks a call of the plug-in for as long as it lives.
class Calling {
public:
    explicit Calling(const char* call);
    ~Calling();
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;

private:
    const char* previous_;
};

// The current folder is the same after each call.
Verdict check_current_folder(Subject& s, Findings& f);

// Standard input, output and error are still open after each call, and the same files.
Verdict check_standard_streams(Subject& s, Findings& f);

// Every signal's handler, flags and mask, and the thread's blocked signals, are the same after
// each call (Windows: the unhandled-exception filter, the C runtime's signal handlers and the
// error mode).
Verdict check_signal_handlers(Subject& s, Findings& f);

// Create_Plugin and Release_Plugin with every block the plug-in allocates placed between guard
// pages, once flush with the end of its page and once with the start: a touch outside the block
// crashes the check, and the report names the call and the byte. The block Create_Plugin
// allocated must be freed by Release_Plugin.
Verdict check_heap_guard(Subject& s, Findings& f);

}  // namespace veltrane::contract
