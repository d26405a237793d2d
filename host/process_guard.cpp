#include "process_guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace veltrane {

// One temporary file the handlers remove. Written by its owner only while `armed` is false;
// read by a handler only while it is true.
struct Slot {
    std::atomic<Slot*> next{nullptr};
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    int folder = -1;
    char name[4096] = {};
};

namespace {

std::atomic<Slot*> g_slots{nullptr};
std::atomic<int> g_deferring{0};
std::atomic<int> g_deferred{0};
thread_local const char* t_plugin_call = nullptr;
bool g_closed[3] = {};
unsigned g_mask = 022;

#ifdef _WIN32
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGBREAK, SIGABRT};
constexpr int kCrashes[] = {SIGSEGV, SIGILL, SIGFPE};
#else
constexpr int kEnding[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT};
constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
#endif

void remove_pending() {
    for (Slot* s = g_slots.load(); s != nullptr; s = s->next.load()) {
        if (!s->armed.load()) continue;
#ifdef _WIN32
        // Names are UTF-8; only the wide call names every file. No allocation here.
        wchar_t wide[1024];
        if (MultiByteToWideChar(CP_UTF8, 0, s->name, -1, wide, 1024) > 0) _wunlink(wide);
#else
        if (s->folder >= 0) unlinkat(s->folder, s->name, 0);
        else unlink(s->name);
#endif
    }
}

void say(const char* text) {
#ifdef _WIN32
    _write(2, text, static_cast<unsigned>(std::strlen(text)));
#else
    for (size_t done = 0, size = std::strlen(text); done < size;) {
        const ssize_t n = write(STDERR_FILENO, text + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
#endif
}

const char* crash_name(int signal_number) {
    switch (signal_number) {
    case SIGSEGV: return "SIGSEGV, an invalid memory access";
    case SIGILL: return "SIGILL, an illegal instruction";
    case SIGFPE: return "SIGFPE, an arithmetic fault";
    case SIGABRT: return "SIGABRT, it aborted";
#ifndef _WIN32
    case SIGBUS: return "SIGBUS, a bus error";
#endif
    default: return "a fatal signal";
    }
}

bool is_crash(int signal_number) {
    if (signal_number == SIGABRT) return true;
    for (int s : kCrashes) {
        if (s == signal_number) return true;
    }
    return false;
}

// Ends the process as `signal_number` would have without us.
void die_by(int signal_number) {
#ifdef _WIN32
    // The C runtime's exception filter called us for a fault and meets it again when we return,
    // with the default action: the process then ends with the fault's own exception code.
    for (int s : kCrashes) {
        if (s == signal_number) return;
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
#else
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
#endif
}

// Whether a crash signal came from the fault of an instruction (or the process's own abort), not
// from another process.
bool raised_here(const void* details) {
#ifdef _WIN32
    (void)details;
    return true;
#else
    const auto* info = static_cast<const siginfo_t*>(details);
    return info == nullptr || info->si_code > 0 || info->si_pid == getpid();
#endif
}

void handle(int signal_number, const void* details) {
    const int saved_errno = errno;
    if (!is_crash(signal_number) && g_deferring.load() > 0) {
        g_deferred.store(signal_number);
        if (g_deferring.load() > 0) {  // the copy ends later and raises it again
            errno = saved_errno;
            return;
        }
    }
    remove_pending();
    if (is_crash(signal_number) && t_plugin_call != nullptr && raised_here(details)) {
        // One write, so that two threads crashing at once do not mix their lines.
        char line[256] = "veltrane: the plug-in crashed in ";
        std::strncat(line, t_plugin_call, 64);
        std::strcat(line, " (");
        std::strcat(line, crash_name(signal_number));
        std::strcat(line, ")\n");
        say(line);
        _exit(1);
    }
    die_by(signal_number);
}

extern "C" void on_fatal_signal(int signal_number) { handle(signal_number, nullptr); }

#ifndef _WIN32
extern "C" void on_fatal_signal_info(int signal_number, siginfo_t* info, void*) {
    handle(signal_number, info);
}
#endif

void install_handlers(bool own_process) {
#ifdef _WIN32
    auto install = [own_process](int s) {
        const auto old = std::signal(s, on_fatal_signal);
        if (!own_process && old != SIG_DFL && old != SIG_ERR) std::signal(s, old);
    };
    for (int s : kEnding) install(s);
    for (int s : kCrashes) install(s);
#else
    auto install = [own_process](int s, bool crash) {
        struct sigaction old = {};
        sigaction(s, nullptr, &old);
        if (!crash && old.sa_handler == SIG_IGN) return;  // nohup and friends: left ignored
        if (!own_process && old.sa_handler != SIG_DFL) return;  // a host program's own
        struct sigaction action = {};
        action.sa_sigaction = on_fatal_signal_info;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        // While the temporaries are removed, no other ending signal starts the same work again.
        for (int other : kEnding) sigaddset(&action.sa_mask, other);
        sigaction(s, &action, nullptr);
    };
    for (int s : kEnding) install(s, false);
    for (int s : kCrashes) install(s, true);
#endif
}

void open_closed_streams() {
    for (int fd = 0; fd < 3; ++fd) {
#ifdef _WIN32
        if (_get_osfhandle(fd) != -1) continue;
        const int null = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != fd) {
            _dup2(null, fd);
            _close(null);
        }
#else
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: this one, since those below it are open by now.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
#endif
        g_closed[fd] = true;
    }
}

unsigned read_mask() {
#ifdef _WIN32
    return 0;
#else
    // From the kernel's own account where it gives one: reading it changes nothing.
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status)) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) return mask;
    }
    // Otherwise set and restored, which is safe only here, before any thread runs.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
#endif
}

std::once_flag g_prepared;

}  // namespace

void prepare_process(bool own_process) {
    std::call_once(g_prepared, [own_process] {
        open_closed_streams();
        g_mask = read_mask();
        install_handlers(own_process);
    });
}

bool standard_stream_was_closed(int fd) {
    prepare_process();
    return fd >= 0 && fd < 3 && g_closed[fd];
}

unsigned creation_mask() {
    prepare_process();
    return g_mask;
}

bool PendingRemoval::set(int folder, const char* name) {
    prepare_process();
    clear();
    const size_t length = std::strlen(name);
    if (length >= sizeof Slot::name) return false;
    Slot* slot = nullptr;
    for (Slot* s = g_slots.load(); s != nullptr && slot == nullptr; s = s->next.load()) {
        bool free = false;
        if (s->taken.compare_exchange_strong(free, true)) slot = s;
    }
    if (slot == nullptr) {
        slot = new Slot;
        slot->taken.store(true);
        Slot* head = g_slots.load();
        do slot->next.store(head);
        while (!g_slots.compare_exchange_weak(head, slot));
    }
    slot->folder = folder;
    std::memcpy(slot->name, name, length + 1);
    slot->armed.store(true);
    slot_ = slot;
    return true;
}

void PendingRemoval::clear() {
    if (slot_ == nullptr) return;
    slot_->armed.store(false);
    slot_->taken.store(false);
    slot_ = nullptr;
}

PluginCall::PluginCall(const char* operation) : outer_(t_plugin_call) {
    prepare_process();
    t_plugin_call = operation;
}

PluginCall::~PluginCall() { t_plugin_call = outer_; }

DeferSignals::DeferSignals() { g_deferring.fetch_add(1); }

DeferSignals::~DeferSignals() {
    if (g_deferring.fetch_sub(1) == 1) {
        const int pending = g_deferred.exchange(0);
        if (pending != 0) on_fatal_signal(pending);
    }
}

}  // namespace veltrane
