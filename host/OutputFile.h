// An output file that appears complete or not at all.
//
// A regular file (or a new name) is written under a temporary name, created exclusively with an
// unpredictable name in the target's own folder, and renamed over the target when complete; the
// old file's mode, and its owner and group where the process may set them, carry over to the new
// one. Two runs writing one file each rename their own complete file: the last one wins whole.
//
// A file with several hard links keeps them: once the new content is complete in the temporary,
// the space it needs is reserved in the target (before a byte of the target changes), and the
// content is copied over it under an exclusive lock, so that concurrent writers take turns and
// the signals that end the process wait for the copy. A disk too full for the reservation fails
// with the target untouched. Where the file system cannot reserve space, the link is broken
// instead, with a warning: the named file is replaced and its other names keep the old content.
//
// A symbolic link is followed and its target written. A character device or a FIFO is written
// directly, never replaced; a folder, a block device or a socket is refused. "-" is standard
// output, and a name of an open descriptor (/dev/stdout, /dev/fd/N) is written directly like it.
//
// The temporary file is removed when the output is abandoned (an error, the object destroyed
// without commit) and when a signal or a crash ends the process (process_guard.h).
#pragma once

#include <cstddef>
#include <string>

#include "process_guard.h"

namespace veltrane {

class OutputFile {
public:
    // Opens the output; throws RunError naming `path` when it cannot be written.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The descriptor to write the content to.
    int descriptor() const { return fd_; }

    // Whether the descriptor can seek (a file; not a pipe, a FIFO or a terminal). A format whose
    // encoder seeks is encoded in memory first and written with write_all.
    bool seekable() const { return seekable_; }

    // Writes all `size` bytes, retrying short writes; throws RunError on failure.
    void write_all(const void* bytes, size_t size);

    // Makes the written content the output. Throws RunError (and leaves the target as it was,
    // except for a device, a FIFO or standard output, which were written directly).
    void commit();

    // Throws RunError with `path`, `what` and the error number's text.
    [[noreturn]] void fail(const std::string& what, int error) const;

private:
    void create_temporary();
    void copy_into_target();
    void replace_target();
    void abandon();

    std::string path_;       // as the user named it, for messages
    std::string target_;     // the file to replace, links followed
    std::string temporary_;  // its name in folder_ (native) or its whole path; empty when
                             // writing directly
    PendingRemoval pending_; // the temporary, for the signal handlers
    int folder_ = -1;        // the target's folder, opened (native)
    int fd_ = -1;
    bool seekable_ = true;
    bool own_fd_ = false;
    bool in_place_ = false;  // several hard links: copy into the target when complete
    bool existed_ = false;
    unsigned mode_ = 0;
    unsigned owner_ = 0, group_ = 0;
};

// Whether `path` names an open descriptor rather than a file (/dev/stdout, /dev/fd/N,
// /proc/.../fd/N): such an output is written directly, and PNG when no format is given.
bool names_descriptor(const std::string& path);

}  // namespace veltrane
