// What the command does for the process as a whole, so that an output appears complete or not at
// all whatever ends the process: standard streams that were closed are opened on the null device,
// the file-creation mask is read once, and temporary files are removed by the handlers of every
// signal that ends the process and of every crash that can be caught. A crash inside a call of the
// plug-in is reported as the plug-in's.
#pragma once

namespace veltrane {

// Called first thing in main, before any thread starts, with `own_process`: opens the null device
// on each of the descriptors 0, 1 and 2 that is closed (so that no file we open becomes "standard
// error" and receives messages), reads the file-creation mask, and installs the signal handlers.
// Everything else calls it again lazily; only the first call does anything. A first call that is
// not main's (a test or a fuzzer linking these files) installs handlers only for the signals whose
// action is still the default, so that the program's own stay in place.
void prepare_process(bool own_process = false);

// Whether descriptor `fd` (0, 1 or 2) was closed when the process started.
bool standard_stream_was_closed(int fd);

// The process's file-creation mask as it was at start.
unsigned creation_mask();

// A temporary file to remove when a signal or a crash ends the process. Slots are taken from a
// list that grows as needed and is never freed, so the handlers may walk it at any moment without
// a lock; a slot is handed back for reuse when its owner is done with it.
class PendingRemoval {
public:
    PendingRemoval() = default;
    ~PendingRemoval() { clear(); }
    PendingRemoval(const PendingRemoval&) = delete;
    PendingRemoval& operator=(const PendingRemoval&) = delete;

    // From now on, a fatal signal removes `name` in the folder open as `folder` (a descriptor of
    // the folder; -1: `name` is a whole path). Returns false when the name is too long to keep.
    bool set(int folder, const char* name);
    // The file is no longer ours to remove (renamed or removed already).
    void clear();

private:
    struct Slot* slot_ = nullptr;
};

// Marks the calling thread as inside a call of the plug-in's `operation` for the lifetime of the
// object: a crash there ends the process with "the plug-in crashed in OPERATION (signal ...)" and
// status 1, after the temporary files are removed.
class PluginCall {
public:
    explicit PluginCall(const char* operation);
    ~PluginCall();
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;

private:
    const char* outer_;
};

// A copy into a file that other names share cannot be undone halfway: while one runs, the
// signals that would end the process wait until it is over.
class DeferSignals {
public:
    DeferSignals();
    ~DeferSignals();
    DeferSignals(const DeferSignals&) = delete;
    DeferSignals& operator=(const DeferSignals&) = delete;
};

}  // namespace veltrane
