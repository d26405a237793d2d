/*
 * Checks that the plug-in's calls leave the host process's shared state as they found it: the
 * current folder, the three standard stream descriptors, and signal handling. Natively signal
 * handling means every sigaction and the thread's blocked set; on Windows it means the
 * unhandled-exception filter, the C runtime's signal handlers and the error mode. drive makes a
 * fixed sequence of calls and runs a callback after each one; each check takes one snapshot
 * beforehand, compares after every call, fails naming the call and restores the snapshot so later
 * calls are measured against the same start. Calling marks the call in progress in a global that
 * current_call reads. check_heap_guard works apart from drive: it switches a guarded heap on
 * around Create_Plugin and Release_Plugin and counts the blocks left live.
 */
#include "process_checks.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract/guarded_heap.h"
#include "contract/support.h"
#include "hostkit/Canvas.h"
#include "hostkit/ImportTable.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace veltrane::contract {

namespace {

// Name of the call in progress: set by a Calling object for its scope, restored to the enclosing
// name when that scope ends, and empty outside any.
const char* volatile calling = "";

// The calls every check of this file makes, each followed by after(call): the exports and the
// operations that do work, on a small image and a small canvas.
void drive(PluginLibrary& library, const std::function<void(const char*)>& after) {
    IPlugin* plugin;
    {
        // Each Calling scope closes before after() runs, so the callback runs with the outer name
        // restored.
        Calling call("Create_Plugin");
        plugin = library.create_plugin();
    }
    after("Create_Plugin");
    // after("Create_Plugin") has already run when a null result throws CheckFailure, so a state
    // change made by a failing Create_Plugin is still reported.
    if (plugin == nullptr) throw CheckFailure("Create_Plugin returned null");
    ParameterBlock described = block(0, 100);
    {
        Calling call("GetParameters");
        plugin->GetParameters(&described);
    }
    after("GetParameters");
    // A 61 x 3 image in modes 0, 13 and 27, which are the first, a middle and the last of the 28;
    // after("Process") runs once for all three.
    constexpr int32_t kWidth = 61, kHeight = 3;
    const std::vector<uint8_t> first = pattern(kWidth * kHeight, 1),
                               second = pattern(kWidth * kHeight, 2);
    for (int mode : {0, 13, 27}) {
        Calling call("Process");
        process(plugin, mode, 62.5, first, second, kWidth, kHeight);
    }
    after("Process");
    {
        // The canvas is finished and destroyed inside this scope, before after("DrawLabel") looks
        // at the state.
        Canvas canvas(160, 48);
        const ParameterBlock params = block(4, 100);
        Calling call("DrawLabel");
        plugin->DrawLabel(canvas.dc(), 8, 8, 0, 0, 1.0f, 0, &params);
        canvas.finish();
    }
    after("DrawLabel");
    {
        Calling call("Release_Plugin");
        library.release_plugin(plugin);
    }
    after("Release_Plugin");
}

// ---- current folder -------------------------------------------------------------------------------

std::string current_folder() {
#ifdef _WIN32
    char buffer[MAX_PATH * 2];
    // GetCurrentDirectoryA returns the length copied, or the size needed when the buffer is too
    // small, so n >= sizeof buffer means the path did not fit, and 0 means failure.
    const DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string("(unknown)");
#else
    std::vector<char> buffer(4096);
    // getcwd fails with ERANGE while the buffer is too short, so it grows 4096, 8192 and so on;
    // any other error gives an "(unknown: ...)" text, which compares equal to itself, so a folder
    // unreadable both before and after raises no failure.
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "(unknown: " + std::string(std::strerror(errno)) + ")";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.data();
#endif
}

bool change_folder(const std::string& folder) {
#ifdef _WIN32
    return SetCurrentDirectoryA(folder.c_str()) != 0;
#else
    return chdir(folder.c_str()) == 0;
#endif
}

// ---- standard streams -----------------------------------------------------------------------------

const char* const kStreamNames[] = {"standard input", "standard output", "standard error"};

// What identifies a standard stream: the file behind descriptor 0, 1 or 2.
struct Stream {
    bool open = false;
#ifdef _WIN32
    intptr_t handle = -1;  // the C runtime's descriptor's handle
    HANDLE std_handle = nullptr;  // the system's standard handle
    DWORD type = FILE_TYPE_UNKNOWN;
#else
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    int flags = 0;
#endif
};

Stream stream_state(int fd) {
    Stream s;
#ifdef _WIN32
    static const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    s.handle = _get_osfhandle(fd);
    s.std_handle = GetStdHandle(kStd[fd]);
    DWORD flags = 0;
    // Open only when the C runtime's descriptor maps to a handle and the system accepts that
    // handle.
    s.open = s.handle != -1 && GetHandleInformation(reinterpret_cast<HANDLE>(s.handle), &flags);
    if (s.open) s.type = GetFileType(reinterpret_cast<HANDLE>(s.handle));
#else
    struct stat st {};
    // Identity is the device, the inode and the file-type bits, plus the descriptor's status
    // flags; S_IFMT keeps only the type, so a permission change does not count.
    s.open = fstat(fd, &st) == 0;
    if (s.open) {
        s.device = st.st_dev;
        s.inode = st.st_ino;
        s.mode = st.st_mode & S_IFMT;
        s.flags = fcntl(fd, F_GETFL);
    }
#endif
    return s;
}

// What `call` did to stream `fd`, in words; empty when nothing.
std::string stream_change(int fd, const Stream& was, const Stream& is, const char* call) {
    const std::string name = format("%s (descriptor %d)", kStreamNames[fd], fd);
    // Order matters: a close or an open is reported first, two closed states are equal, and only
    // open streams are compared further.
    if (was.open && !is.open) return std::string(call) + " closed " + name;
    if (!was.open && is.open) return std::string(call) + " opened a file as " + name;
    if (!was.open) return "";
#ifdef _WIN32
    // On Windows a change of the system's standard handle is named before a change of the
    // descriptor's handle or file type.
    if (was.std_handle != is.std_handle) {
        return std::string(call) + " changed the system's handle of " + name;
    }
    if (was.handle != is.handle || was.type != is.type) {
        return std::string(call) + " put another file in the place of " + name;
    }
#else
    if (was.device != is.device || was.inode != is.inode || was.mode != is.mode) {
        return std::string(call) + " put another file in the place of " + name;
    }
    if (was.flags != is.flags) {
        return std::string(call) + format(" changed the flags of %s from 0%o to 0%o", name.c_str(),
                                          unsigned(was.flags), unsigned(is.flags));
    }
#endif
    return "";
}

// ---- signal handlers ------------------------------------------------------------------------------

#ifdef _WIN32
const int kCrtSignals[] = {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGABRT};
const char* const kCrtSignalNames[] = {"SIGINT", "SIGILL", "SIGFPE", "SIGSEGV", "SIGTERM", "SIGABRT"};
using CrtHandler = void (*)(int);

struct Handlers {
    LPTOP_LEVEL_EXCEPTION_FILTER filter;
    CrtHandler crt[std::size(kCrtSignals)];
    UINT error_mode;
};

Handlers handlers_now() {
    Handlers h;
    // SetUnhandledExceptionFilter and signal report the old value only by replacing it, so each is
    // read by setting another value and putting the old one straight back.
    h.filter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(h.filter);
    for (size_t i = 0; i < std::size(kCrtSignals); ++i) {
        h.crt[i] = signal(kCrtSignals[i], SIG_DFL);
        signal(kCrtSignals[i], h.crt[i]);
    }
    h.error_mode = GetErrorMode();
    return h;
}

std::vector<std::string> handler_changes(const Handlers& was, const Handlers& is) {
    std::vector<std::string> changes;
    if (was.filter != is.filter) changes.push_back("the unhandled-exception filter");
    for (size_t i = 0; i < std::size(kCrtSignals); ++i) {
        if (was.crt[i] != is.crt[i]) {
            changes.push_back(std::string("the C runtime's handler of ") + kCrtSignalNames[i]);
        }
    }
    if (was.error_mode != is.error_mode) {
        changes.push_back(format("the error mode (0x%X, now 0x%X)", was.error_mode, is.error_mode));
    }
    return changes;
}

void restore_handlers(const Handlers& h) {
    SetUnhandledExceptionFilter(h.filter);
    for (size_t i = 0; i < std::size(kCrtSignals); ++i) signal(kCrtSignals[i], h.crt[i]);
    SetErrorMode(h.error_mode);
}
#else
// Arrays are indexed by signal number; index 0 is unused, and every loop runs from 1 to NSIG - 1.
constexpr int kSignals = NSIG;
// The C library sets the return trampoline of every handler itself.
#ifdef SA_RESTORER
constexpr int kRestorer = SA_RESTORER;
#else
constexpr int kRestorer = 0x04000000;
#endif

struct Handlers {
    struct sigaction action[kSignals];
    bool valid[kSignals];
    sigset_t blocked;
};

Handlers handlers_now() {
    Handlers h{};
    for (int sig = 1; sig < kSignals; ++sig) {
        // A number that sigaction refuses is marked invalid and is skipped both when comparing and
        // when restoring.
        h.valid[sig] = sigaction(sig, nullptr, &h.action[sig]) == 0;
    }
    // With a null set, pthread_sigmask only reads the calling thread's mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &h.blocked);
    return h;
}

std::string signal_name(int sig) {
    // Real-time signals are named from SIGRTMIN, for example SIGRTMIN+3; sigabbrev_np gives the
    // name without "SIG", or null for a number it does not know.
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) return format("SIGRTMIN+%d", sig - SIGRTMIN);
    const char* abbreviation = sigabbrev_np(sig);
    return abbreviation ? std::string("SIG") + abbreviation : format("signal %d", sig);
}

bool same_set(const sigset_t& a, const sigset_t& b) {
    for (int sig = 1; sig < kSignals; ++sig) {
        if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
    }
    return true;
}

// SA_SIGINFO decides which of the two handler fields is in use, so the comparison reads that one.
void* handler_of(const struct sigaction& a) {
    return (a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction)
                                     : reinterpret_cast<void*>(a.sa_handler);
}

std::vector<std::string> handler_changes(const Handlers& was, const Handlers& is) {
    std::vector<std::string> changes;
    for (int sig = 1; sig < kSignals; ++sig) {
        if (!was.valid[sig] || !is.valid[sig]) continue;
        const struct sigaction &a = was.action[sig], &b = is.action[sig];
        // At most one entry per signal: a new handler is reported ahead of any change of its flags
        // (kRestorer aside) or of its mask.
        if (handler_of(a) != handler_of(b)) {
            changes.push_back("the handler of " + signal_name(sig));
        } else if ((a.sa_flags & ~kRestorer) != (b.sa_flags & ~kRestorer) ||
                   !same_set(a.sa_mask, b.sa_mask)) {
            changes.push_back("the flags or mask of the handler of " + signal_name(sig));
        }
    }
    if (!same_set(was.blocked, is.blocked)) changes.push_back("the thread's blocked signals");
    return changes;
}

void restore_handlers(const Handlers& h) {
    for (int sig = 1; sig < kSignals; ++sig) {
        if (h.valid[sig]) sigaction(sig, &h.action[sig], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &h.blocked, nullptr);
}
#endif

// ---- heap -----------------------------------------------------------------------------------------

#ifdef _WIN32
// The C runtime's allocator as the library imports it, and stand-ins that place blocks between
// guard pages while the guarded heap is switched on. Blocks of either kind may reach free and
// realloc at any time, so those stay redirected once the check has started.
using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;
FreeFn real_free = nullptr;

void* __cdecl guarded_malloc(size_t bytes) {
    // A block comes from the guarded heap when it hands one out; otherwise the C runtime's own
    // malloc serves the call.
    if (void* block = guarded_heap::allocate(bytes)) return block;
    return real_malloc(bytes);
}
void* __cdecl guarded_calloc(size_t count, size_t size) {
    // Rejects a count and size whose product overflows, for example count SIZE_MAX / 2 + 1 with
    // size 2, before either allocator sees it.
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    if (void* block = guarded_heap::allocate(count * size)) return block;  // zeroed pages
    return real_calloc(count, size);
}
void __cdecl guarded_free(void* block) {
    // release returns false for a block the guarded heap does not own; a null pointer is not
    // passed on to the C runtime's free.
    if (!guarded_heap::release(block) && block != nullptr) real_free(block);
}
void* __cdecl guarded_realloc(void* block, size_t bytes) {
    if (block == nullptr) return guarded_malloc(bytes);
    size_t had = 0;
    // owns reports the guarded block's size in had; a block the C runtime made goes to its own
    // realloc.
    if (!guarded_heap::owns(block, had)) return real_realloc(block, bytes);
    void* moved = guarded_malloc(bytes);
    if (moved == nullptr) return nullptr;
    // Copies the smaller of the old and new sizes and releases the old block only after the copy;
    // a failed allocation returns null and leaves the old block intact.
    std::memcpy(moved, block, had < bytes ? had : bytes);
    guarded_heap::release(block);
    return moved;
}


// Points the library's imports of malloc, calloc, realloc and free at the stand-ins; false when
// it imports not all of them by name.
bool redirect_heap(HMODULE module) {
    struct Import {
        const char* name;
        void* replacement;
        void** original;
    } imports[] = {
        {"malloc", reinterpret_cast<void*>(guarded_malloc), reinterpret_cast<void**>(&real_malloc)},
        {"calloc", reinterpret_cast<void*>(guarded_calloc), reinterpret_cast<void**>(&real_calloc)},
        {"realloc", reinterpret_cast<void*>(guarded_realloc),
         reinterpret_cast<void**>(&real_realloc)},
        {"free", reinterpret_cast<void*>(guarded_free), reinterpret_cast<void**>(&real_free)},
    };
    std::vector<std::pair<void**, const Import*>> found;
    for (const NamedImport& named : named_imports(module)) {
        for (const Import& i : imports) {
            if (std::strcmp(named.name, i.name) == 0) found.push_back({named.slot, &i});
        }
    }
    // All four imports must be found before any slot is written, so the library is either fully
    // redirected or left untouched.
    for (const Import& i : imports) {
        bool seen = false;
        for (const auto& [slot, import] : found) seen |= import == &i;
        if (!seen) return false;
    }
    for (const auto& [slot, import] : found) {
        *import->original = *slot;
        write_import_slot(slot, import->replacement);
    }
    return true;
}
#endif

}  // namespace

const char* current_call() { return calling; }

Calling::Calling(const char* call) : previous_(calling) { calling = call; }
Calling::~Calling() { calling = previous_; }

Verdict check_current_folder(Subject& s, Findings& f) {
    const std::string folder = current_folder();
    // On a change the folder is set back before the next call; if that fails, the check stops with
    // CheckFailure.
    drive(s.library, [&](const char* call) {
        const std::string now = current_folder();
        if (now == folder) return;
        f.fail(std::string(call) + " changed the current folder from " + folder + " to " + now);
        if (!change_folder(folder)) throw CheckFailure("cannot change back to " + folder);
    });
    return f.verdict();
}

Verdict check_standard_streams(Subject& s, Findings& f) {
    Stream streams[3];
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
        streams[fd] = stream_state(fd);
        // A duplicate of each open stream is kept to put that stream back; a stream that was
        // closed gets -1.
        saved[fd] = streams[fd].open ? dup(fd) : -1;
    }
    drive(s.library, [&](const char* call) {
        for (int fd = 0; fd < 3; ++fd) {
            const std::string change = stream_change(fd, streams[fd], stream_state(fd), call);
            if (change.empty()) continue;
            f.fail(change);
            // The stream as it was, for the calls that follow.
            if (saved[fd] >= 0) {
                // dup2 puts the saved file back on the descriptor; on Windows the system's
                // standard handle is then pointed at the restored descriptor's handle too.
                dup2(saved[fd], fd);
#ifdef _WIN32
                static const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
                SetStdHandle(kStd[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
#endif
            } else {
                // The stream was closed before, so a file the call opened there is closed again.
                close(fd);
            }
            // Snapshots again after restoring, so the next call is compared with the state as
            // restored.
            streams[fd] = stream_state(fd);
        }
    });
    for (int fd : saved) {
        if (fd >= 0) close(fd);
    }
    return f.verdict();
}

Verdict check_signal_handlers(Subject& s, Findings& f) {
    // Handlers holds a sigaction for every signal, so each snapshot is allocated on the heap;
    // before stays fixed and is restored after any change.
    auto before = std::make_unique<Handlers>(handlers_now());
    drive(s.library, [&](const char* call) {
        const auto now = std::make_unique<Handlers>(handlers_now());
        const std::vector<std::string> changes = handler_changes(*before, *now);
        if (changes.empty()) return;
        std::string list;
        for (const std::string& change : changes) list += (list.empty() ? "" : ", ") + change;
        f.fail(std::string(call) + " changed " + list);
        restore_handlers(*before);
    });
    return f.verdict();
}

Verdict check_heap_guard(Subject& s, Findings& f) {
    using guarded_heap::Flush;
#ifdef _WIN32
    HMODULE module = nullptr;
    // Finds the module that contains the Create_Plugin address without adding a reference to it.
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(s.library.create_plugin), &module)) {
        f.fail("cannot find the module that exports Create_Plugin");
        return f.verdict();
    }
    // Nothing is redirected when any of the four imports is missing, so the skip leaves the
    // library as it was.
    if (!redirect_heap(module)) {
        return f.skip("the library does not import malloc, calloc, realloc and free by name, "
                      "which this check places between guard pages");
    }
#else
    // Only a program whose operator new comes here first can guard the plug-in's blocks.
    guarded_heap::switch_on(Flush::End, "the check");
    // An 8-byte probe: if release accepts the block that operator new made while the guarded heap
    // was on, operator new reaches that heap; otherwise the block goes to the ordinary delete.
    void* probe = ::operator new(8);
    guarded_heap::switch_off();
    if (!guarded_heap::release(probe)) {
        ::operator delete(probe);
        return f.skip("this program's operator new does not place blocks between guard pages "
                      "(veltrane validate's does)");
    }
#endif
    size_t made = 0;
    for (Flush flush : {Flush::End, Flush::Start}) {
        // Baselines for this pass: the count of blocks made so far and of those still live.
        const size_t first = guarded_heap::blocks_made();
        const size_t live = guarded_heap::live_blocks();
        IPlugin* plugin;
        guarded_heap::switch_on(flush, "Create_Plugin");
        {
            Calling call("Create_Plugin");
            plugin = s.library.create_plugin();
        }
        // The guard is switched off before the null test can throw, and GetParameters runs with it
        // off while using the object Create_Plugin placed.
        guarded_heap::switch_off();
        if (plugin == nullptr) throw CheckFailure("Create_Plugin returned null");
        // Overwritten on each pass, so the skip and the note below use the Flush::Start pass's
        // count.
        made = guarded_heap::blocks_made() - first;
        {
            // The object in use between the two calls, its table read from the guarded block.
            Calling call("GetParameters");
            ParameterBlock params = block(0, 100);
            plugin->GetParameters(&params);
        }
        guarded_heap::switch_on(flush, "Release_Plugin");
        {
            Calling call("Release_Plugin");
            s.library.release_plugin(plugin);
        }
        guarded_heap::switch_off();
        // Blocks still live above this pass's baseline after Release_Plugin are counted as
        // unfreed.
        if (guarded_heap::live_blocks() > live) {
            f.fail(format("Release_Plugin left %zu of the block(s) it and Create_Plugin allocated "
                          "unfreed",
                          guarded_heap::live_blocks() - live));
        }
    }
    if (made == 0) {
        return f.skip("Create_Plugin allocated nothing through the allocator this check guards");
    }
    f.note(format("Create_Plugin allocated %zu block(s), each placed flush with a guard page at "
                  "its end, then at its start",
                  made));
    return f.verdict();
}

}  // namespace veltrane::contract
