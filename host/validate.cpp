#include "validate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "contract/check.h"
#include "contract/guarded_heap.h"
#include "contract/process_checks.h"
#include "contract/support.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {

using contract::format;

// How a check's process ends its answer; kNotAPlugin: the library does not load or lacks the
// exports, and nothing else is checked.
constexpr int kPassed = 0;
constexpr int kFailed = 1;
constexpr int kSkipped = 3;
constexpr int kNotAPlugin = 4;

constexpr int kMaxDetails = 28;
// What a check may print; its findings are a few lines, a plug-in prints nothing.
constexpr size_t kOutputLimit = 1 << 20;
// Characters of one line of a check's output shown in the report.
constexpr size_t kLineLimit = 200;

// A check's process whose answer could not be printed, on the answer's stream or on standard
// error, ends with this status.
constexpr int kAnswerLost = 86;

// Where a check's process prints its findings and its answer: a copy of standard output made
// before the check starts, so that a plug-in that closes standard output cannot silence them.
FILE* answer_stream = nullptr;
int answer_fd = -1;

// Writes a whole line to the answer's stream without the C library: safe in a crash.
void write_raw(const char* line) {
    size_t length = std::strlen(line);
    for (const char* at = line; length > 0;) {
#ifdef _WIN32
        const int n = _write(answer_fd, at, static_cast<unsigned>(length));
#else
        const ssize_t n = write(answer_fd, at, length);
#endif
        if (n <= 0) return;
        at += n;
        length -= static_cast<size_t>(n);
    }
}

// The line a crash adds to the findings: the call of the plug-in the check was in, what a fault
// touched when it lies around a guarded block, and where else it happened.
void describe_crash(const char* what, const void* address, const char* access, const char* where,
                    char* line, size_t size) {
    const char* call = contract::current_call();
    char fault[200] = "";
    if (address != nullptr &&
        contract::guarded_heap::describe_fault(address, access, fault, sizeof fault)) {
        std::snprintf(line, size, "%s crashed: it %s (%s)\n", *call ? call : "the plug-in", fault,
                      what);
    } else if (*call) {
        std::snprintf(line, size, "%s crashed (%s%s%s)\n", call, what, *where ? ", " : "", where);
    } else if (*where) {
        // In an operation of the plug-in, or in the check's own code: the address tells which.
        std::snprintf(line, size, "the crash happened %s (%s)\n", where, what);
    } else {
        line[0] = '\0';
    }
}

#ifdef _WIN32
// A plug-in that raises an exception ends the check at once, with the exception code as its exit
// status: no debugger, no error box, nothing but the code for the parent to report, after a line
// that says in which call it happened.
LONG WINAPI end_on_exception(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    char what[64], where[MAX_PATH + 48] = "", line[400];
    std::snprintf(what, sizeof what, "exception 0x%08lX",
                  static_cast<unsigned long>(record->ExceptionCode));
    HMODULE module = nullptr;
    char path[MAX_PATH];
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameA(module, path, sizeof path) > 0) {
        const char* name = std::strrchr(path, '\\');
        std::snprintf(where, sizeof where, "at %s+0x%lx", name ? name + 1 : path,
                      static_cast<unsigned long>(static_cast<const char*>(record->ExceptionAddress) -
                                                 reinterpret_cast<const char*>(module)));
    }
    const void* address = nullptr;
    const char* access = "touched";
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        access = record->ExceptionInformation[0] == 1 ? "wrote" : "read";
        address = reinterpret_cast<const void*>(record->ExceptionInformation[1]);
    }
    describe_crash(what, address, access, where, line, sizeof line);
    write_raw(line);
    TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void report_crashes() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(end_on_exception);
}
#else
void on_crash(int signal_number, siginfo_t* info, void* context) {
    char what[64], where[300] = "", line[600];
    std::snprintf(what, sizeof what, "signal %d, %s", signal_number, strsignal(signal_number));
    const void* pc = nullptr;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
    const char* access = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? "wrote" : "read";
#else
    (void)context;
    const char* access = "touched";
#endif
    Dl_info found{};
    if (pc != nullptr && dladdr(pc, &found) != 0 && found.dli_fname != nullptr) {
        const char* name = std::strrchr(found.dli_fname, '/');
        std::snprintf(where, sizeof where, "at %s+0x%zx%s%s", name ? name + 1 : found.dli_fname,
                      static_cast<size_t>(static_cast<const char*>(pc) -
                                          static_cast<const char*>(found.dli_fbase)),
                      found.dli_sname ? ", near " : "", found.dli_sname ? found.dli_sname : "");
    }
    const bool fault = signal_number == SIGSEGV || signal_number == SIGBUS;
    describe_crash(what, fault ? info->si_addr : nullptr, access, where, line, sizeof line);
    write_raw(line);
    // The handler is reset: the fault happens again on return, or the signal is delivered anew.
    if (info->si_code <= 0) raise(signal_number);
}

void report_crashes() {
    // On a stack of its own, so that a stack overflow is reported too.
    static char stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof stack;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) {
        sigaction(signal_number, &action, nullptr);
    }
}
#endif

// ": the memory limit of 256 MiB (--memory) was reached": the bound this process runs under,
// if any.
std::string memory_limit() {
#ifndef _WIN32
    struct rlimit bound {};
    if (getrlimit(RLIMIT_DATA, &bound) == 0 && bound.rlim_cur != RLIM_INFINITY) {
        return format(": the memory limit of %llu MiB (--memory) was reached",
                      static_cast<unsigned long long>(bound.rlim_cur >> 20));
    }
#endif
    return "";
}

// Opens the answer's stream on a copy of standard output.
void open_answer_stream() {
    std::fflush(stdout);
#ifdef _WIN32
    answer_fd = _dup(_fileno(stdout));
#else
    answer_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
#endif
    if (answer_fd >= 0) answer_stream = fdopen(answer_fd, "w");
    if (answer_stream == nullptr) {
        answer_stream = stdout;
        answer_fd = 1;
    }
}

// The line a check's process prints when the check has returned: the run's token and the verdict.
// Nothing else counts as an answer, so a plug-in that ends the process early cannot pass.
std::string answer_line(const std::string& token, int status) {
    const char* verdict = status == kPassed       ? "PASS"
                          : status == kSkipped    ? "SKIP"
                          : status == kNotAPlugin ? "NOT-A-PLUGIN"
                                                  : "FAIL";
    return "[" + token + "] " + verdict;
}

// A token no plug-in can know in advance: a fresh random number for every run of validate.
std::string fresh_token() {
    std::random_device device;
    const uint64_t high = device(), low = device();
    const uint64_t clock =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return format("check-%016llx", static_cast<unsigned long long>((high << 32 | low) ^ clock));
}

// Plain words for an end without an answer.
std::string unanswered(const ChildResult& r, int timeout_seconds, int memory_mib) {
    if (r.out_of_memory && !r.exited && r.how.rfind("used more than", 0) == 0) {
        return format("the check used more than the memory limit of %d MiB (--memory); it was "
                      "stopped",
                      memory_mib);
    }
    if (r.out_of_memory) {
        return format("the check reached the memory limit of %d MiB (--memory); ", memory_mib) +
               (r.exited ? "the process ended with exit status " + std::to_string(r.exit_code)
                         : "the check " + r.how);
    }
    if (r.timed_out) {
        return format("no answer within %d seconds (--timeout); the check was stopped",
                      timeout_seconds);
    }
    if (r.flooded) {
        return format(
            "printed more than %zu bytes; the check was stopped (a plug-in prints "
            "nothing)",
            kOutputLimit);
    }
    if (r.exited && r.exit_code == 0) {
        return "the process ended with exit status 0 before the check finished: the plug-in "
               "ended it";
    }
    if (r.exited && r.exit_code == kAnswerLost) {
        return "the check finished, but its answer could not be printed: the plug-in closed "
               "standard output and standard error";
    }
    if (r.exited) {
#ifdef _WIN32
        // The C runtime's abort() ends a process with status 3; an uncaught exception ends so too.
        const char* why = r.exit_code == 3 ? " (abort or an uncaught exception)" : "";
#else
        const char* why = "";
#endif
        return "the process ended with exit status " + std::to_string(r.exit_code) + why +
               " before the check finished";
    }
    return "the check " + r.how;
}

}  // namespace

int run_check(const std::string& library, const std::string& name, const std::string& token) {
    open_answer_stream();
    report_crashes();
    const contract::Check* check = contract::find_check(name);
    if (check == nullptr) {
        std::fprintf(stderr, "veltrane: no check named \"%s\"\n", name.c_str());
        return 2;
    }
    int status = kFailed;
    {
        const std::string path = library.empty() ? default_plugin_path() : library;
        std::string error;
        const std::unique_ptr<PluginLibrary> loaded = PluginLibrary::open(path, error);
        if (!loaded) {
            std::fprintf(answer_stream, "%s\n", error.c_str());
            status = kNotAPlugin;
        } else {
            // Findings are printed as they come, so a crash keeps the ones before it.
            int shown = 0;
            contract::Findings findings([&shown](bool failure, const std::string& line) {
                if (failure && ++shown > kMaxDetails) {
                    if (shown == kMaxDetails + 1) {
                        std::fprintf(answer_stream, "(further findings left out)\n");
                    }
                } else {
                    std::fprintf(answer_stream, "%s\n", line.c_str());
                }
                std::fflush(answer_stream);
            });
            contract::Subject subject{loaded->path(), *loaded};
            try {
                const contract::Verdict verdict = check->run(subject, findings);
                status = verdict == contract::Verdict::Pass   ? kPassed
                         : verdict == contract::Verdict::Skip ? kSkipped
                                                              : kFailed;
            } catch (const contract::CheckFailure& e) {
                std::fprintf(answer_stream, "%s\n", e.what());
                status = kFailed;
            } catch (const std::bad_alloc& e) {
                std::fprintf(answer_stream, "memory ran out%s%s%s (%s)\n",
                             *contract::current_call() ? " in " : "", contract::current_call(),
                             memory_limit().c_str(), e.what());
                status = kFailed;
            } catch (const std::exception& e) {
                std::fprintf(answer_stream, "an exception left the plug-in or the check: %s\n",
                             e.what());
                status = kFailed;
            } catch (...) {
                std::fprintf(answer_stream, "an exception of unknown type left the plug-in\n");
                status = kFailed;
            }
        }
    }
    // The library is unloaded by now: a crash on the way out ends the check without an answer.
    const std::string answer = answer_line(token, status) + "\n";
    if (std::fputs(answer.c_str(), answer_stream) >= 0 && std::fflush(answer_stream) == 0) return 0;
    // Not even the copy of standard output takes it: say so on standard error, or by the status.
    if (std::fputs(("the answer could not be printed: standard output is closed\n" + answer).c_str(),
                   stderr) >= 0 &&
        std::fflush(stderr) == 0) {
        return 0;
    }
    return kAnswerLost;
}

int run_validate(const std::string& library, int timeout_seconds, int memory_mib) {
    const std::string path = absolute_path(library.empty() ? default_plugin_path() : library);
    // A file that cannot be a plug-in of this build gets one line, not a report.
    const std::string problem = library_file_problem(path);
    if (!problem.empty()) {
        std::fprintf(stderr, "veltrane: %s\n", problem.c_str());
        return 1;
    }
    const std::string self = self_path();
    const std::string token = fresh_token();
    bool header = false;
    int passed = 0, failed = 0, skipped = 0;
    for (const contract::Check& check : contract::checks()) {
        const ChildResult r =
            run_child({self, "validate", path, "--run-check", check.name, "--token", token},
                      ChildOptions{timeout_seconds, kOutputLimit, {},
                                   static_cast<uint64_t>(memory_mib) << 20});
        // Windows' text mode ends lines with CR LF. An answer that standard output could not
        // take comes on standard error.
        std::string details = r.out;
        if (r.err.find("] ") != std::string::npos && r.err.find(token) != std::string::npos) {
            details += r.err;
        }
        details.erase(std::remove(details.begin(), details.end(), '\r'), details.end());
        int status = kFailed;
        if (!r.started) {
            details = r.error + "\n";
        } else {
            // The answer is the last line that carries the token; what follows it is not the
            // check's.
            int answered = -1;
            size_t at = std::string::npos;
            for (int s : {kPassed, kFailed, kSkipped, kNotAPlugin}) {
                const std::string line = answer_line(token, s) + "\n";
                const size_t found = details.rfind(line);
                if (found != std::string::npos && (at == std::string::npos || found > at)) {
                    at = found;
                    answered = s;
                }
            }
            if (at != std::string::npos) details.erase(at);
            const bool clean_end = r.exited && r.exit_code == 0 && !r.flooded;
            // Why the check failed without an answer comes first, then what it printed.
            if (answered >= 0 && clean_end) {
                status = answered;
                if (status == kFailed && r.out_of_memory &&
                    details.find("(--memory)") == std::string::npos) {
                    details = format("the check reached the memory limit of %d MiB (--memory)\n",
                                     memory_mib) +
                              details;
                }
            } else if (answered >= 0) {
                details = "the check finished, but then its process " +
                          (r.flooded || r.out_of_memory ? unanswered(r, timeout_seconds, memory_mib)
                                                        : r.how) +
                          "\n" + details;
            } else {
                details = unanswered(r, timeout_seconds, memory_mib) + "\n" + details;
            }
            if (status == kFailed && !clean_end && !r.err.empty()) details += r.err;
        }
        if (status == kNotAPlugin) {
            const std::string why = details.substr(0, details.find('\n'));
            std::fflush(stdout);
            std::fprintf(stderr, "veltrane: %s\n", why.c_str());
            return 1;
        }
        if (!header) {
            std::printf("Validating %s\n", path.c_str());
            header = true;
        }
        if (status == kPassed) details.clear();
        const char* verdict = status == kPassed ? "PASS" : status == kSkipped ? "SKIP" : "FAIL";
        std::printf("%s  %-19s %s\n", verdict, check.name, check.what);
        int shown = 0;
        for (size_t start = 0; start < details.size();) {
            size_t end = details.find('\n', start);
            if (end == std::string::npos) end = details.size();
            std::string line = details.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > kLineLimit) line = line.substr(0, kLineLimit) + " ...";
            start = end + 1;
            if (line.empty()) continue;
            // Of a flood, a glimpse is enough.
            if (++shown > (r.flooded ? 3 : kMaxDetails + 2)) {
                std::printf("      (further output left out)\n");
                break;
            }
            std::printf("      %s\n", line.c_str());
        }
        // A process the plug-in started changes no verdict, but is named: a plug-in starts none.
        for (const std::string& leftover : r.leftovers) {
            std::string line = "the plug-in left a process running, now killed: " + leftover;
            if (line.size() > kLineLimit) line = line.substr(0, kLineLimit) + " ...";
            std::printf("      %s\n", line.c_str());
        }
        if (status == kPassed) ++passed;
        if (status == kSkipped) ++skipped;
        if (status == kFailed) {
            ++failed;
            // Nothing else can be checked on a library that does not load; one that loads but
            // crashes or hangs in the load check is checked on.
            if (std::strcmp(check.name, "load") == 0 && r.exited && r.exit_code == 0 &&
                !r.out_of_memory) {
                std::printf("validation stopped: the library does not load as a plug-in\n");
                return 1;
            }
        }
    }
    std::printf("%d checks: %d passed, %d failed, %d skipped\n", passed + failed + skipped, passed,
                failed, skipped);
    return failed == 0 ? 0 : 1;
}

}  // namespace veltrane
