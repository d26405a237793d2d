#include "OutputFile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "errors.h"
#include "process_guard.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "hostkit/utf8.h"
#include "win32_errors.h"
#else
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {

#ifdef _WIN32
int close_file(int fd) { return _close(fd); }
// Names are UTF-8; Windows takes every name only in UTF-16.
int remove_file(const char* path) { return _wunlink(widen(path).c_str()); }
#else
int close_file(int fd) { return close(fd); }
#endif

std::string folder_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Twelve letters and digits from the system's random source.
std::string random_suffix() {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::string out;
    for (int i = 0; i < 12; ++i) out += kLetters[source() % 62];
    return out;
}

}  // namespace

bool names_descriptor(const std::string& path) {
    return path.rfind("/dev/std", 0) == 0 || path.rfind("/dev/fd/", 0) == 0 ||
           path.rfind("/proc/", 0) == 0;
}

void OutputFile::fail(const std::string& what, int error) const {
    throw RunError(path_ + ": " + what + ": " + std::strerror(error));
}

void OutputFile::write_all(const void* bytes, size_t size) {
    const auto* from = static_cast<const char*>(bytes);
    for (size_t done = 0; done < size;) {
#ifdef _WIN32
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(size - done, 1 << 30));
        const int n = _write(fd_, from + done, chunk);
#else
        const ssize_t n = write(fd_, from + done, size - done);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) fail("cannot write", n < 0 ? errno : EIO);
        done += static_cast<size_t>(n);
    }
}

// The temporary's name: the target's, hidden, and a random suffix; at most 255 bytes.
static std::string temporary_name(const std::string& target) {
    std::string name(1, '.');
    name.append(name_of(target), 0, 200);
    name += '.';
    name += random_suffix();
    return name;
}

// Creates a new file beside the target, readable and writable by us alone. Its name is handed to
// the signal handlers before it exists: a signal may come as soon as it does.
void OutputFile::create_temporary() {
    for (int attempt = 0; attempt < 100; ++attempt) {
#ifdef _WIN32
        temporary_ = folder_of(target_) + "\\" + temporary_name(target_);
        if (!pending_.set(-1, temporary_.c_str())) fail("cannot write", ENAMETOOLONG);
        fd_ = _wopen(widen(temporary_).c_str(),
                     _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
#else
        temporary_ = temporary_name(target_);
        pending_.set(folder_, temporary_.c_str());
        fd_ = openat(folder_, temporary_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
        if (fd_ >= 0) {
            own_fd_ = true;
            return;
        }
        const int error = errno;
        pending_.clear();
        temporary_.clear();
        if (error != EEXIST) fail("cannot write", error);
    }
    fail("cannot write", EEXIST);
}

#ifdef _WIN32

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
    if (path == "-") {
        fd_ = 1;
        _setmode(1, _O_BINARY);
        return;
    }
    struct _stat64 st = {};
    if (_wstat64(widen(path).c_str(), &st) == 0) {
        if ((st.st_mode & _S_IFMT) == _S_IFDIR) throw RunError(path + ": is a folder");
        if ((st.st_mode & _S_IFMT) != _S_IFREG) {
            throw RunError(path + ": is not a regular file; refusing to write an image into it");
        }
        existed_ = true;
    }
    create_temporary();
}

void OutputFile::commit() {
    if (!own_fd_) return;
    const int closed = _close(fd_);
    const int error = errno;
    fd_ = -1;
    own_fd_ = false;
    if (closed != 0) {
        abandon();
        fail("cannot write", error);
    }
    if (!MoveFileExW(widen(temporary_).c_str(), widen(target_).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        const DWORD code = GetLastError();
        abandon();
        throw RunError(path_ + ": cannot replace the file: " + windows_error_words(code));
    }
    pending_.clear();
    temporary_.clear();
}

#else

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
    if (path == "-") {
        if (standard_stream_was_closed(STDOUT_FILENO)) {
            throw RunError("standard output (-) is closed; name the output file with -o");
        }
        fd_ = STDOUT_FILENO;
        seekable_ = lseek(fd_, 0, SEEK_CUR) != -1;
        return;
    }
    // A device or a FIFO (also behind a link such as /dev/stdout, which only the kernel can
    // follow) is what the user asked to write to: write it, never replace it.
    struct stat st = {};
    if (stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail("cannot write", errno);
        own_fd_ = true;
        seekable_ = lseek(fd_, 0, SEEK_CUR) != -1;
        return;
    }
    // An open descriptor named as a file (/dev/stdout, /dev/fd/N, /proc/.../fd/N): written as
    // it is, like standard output; there is no folder to put a temporary beside it.
    if (names_descriptor(path)) {
        fd_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail("cannot write", errno);
        own_fd_ = true;
        seekable_ = lseek(fd_, 0, SEEK_CUR) != -1;
        return;
    }
    // Follow symbolic links to the file they name; a link to nothing names a new file.
    for (int hops = 0;; ++hops) {
        if (lstat(target_.c_str(), &st) != 0) {
            if (errno != ENOENT) fail("cannot write", errno);
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            existed_ = true;
            break;
        }
        if (hops == 40) fail("cannot write", ELOOP);
        char link[PATH_MAX];
        const ssize_t n = readlink(target_.c_str(), link, sizeof link - 1);
        if (n < 0) fail("cannot write", errno);
        link[n] = '\0';
        target_ = link[0] == '/' ? std::string(link) : folder_of(target_) + "/" + link;
    }

    if (existed_ && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) throw RunError(path + ": is a folder");
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
            throw RunError(path + ": is not a regular file, a character device or a FIFO; "
                                  "refusing to write an image into it");
        }
        fd_ = open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail("cannot write", errno);
        own_fd_ = true;
        seekable_ = lseek(fd_, 0, SEEK_CUR) != -1;
        return;
    }
    if (existed_) {
        mode_ = st.st_mode & 07777;
        owner_ = st.st_uid;
        group_ = st.st_gid;
        in_place_ = st.st_nlink > 1;
        // A file the user may not write is not replaced either (as a shell's redirection would
        // not); said now, before any work is spent.
        if (access(target_.c_str(), W_OK) != 0) fail("cannot write", errno);
    } else {
        mode_ = 0666 & ~creation_mask();
    }
    // The folder is held open: the temporary is made, renamed and removed in it by descriptor,
    // whatever becomes of the current folder or of the names on the way to it.
    folder_ = open(folder_of(target_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) fail("cannot write", errno);
    create_temporary();
}

void OutputFile::commit() {
    if (!own_fd_) return;  // standard output
    if (temporary_.empty()) {  // a device or FIFO
        const int closed = close(fd_);
        own_fd_ = false;
        fd_ = -1;
        if (closed != 0) fail("cannot write", errno);
        return;
    }
    // Owner first: changing it may clear the set-user-ID and set-group-ID bits the mode restores.
    if (existed_ && fchown(fd_, owner_, group_) != 0) {
        // Not permitted: keep our own owner, and then no set-ID bit, which would hand our
        // identity to whoever runs the file.
        if (fchown(fd_, static_cast<uid_t>(-1), group_) != 0) mode_ &= ~06000u;
        else mode_ &= ~04000u;
    }
    if (fchmod(fd_, mode_) != 0 || fsync(fd_) != 0) {
        const int error = errno;
        abandon();
        fail("cannot write", error);
    }
    if (close(fd_) != 0) {
        const int error = errno;
        fd_ = -1;
        own_fd_ = false;
        abandon();
        fail("cannot write", error);
    }
    fd_ = -1;
    own_fd_ = false;

    if (in_place_) {
        copy_into_target();
    } else {
        replace_target();
    }
}

void OutputFile::replace_target() {
    if (renameat(folder_, temporary_.c_str(), folder_, name_of(target_).c_str()) != 0) {
        const int error = errno;
        abandon();
        fail("cannot replace the file", error);
    }
    pending_.clear();
    temporary_.clear();
    // Make the rename itself durable.
    const int folder = openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

// The complete content, in the temporary, copied over a file that several names share. Nothing
// of the target changes until the space for the whole content is reserved, and the copy runs
// under an exclusive lock with the ending signals held back, so that it either does not start
// or runs to its end.
void OutputFile::copy_into_target() {
    const int from = openat(folder_, temporary_.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = openat(folder_, name_of(target_).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    int error = from < 0 || to < 0 ? errno : 0;
    struct stat st = {};
    if (error == 0 && (flock(to, LOCK_EX) != 0 || fstat(from, &st) != 0)) error = errno;
    const off_t size = st.st_size;
    if (error == 0) {
        // A file size limit would end the copy halfway.
        rlimit limit = {};
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            rlim_t(size) > limit.rlim_cur) {
            error = EFBIG;
        }
    }
    bool reserved = error == 0;
    if (error == 0 && size > 0 && fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        reserved = false;
        if (errno != EOPNOTSUPP && errno != ENOSYS) error = errno;
    }
    if (error == 0 && !reserved) {
        // No way to reserve the space: rather than risk the file's content halfway through a
        // copy, this name gets the new file and the other names keep the old one.
        if (from >= 0) close(from);
        if (to >= 0) close(to);
        std::fprintf(stderr,
                     "veltrane: %s: the file system cannot reserve space for a copy into a file "
                     "with several names, so this name is replaced and the others keep the old "
                     "content\n",
                     path_.c_str());
        replace_target();
        return;
    }
    if (error == 0) {
        DeferSignals held;
        char buffer[1 << 16];
        for (off_t at = 0; error == 0 && at < size;) {
            const ssize_t n = pread(from, buffer, sizeof buffer, at);
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                break;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = pwrite(to, buffer + done, size_t(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    error = w < 0 ? errno : EIO;
                    break;
                }
                done += w;
            }
            at += n;
        }
        if (error == 0 && ftruncate(to, size) != 0) error = errno;
        if (error == 0 && fsync(to) != 0) error = errno;
    }
    if (from >= 0) close(from);
    if (to >= 0 && close(to) != 0 && error == 0) error = errno;  // closing drops the lock
    abandon();
    if (error != 0) fail("cannot write", error);
}

#endif

void OutputFile::abandon() {
    if (own_fd_ && fd_ >= 0) close_file(fd_);
    own_fd_ = false;
    fd_ = -1;
    if (!temporary_.empty()) {
#ifdef _WIN32
        remove_file(temporary_.c_str());
#else
        unlinkat(folder_, temporary_.c_str(), 0);
#endif
        pending_.clear();
        temporary_.clear();
    }
}

OutputFile::~OutputFile() {
    if (own_fd_ || !temporary_.empty()) abandon();
#ifndef _WIN32
    if (folder_ >= 0) close(folder_);
#endif
}

}  // namespace veltrane
