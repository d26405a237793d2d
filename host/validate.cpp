#include "validate.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "contract/check.h"
#include "contract/support.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"

#ifdef _WIN32
#include <windows.h>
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

#ifdef _WIN32
// A plug-in that raises an exception ends the check at once, with the exception code as its exit
// status: no debugger, no error box, nothing but the code for the parent to report.
LONG WINAPI end_on_exception(EXCEPTION_POINTERS* info) {
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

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
std::string unanswered(const ChildResult& r, int timeout_seconds) {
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
#ifdef _WIN32
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(end_on_exception);
#endif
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
            std::printf("%s\n", error.c_str());
            status = kNotAPlugin;
        } else {
            // Findings are printed as they come, so a crash keeps the ones before it.
            int shown = 0;
            contract::Findings findings([&shown](bool failure, const std::string& line) {
                if (failure && ++shown > kMaxDetails) {
                    if (shown == kMaxDetails + 1) std::printf("(further findings left out)\n");
                } else {
                    std::printf("%s\n", line.c_str());
                }
                std::fflush(stdout);
            });
            contract::Subject subject{loaded->path(), *loaded};
            try {
                const contract::Verdict verdict = check->run(subject, findings);
                status = verdict == contract::Verdict::Pass   ? kPassed
                         : verdict == contract::Verdict::Skip ? kSkipped
                                                              : kFailed;
            } catch (const contract::CheckFailure& e) {
                std::printf("%s\n", e.what());
                status = kFailed;
            } catch (const std::exception& e) {
                std::printf("an exception left the plug-in or the check: %s\n", e.what());
                status = kFailed;
            } catch (...) {
                std::printf("an exception of unknown type left the plug-in\n");
                status = kFailed;
            }
        }
    }
    // The library is unloaded by now: a crash on the way out ends the check without an answer.
    std::printf("%s\n", answer_line(token, status).c_str());
    std::fflush(stdout);
    return 0;
}

int run_validate(const std::string& library, int timeout_seconds) {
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
                      ChildOptions{timeout_seconds, kOutputLimit, {}});
        // Windows' text mode ends lines with CR LF.
        std::string details = r.out;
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
            } else if (answered >= 0) {
                details = "the check finished, but then its process " +
                          (r.flooded ? unanswered(r, timeout_seconds) : r.how) + "\n" + details;
            } else {
                details = unanswered(r, timeout_seconds) + "\n" + details;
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
        if (status == kPassed) ++passed;
        if (status == kSkipped) ++skipped;
        if (status == kFailed) {
            ++failed;
            // Nothing else can be checked on a library that does not load.
            if (std::strcmp(check.name, "load") == 0) {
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
