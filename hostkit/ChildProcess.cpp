#include "ChildProcess.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>

#include "utf8.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#endif

namespace veltrane {

#ifdef _WIN32

namespace {

// One argument quoted the way the C runtime splits a command line back into argv.
std::string quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out += c;
            backslashes = 0;
        }
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

HANDLE temporary_file() {
    char folder[MAX_PATH], name[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "vlt", 0, name);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string read_at_most(HANDLE file, size_t limit) {
    std::string text;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD n;
    while ((limit == 0 || text.size() < limit) &&
           ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0) {
        text.append(chunk, n);
    }
    if (limit != 0 && text.size() > limit) text.resize(limit);
    return text;
}

uint64_t size_of(HANDLE file) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(file, &size) ? static_cast<uint64_t>(size.QuadPart) : 0;
}

// A job that kills every process in it when its last handle closes, and refuses each process in
// it memory beyond `memory_bytes` (0: no limit).
HANDLE killing_job(uint64_t memory_bytes) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (memory_bytes != 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(
            std::min<uint64_t>(memory_bytes, static_cast<SIZE_T>(-1)));
    }
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

// The memory a process has committed now (its private bytes), or 0 where the system does not say.
uint64_t committed_bytes(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
    return std::max<uint64_t>(counters.PagefileUsage, counters.PeakPagefileUsage);
}

// The processes of `job` other than `child` still running, by program.
std::vector<std::string> running_in_job(HANDLE job, DWORD child) {
    std::vector<std::string> named;
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[255];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 256;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
        return named;
    }
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < 256; ++i) {
        const DWORD id = static_cast<DWORD>(ids.list.ProcessIdList[i]);
        if (id == child) continue;
        std::string line = "process " + std::to_string(id);
        if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id)) {
            DWORD code = 0;
            if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) {
                CloseHandle(process);
                continue;
            }
            char path[MAX_PATH];
            DWORD length = MAX_PATH;
            if (QueryFullProcessImageNameA(process, 0, path, &length)) {
                line = path;
            }
            CloseHandle(process);
        }
        named.push_back(line);
    }
    return named;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    std::string command;
    for (const auto& arg : argv) {
        if (!command.empty()) command += ' ';
        command += quote(arg);
    }
    HANDLE out = temporary_file(), err = temporary_file();
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        result.error = "cannot create a temporary file";
        return result;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // Wide, so that arguments outside the ANSI code page reach the child as they are.
    std::wstring line = widen(command);
    const std::wstring program = widen(argv[0]), folder = widen(options.folder);
    // No error boxes for a child that crashes: it just ends.
    const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const BOOL created = CreateProcessW(
        program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
        folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    SetErrorMode(previous_mode);
    if (!created) {
        result.error =
            "cannot run " + argv[0] + " (Windows error " + std::to_string(GetLastError()) + ")";
        CloseHandle(out);
        CloseHandle(err);
        return result;
    }
    result.started = true;
    // In a job of its own the child cannot leave processes behind; where jobs cannot be nested,
    // the child alone is stopped.
    HANDLE job = killing_job(options.memory_bytes);
    if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(process.hThread);

    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(options.timeout_seconds) * 1000;
    DWORD nap = 1;
    bool stopped = false, memory_stopped = false;
    while (WaitForSingleObject(process.hProcess, nap) == WAIT_TIMEOUT) {
        nap = nap < 16 ? nap * 2 : 16;
        const bool flooded = options.output_bytes != 0 && (size_of(out) > options.output_bytes ||
                                                           size_of(err) > options.output_bytes);
        const bool late = GetTickCount64() >= deadline;
        bool over_memory = false;
        if (options.memory_bytes != 0) {
            // Where the job's limit is not enforced, the limit is kept from here.
            result.peak_memory = std::max(result.peak_memory, committed_bytes(process.hProcess));
            over_memory = result.peak_memory > options.memory_bytes;
        }
        if (!flooded && !late && !over_memory) continue;
        if (job != nullptr) TerminateJobObject(job, 0xDEAD);
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, INFINITE);
        stopped = true;
        memory_stopped = over_memory && !flooded;
        result.flooded = flooded;
        result.timed_out = !flooded && !over_memory;
        break;
    }
    if (options.memory_bytes != 0) {
        result.peak_memory = std::max(result.peak_memory, committed_bytes(process.hProcess));
        const uint64_t close_to_limit = options.memory_bytes - options.memory_bytes / 4;
        result.out_of_memory = memory_stopped || result.peak_memory >= close_to_limit;
    }
    // Whatever the child started and left running is named, then ended with the job.
    if (job != nullptr) {
        result.leftovers = running_in_job(job, process.dwProcessId);
        TerminateJobObject(job, 0xDEAD);
    }
    if (!stopped && options.output_bytes != 0 &&
        (size_of(out) > options.output_bytes || size_of(err) > options.output_bytes)) {
        result.flooded = true;
    }
    if (result.timed_out) {
        result.how =
            "no answer within " + std::to_string(options.timeout_seconds) + " seconds; stopped";
    } else if (memory_stopped) {
        result.how = "used more than " + std::to_string(options.memory_bytes >> 20) +
                     " MiB of memory; stopped";
    } else if (stopped) {
        result.how =
            "printed more than " + std::to_string(options.output_bytes) + " bytes; stopped";
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // Exception codes (0xC0000005 and the like) mean the process died of an exception.
        if (code >= 0x80000000u) {
            const char* what = code == 0xC0000005u   ? " (access violation)"
                               : code == 0xC000001Du ? " (illegal instruction)"
                               : code == 0xC0000094u ? " (integer division by zero)"
                               : code == 0xC00000FDu ? " (stack overflow)"
                               : code == 0xC0000409u ? " (stack buffer overrun or abort)"
                               : code == 0x80000003u ? " (breakpoint)"
                                                     : "";
            char text[96];
            std::snprintf(text, sizeof text, "crashed with exception 0x%08lX%s",
                          static_cast<unsigned long>(code), what);
            result.how = text;
        } else {
            result.exited = true;
            result.exit_code = static_cast<int>(code);
            result.how = "exit status " + std::to_string(code);
        }
    }
    if (job != nullptr) CloseHandle(job);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = read_at_most(out, options.output_bytes);
    result.err = read_at_most(err, options.output_bytes);
    CloseHandle(out);
    CloseHandle(err);
    return result;
}

std::string self_path() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return narrow(buffer, n);
}

#else

namespace {

std::string read_at_most(FILE* file, size_t limit) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    size_t n;
    while ((limit == 0 || text.size() < limit) &&
           (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        text.append(chunk, n);
    }
    if (limit != 0 && text.size() > limit) text.resize(limit);
    return text;
}

off_t size_of(FILE* file) {
    struct stat st {};
    return fstat(fileno(file), &st) == 0 ? st.st_size : 0;
}


// ---- containment: nothing the child starts outlives it -------------------------------------------

// The child running now, for the signal handler; 0 when none.
volatile sig_atomic_t running_child = 0;
// The ending signal that arrived while it ran; 0 when none.
volatile sig_atomic_t ending_signal = 0;
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void on_ending_signal(int signal_number) {
    ending_signal = signal_number;
    const pid_t pid = running_child;
    if (pid > 0) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
}

// A process's parent and state, from /proc/<pid>/stat ("pid (comm) S ppid ..."; the command name
// may hold spaces and parentheses, so the fields are read after the last ')').
bool parent_and_state(pid_t pid, pid_t& parent, char& state) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char line[1024];
    const size_t n = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    line[n] = '\0';
    const char* close = std::strrchr(line, ')');
    int ppid = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
    parent = ppid;
    return true;
}

// The children of this process, and which of them are still running (not zombies).
std::vector<std::pair<pid_t, bool>> own_children() {
    std::vector<std::pair<pid_t, bool>> children;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = readdir(proc)) {
        char* end;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        pid_t parent;
        char state;
        if (parent_and_state(static_cast<pid_t>(pid), parent, state) && parent == self) {
            children.push_back({static_cast<pid_t>(pid), state != 'Z'});
        }
    }
    closedir(proc);
    return children;
}

// "licensed --daemon": a process by its command line (its name if that is empty).
std::string describe_process(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
    std::string line;
    if (FILE* file = std::fopen(path, "r")) {
        char chunk[256];
        size_t n;
        while (line.size() < 200 && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            line.append(chunk, n);
        }
        std::fclose(file);
    }
    while (!line.empty() && line.back() == '\0') line.pop_back();
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.empty()) {
        std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
        if (FILE* file = std::fopen(path, "r")) {
            char name[64] = {};
            if (std::fgets(name, sizeof name, file)) line = name;
            std::fclose(file);
            while (!line.empty() && line.back() == '\n') line.pop_back();
        }
    }
    if (line.size() > 120) line = line.substr(0, 120) + " ...";
    return line.empty() ? "process " + std::to_string(pid) : line;
}

// Kills every process that the ended child left behind. As this process is a child subreaper,
// each orphan of the child's tree is handed to it: the orphans are killed and reaped, their own
// children come next, until none is left. Children this process had before (`earlier`) are not
// the child's. Returns the ones that were still running, described.
std::vector<std::string> end_leftovers(const std::vector<pid_t>& earlier) {
    std::vector<std::string> named;
    std::vector<pid_t> seen;
    for (int round = 0; round < 1000; ++round) {
        std::vector<pid_t> found;
        for (const auto& [pid, running] : own_children()) {
            if (std::find(earlier.begin(), earlier.end(), pid) != earlier.end()) continue;
            if (running && std::find(seen.begin(), seen.end(), pid) == seen.end()) {
                seen.push_back(pid);
                named.push_back(describe_process(pid));
            }
            kill(pid, SIGKILL);
            found.push_back(pid);
        }
        if (found.empty()) break;
        for (pid_t pid : found) {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    return named;
}

// Bytes a process uses now, from /proc/<pid>/status: `field` is "VmRSS:" or "VmData:".
uint64_t status_bytes(pid_t pid, const char* field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    char line[256];
    uint64_t kib = 0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, field, length) == 0) {
            kib = std::strtoull(line + length, nullptr, 10);
            break;
        }
    }
    std::fclose(file);
    return kib * 1024;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory is a private writable mapping of terabytes: a child built like
// this program cannot start under a bound on its data segment, so only its resident memory is
// watched.
constexpr bool kBoundDataSegment = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kBoundDataSegment = false;
#else
constexpr bool kBoundDataSegment = true;
#endif
#else
constexpr bool kBoundDataSegment = true;
#endif

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (out == nullptr || err == nullptr) {
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        result.error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // Orphans of the child's tree come to this process rather than to init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<pid_t> earlier;
    for (const auto& child : own_children()) earlier.push_back(child.first);

    // The ending signals wait until the child's id is known to the handler; those the caller
    // ignores stay ignored.
    sigset_t ending, previous_mask;
    sigemptyset(&ending);
    for (int signal_number : kEndingSignals) sigaddset(&ending, signal_number);
    sigprocmask(SIG_BLOCK, &ending, &previous_mask);
    struct sigaction previous[std::size(kEndingSignals)];
    bool handled[std::size(kEndingSignals)] = {};
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        sigaction(kEndingSignals[i], nullptr, &previous[i]);
        if (previous[i].sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_ending_signal;
        sigemptyset(&action.sa_mask);
        sigaction(kEndingSignals[i], &action, nullptr);
        handled[i] = true;
    }
    auto restore_signals = [&] {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (handled[i]) sigaction(kEndingSignals[i], &previous[i], nullptr);
        }
        sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    };

    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that whatever it starts is stopped with it; and killed
        // if this process dies without the chance to do it.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (handled[i]) signal(kEndingSignals[i], SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
        if (!options.folder.empty() && chdir(options.folder.c_str()) != 0) _exit(127);
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        if (options.output_bytes != 0) {
            // Files stop growing one byte past the limit: the parent sees the excess and stops
            // the child, and a disk is never filled in between.
            const rlim_t most = static_cast<rlim_t>(options.output_bytes) + 1;
            const struct rlimit bound = {most, most};
            setrlimit(RLIMIT_FSIZE, &bound);
        }
        if (options.memory_bytes != 0 && kBoundDataSegment) {
            // Allocations beyond the limit are refused (and a child of the child inherits it).
            const rlim_t most = static_cast<rlim_t>(options.memory_bytes);
            const struct rlimit bound = {most, most};
            setrlimit(RLIMIT_DATA, &bound);
        }
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        result.error = std::string("cannot start a process: ") + std::strerror(errno);
        restore_signals();
        std::fclose(out);
        std::fclose(err);
        return result;
    }
    setpgid(pid, pid);
    running_child = pid;
    sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    result.started = true;
    auto over_limit = [&] {
        const off_t most = static_cast<off_t>(options.output_bytes);
        return options.output_bytes != 0 && (size_of(out) > most || size_of(err) > most);
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int status = 0;
    useconds_t nap = 500;
    bool stopped = false, memory_stopped = false;
    uint64_t peak_data = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        // The child's own peak of resident memory so far (its children's not included).
        result.peak_memory = std::max(result.peak_memory, status_bytes(pid, "VmHWM:"));
        bool over_memory = false;
        if (options.memory_bytes != 0) {
            // Resident memory stands for use where the data segment is not bounded; the data
            // segment's size near its bound says an allocation may have been refused.
            peak_data = std::max(peak_data, status_bytes(pid, "VmData:"));
            over_memory = status_bytes(pid, "VmRSS:") > options.memory_bytes;
        }
        const bool flooded = over_limit();
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (flooded || late || over_memory || ending_signal != 0) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            stopped = true;
            memory_stopped = over_memory && !flooded;
            result.flooded = flooded;
            result.timed_out = !flooded && !over_memory && late;
            break;
        }
        usleep(nap);
        nap = nap < 16000 ? nap * 2 : 16000;
    }
    running_child = 0;
    // Anything the child started and left running goes with it.
    kill(-pid, SIGKILL);
    result.leftovers = end_leftovers(earlier);
    if (ending_signal != 0) {
        // Everything is stopped: end as the signal asked.
        const int signal_number = ending_signal;
        std::fclose(out);
        std::fclose(err);
        restore_signals();
        signal(signal_number, SIG_DFL);
        raise(signal_number);
        ending_signal = 0;  // ignored by the caller after all
    } else {
        restore_signals();
    }
    if (!stopped && (over_limit() || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ))) {
        result.flooded = true;
    }
    if (options.memory_bytes != 0) {
        // Within a quarter of the bound: an allocation of the child's was likely refused (one
        // that would have crossed it may have been large).
        const uint64_t close_to_limit = options.memory_bytes - options.memory_bytes / 4;
        result.out_of_memory = memory_stopped || result.peak_memory >= close_to_limit ||
                               (kBoundDataSegment && peak_data >= close_to_limit);
    }
    if (result.timed_out) {
        result.how =
            "no answer within " + std::to_string(options.timeout_seconds) + " seconds; stopped";
    } else if (memory_stopped) {
        result.how = "used more than " + std::to_string(options.memory_bytes >> 20) +
                     " MiB of memory; stopped";
    } else if (result.flooded && (stopped || WIFSIGNALED(status))) {
        result.how =
            "printed more than " + std::to_string(options.output_bytes) + " bytes; stopped";
    } else if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
        result.how = "exit status " + std::to_string(result.exit_code);
    } else if (WIFSIGNALED(status)) {
        result.how = "crashed with signal " + std::to_string(WTERMSIG(status)) + " (" +
                     strsignal(WTERMSIG(status)) + ")";
    }
    result.out = read_at_most(out, options.output_bytes);
    result.err = read_at_most(err, options.output_bytes);
    std::fclose(out);
    std::fclose(err);
    return result;
}

std::string self_path() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

#endif

}  // namespace veltrane
