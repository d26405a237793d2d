#include "OutputFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>

#include "errors.h"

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
int remove_file(const char* path) { return unlink(path); }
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

// Temporary files to remove when a signal ends the process. The handler may only touch these
// fixed buffers and call unlink; a slot is filled before its flag is set and cleared after.
constexpr int kSlots = 4;
char g_pending[kSlots][4096];
volatile std::sig_atomic_t g_used[kSlots];

extern "C" void remove_pending_and_die(int signal_number) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) remove_file(g_pending[i]);
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_handlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
#ifdef _WIN32
    for (int s : {SIGINT, SIGTERM}) std::signal(s, remove_pending_and_die);
#else
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        struct sigaction old = {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // nohup and friends: leave ignored as it was
        struct sigaction action = {};
        action.sa_handler = remove_pending_and_die;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
#endif
}

int remember(const std::string& path) {
    install_handlers();
    for (int i = 0; i < kSlots; ++i) {
        if (!g_used[i] && path.size() < sizeof g_pending[i]) {
            std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
            g_used[i] = 1;
            return i;
        }
    }
    return -1;
}

void forget(const std::string& path) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i] && path == g_pending[i]) g_used[i] = 0;
    }
}

}  // namespace

bool names_descriptor(const std::string& path) {
    return path.rfind("/dev/std", 0) == 0 || path.rfind("/dev/fd/", 0) == 0 ||
           path.rfind("/proc/", 0) == 0;
}

void OutputFile::fail(const std::string& what, int error) const {
    throw RunError(path_ + ": " + what + ": " + std::strerror(error));
}

// Creates a new file named `stem` and a random suffix, readable and writable by us alone. Its
// name is handed to the signal handlers before it exists: a signal may come as soon as it does.
void OutputFile::create_temporary(const std::string& stem) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = stem + random_suffix();
        remember(temporary_);
#ifdef _WIN32
        fd_ = _wopen(widen(temporary_).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
#else
        fd_ = open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
#endif
        if (fd_ >= 0) {
            own_fd_ = true;
            return;
        }
        const int error = errno;
        forget(temporary_);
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
    create_temporary(folder_of(path) + "\\." + name_of(path) + ".");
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
    forget(temporary_);
    temporary_.clear();
}

#else

OutputFile::OutputFile(const std::string& path) : path_(path), target_(path) {
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        return;
    }
    // A device or a FIFO (also behind a link such as /dev/stdout, which only the kernel can
    // follow) is what the user asked to write to: write it, never replace it.
    struct stat st = {};
    if (stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail("cannot write", errno);
        own_fd_ = true;
        return;
    }
    // An open descriptor named as a file (/dev/stdout, /dev/fd/N, /proc/.../fd/N): written as
    // it is, like standard output; there is no folder to put a temporary beside it.
    if (names_descriptor(path)) {
        fd_ = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) fail("cannot write", errno);
        own_fd_ = true;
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
        const mode_t mask = umask(0);
        umask(mask);
        mode_ = 0666 & ~mask;
    }

    create_temporary(folder_of(target_) + "/." + name_of(target_) + ".");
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
        // Copy the complete content over the file that several names share.
        const int from = open(temporary_.c_str(), O_RDONLY | O_CLOEXEC);
        const int to = open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        int error = from < 0 || to < 0 ? errno : 0;
        char buffer[1 << 16];
        for (ssize_t n; error == 0 && (n = read(from, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                error = errno;
                break;
            }
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = write(to, buffer + done, size_t(n - done));
                if (w < 0) {
                    error = errno;
                    break;
                }
                done += w;
            }
        }
        if (error == 0 && fsync(to) != 0) error = errno;
        if (from >= 0) close(from);
        if (to >= 0 && close(to) != 0 && error == 0) error = errno;
        abandon();
        if (error != 0) fail("cannot write", error);
        return;
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        abandon();
        fail("cannot replace the file", error);
    }
    forget(temporary_);
    temporary_.clear();
    // Make the rename itself durable.
    const int folder = open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

#endif

void OutputFile::abandon() {
    if (own_fd_ && fd_ >= 0) close_file(fd_);
    own_fd_ = false;
    fd_ = -1;
    if (!temporary_.empty()) {
        remove_file(temporary_.c_str());
        forget(temporary_);
        temporary_.clear();
    }
}

OutputFile::~OutputFile() {
    if (own_fd_ || !temporary_.empty()) abandon();
}

}  // namespace veltrane
