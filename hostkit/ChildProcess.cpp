#include "ChildProcess.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

std::string read_all(HANDLE file) {
    std::string text;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char chunk[4096];
    DWORD n;
    while (ReadFile(file, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
    return text;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, int timeout_seconds) {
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
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    // No error boxes for a child that crashes: it just ends.
    const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const BOOL created = CreateProcessA(argv[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    SetErrorMode(previous_mode);
    if (!created) {
        result.error =
            "cannot run " + argv[0] + " (Windows error " + std::to_string(GetLastError()) + ")";
        CloseHandle(out);
        CloseHandle(err);
        return result;
    }
    result.started = true;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_seconds) * 1000) ==
        WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, INFINITE);
        result.timed_out = true;
        result.how = "no answer within " + std::to_string(timeout_seconds) + " seconds";
    } else {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // Exception codes (0xC0000005 and the like) mean the process died of an exception.
        if (code >= 0x80000000u) {
            const char* what = code == 0xC0000005u   ? " (access violation)"
                               : code == 0xC000001Du ? " (illegal instruction)"
                               : code == 0xC0000094u ? " (integer division by zero)"
                               : code == 0xC00000FDu ? " (stack overflow)"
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
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = read_all(out);
    result.err = read_all(err);
    CloseHandle(out);
    CloseHandle(err);
    return result;
}

std::string self_path() {
    char buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    return std::string(buffer, n);
}

#else

namespace {

std::string slurp(FILE* file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    return text;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, int timeout_seconds) {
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
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        signal(SIGALRM, SIG_DFL);
        alarm(static_cast<unsigned>(timeout_seconds));  // survives exec: the time limit
        execv(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    if (pid < 0) {
        result.error = std::string("cannot start a process: ") + std::strerror(errno);
    } else {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.started = true;
        if (WIFEXITED(status)) {
            result.exited = true;
            result.exit_code = WEXITSTATUS(status);
            result.how = "exit status " + std::to_string(result.exit_code);
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            result.timed_out = true;
            result.how = "no answer within " + std::to_string(timeout_seconds) + " seconds";
        } else if (WIFSIGNALED(status)) {
            result.how = "crashed with signal " + std::to_string(WTERMSIG(status)) + " (" +
                         strsignal(WTERMSIG(status)) + ")";
        }
        result.out = slurp(out);
        result.err = slurp(err);
    }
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
