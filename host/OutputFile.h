// An output file that appears complete or not at all.
//
// A regular file (or a new name) is written under a temporary name, created exclusively with an
// unpredictable name in the target's own folder, and renamed over the target when complete; the
// old file's mode, and its owner and group where the process may set them, carry over to the new
// one. A file with several hard links is instead rewritten in place once the new content is
// complete, so that all its names keep showing the same file. A symbolic link is followed and its
// target written. A character device or a FIFO is written directly, never replaced; a folder, a
// block device or a socket is refused. "-" is standard output, and a name of an open descriptor
// (/dev/stdout, /dev/fd/N) is written directly like it.
//
// The temporary file is removed when the output is abandoned (an error, the object destroyed
// without commit) and when the process is ended by SIGINT, SIGTERM, SIGHUP or SIGXFSZ.
#pragma once

#include <string>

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

    // Makes the written content the output. Throws RunError (and leaves the target as it was,
    // except for a device, a FIFO or standard output, which were written directly).
    void commit();

    // Throws RunError with `path`, `what` and the error number's text.
    [[noreturn]] void fail(const std::string& what, int error) const;

private:
    void create_temporary(const std::string& stem);
    void abandon();

    std::string path_;       // as the user named it, for messages
    std::string target_;     // the file to replace, links followed
    std::string temporary_;  // empty when writing directly
    int fd_ = -1;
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
