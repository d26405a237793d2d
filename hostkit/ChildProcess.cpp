#include "ChildProcess.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "utf8.h"
#else
#include <fcntl.h>
#include <signal.h>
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

// A job that kills every process in it when its last handle closes.
HANDLE killing_job() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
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
    HANDLE job = killing_job();
    if (job != nullptr && !AssignProcessToJobObject(job, process.hProcess)) {
        CloseHandle(job);
        job = nullptr;
    }
    ResumeThread(process.hThread);

    const ULONGLONG deadline =
        GetTickCount64() + static_cast<ULONGLONG>(options.timeout_seconds) * 1000;
    DWORD nap = 1;
    bool stopped = false;
    while (WaitForSingleObject(process.hProcess, nap) == WAIT_TIMEOUT) {
        nap = nap < 16 ? nap * 2 : 16;
        const bool flooded = options.output_bytes != 0 && (size_of(out) > options.output_bytes ||
                                                           size_of(err) > options.output_bytes);
        const bool late = GetTickCount64() >= deadline;
        if (!flooded && !late) continue;
        if (job != nullptr) TerminateJobObject(job, 0xDEAD);
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, INFINITE);
        stopped = true;
        result.flooded = flooded;
        result.timed_out = !flooded;
        break;
    }
    if (!stopped && options.output_bytes != 0 &&
        (size_of(out) > options.output_bytes || size_of(err) > options.output_bytes)) {
        result.flooded = true;
    }
    if (result.timed_out) {
        result.how =
            "no answer within " + std::to_string(options.timeout_seconds) + " seconds; stopped";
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
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own, so that whatever it starts is stopped with it.
        setpgid(0, 0);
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
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        result.error = std::string("cannot start a process: ") + std::strerror(errno);
        std::fclose(out);
        std::fclose(err);
        return result;
    }
    setpgid(pid, pid);
    result.started = true;
    auto over_limit = [&] {
        const off_t most = static_cast<off_t>(options.output_bytes);
        return options.output_bytes != 0 && (size_of(out) > most || size_of(err) > most);
    };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    int status = 0;
    useconds_t nap = 500;
    bool stopped = false;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        const bool flooded = over_limit();
        const bool late = std::chrono::steady_clock::now() >= deadline;
        if (flooded || late) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            stopped = true;
            result.flooded = flooded;
            result.timed_out = !flooded;
            break;
        }
        usleep(nap);
        nap = nap < 16000 ? nap * 2 : 16000;
    }
    // Anything the child started and left running goes with it.
    kill(-pid, SIGKILL);
    if (!stopped && (over_limit() || (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ))) {
        result.flooded = true;
    }
    if (result.timed_out) {
        result.how =
            "no answer within " + std::to_string(options.timeout_seconds) + " seconds; stopped";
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
