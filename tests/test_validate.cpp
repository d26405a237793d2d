// validate as a sandbox: plug-ins that misbehave towards the process they run in (a helper process
// left running, memory eaten, the current folder changed, a write past their object's block,
// standard output closed) fail the check they break, with the reason in words and within the time
// limit; nothing a check starts outlives validate, not even when validate itself is ended by a
// signal; and our own plug-in passes with nothing left behind.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "contract/checks.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltrane::testing {
namespace {

#ifdef _WIN32
const std::string kVeltrane = executable_folder() + "veltrane.exe";
std::string library_file(const std::string& name) { return executable_folder() + name + ".dll"; }
#else
const std::string kVeltrane = executable_folder() + "veltrane";
std::string library_file(const std::string& name) {
    return executable_folder() + "lib" + name + ".so";
}
#endif

ChildResult validate(std::vector<std::string> args) {
    args.insert(args.begin(), {kVeltrane, "validate"});
    return run_child(args, 300);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// "FAIL current-folder" for each check's line of a report.
std::vector<std::string> verdicts(const std::string& report) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < report.size();) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(start, end - start);
        start = end + 1;
        if (line.size() > 6 && (line.rfind("PASS  ", 0) == 0 || line.rfind("FAIL  ", 0) == 0 ||
                                line.rfind("SKIP  ", 0) == 0)) {
            const size_t name_end = line.find(' ', 6);
            lines.push_back(line.substr(0, 4) + " " + line.substr(6, name_end - 6));
        }
    }
    return lines;
}

#ifndef _WIN32
bool running(pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    char line[512] = {};
    std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    const char* close = std::strrchr(line, ')');
    return close != nullptr && close[2] != 'Z';
}
// The processes whose command line is `command` (arguments separated by NULs), by id.
std::vector<pid_t> processes_running(const std::string& command) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            std::string line(256, '\0');
            line.resize(std::fread(line.data(), 1, line.size(), file));
            std::fclose(file);
            if (line == command + '\0' && running(pid)) found.push_back(pid);
        }
    }
    if (proc) closedir(proc);
    return found;
}

// The children of `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (const dirent* entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string path = "/proc/" + std::to_string(pid) + "/stat";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char line[512] = {};
            std::fread(line, 1, sizeof line - 1, file);
            std::fclose(file);
            const char* close = std::strrchr(line, ')');
            char state;
            int ppid;
            if (close && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
                state != 'Z') {
                found.push_back(pid);
            }
        }
    }
    if (proc) closedir(proc);
    return found;
}

#endif

// Each broken build fails the check named for what it does to the process, with the reason, well
// within the time limit; the checks it does not break still pass.
TEST(Validate, PlugInsThatDisturbTheProcessFailTheirCheck) {
    const std::string block = std::to_string(sizeof(void*));
    struct Case {
        const char* library;
        std::vector<std::string> options;
        const char* verdict;
        std::string reason;
        const char* passes;  // a check it leaves alone
    } cases[] = {
        {"veltrane_chdir", {}, "FAIL current-folder",
         "Create_Plugin changed the current folder from ", "PASS every-byte-pair"},
        {"veltrane_write_past_block", {}, "FAIL heap-guard",
         "Release_Plugin crashed: it wrote 4 byte(s) past the end of the " + block +
             "-byte block Create_Plugin allocated",
         "PASS objects"},
        {"veltrane_close_stdout", {}, "FAIL standard-streams",
         "Release_Plugin closed standard output (descriptor 1)", "PASS every-byte-pair"},
        // A small limit: the suite's peak of any child's memory (ImageFiles) counts this too.
        {"veltrane_eat_memory", {"--memory", "100"}, "FAIL worked-values",
         "memory limit of 100 MiB (--memory)", "PASS constants"},
    };
    for (const Case& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer finds the write past the block itself, in the first check that releases
        // an object, before the guard pages of heap-guard can.
        if (std::string(c.library) == "veltrane_write_past_block") continue;
#endif
        std::vector<std::string> args = {"--timeout", "30"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(library_file(c.library));
        const ChildResult r = validate(args);
        ASSERT_TRUE(r.exited) << c.library << ": " << r.how;
        EXPECT_EQ(r.exit_code, 1) << c.library << "\n" << r.out << r.err;
        const auto lines = verdicts(r.out);
        EXPECT_EQ(lines.size(), contract::checks().size()) << c.library << "\n" << r.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.verdict), lines.end())
            << c.library << "\n" << r.out;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.passes), lines.end())
            << c.library << "\n" << r.out;
        EXPECT_TRUE(has(r.out, c.reason)) << c.library << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "no answer within")) << c.library << "\n" << r.out;
        EXPECT_FALSE(has(r.out, "ended with exit status 0 before")) << c.library << "\n" << r.out;
    }
}

// A crash says in which call it happened; one in Release_Plugin during the load check is no
// reason to call the library one that does not load, and the other checks still run.
TEST(Validate, ACrashNamesTheCallAndTheRunGoesOn) {
    const ChildResult r = validate({"--timeout", "30", library_file("veltrane_crash_in_release")});
    ASSERT_TRUE(r.exited) << r.how;
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto lines = verdicts(r.out);
    EXPECT_EQ(lines.size(), contract::checks().size()) << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FAIL load"), lines.end()) << r.out;
    EXPECT_TRUE(has(r.out, "Release_Plugin crashed (")) << r.out;
    EXPECT_FALSE(has(r.out, "does not load")) << r.out;
}

// A plug-in that starts a helper in a session of its own, holding standard output: every check
// still gets its verdict (here every check passes), each helper is named under its check, and
// none is running once validate has ended.
TEST(Validate, HelperProcessesAreNamedAndEnded) {
#ifndef _WIN32
    const std::string daemon("sleep\0" "600", 9);
    const std::vector<pid_t> before = processes_running(daemon);
#endif
    const ChildResult r = validate({"--timeout", "30", library_file("veltrane_daemon")});
    ASSERT_TRUE(r.exited) << r.how;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "FAIL")) << r.out;
#ifdef _WIN32
    const std::string helper = "the plug-in left a process running, now killed: ";
#else
    const std::string helper = "the plug-in left a process running, now killed: sleep 600";
#endif
    EXPECT_TRUE(has(r.out, helper)) << r.out;
    // Under the load check, the first one that runs.
    EXPECT_LT(r.out.find(helper), r.out.find("PASS  export-ordinals")) << r.out;
#ifndef _WIN32
    // None of the helpers is left running.
    for (pid_t pid : processes_running(daemon)) {
        EXPECT_NE(std::find(before.begin(), before.end(), pid), before.end())
            << "a helper is still running: process " << pid;
    }
#endif
}

// Our plug-in passes every check within the default memory limit, starts nothing, and validate
// itself stays small.
TEST(Validate, OurPlugInPassesWithNothingLeftAndLittleMemory) {
    ChildOptions options;
    options.timeout_seconds = 300;
    const ChildResult r = run_child({kVeltrane, "validate"}, options);
    ASSERT_TRUE(r.exited) << r.how;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "left a process running")) << r.out;
    EXPECT_FALSE(has(r.out, "memory limit")) << r.out;
    EXPECT_TRUE(r.leftovers.empty());
#ifndef _WIN32
    // validate's own resident memory, its checks' not included: about 22 MiB natively, 60 MiB
    // under AddressSanitizer.
    EXPECT_GT(r.peak_memory, 0u);
    EXPECT_LT(r.peak_memory, uint64_t{128} << 20) << "validate's own peak resident memory";
#endif
}

#ifndef _WIN32
// SIGTERM, SIGINT or SIGHUP to validate while a check hangs deaf to signals: the check (and what
// it started) is killed first, then validate ends by the same signal.
TEST(Validate, ASignalEndsTheRunningCheckThenValidate) {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        const pid_t validator = fork();
        if (validator == 0) {
            // In a process group of its own, as a terminal would start it.
            setpgid(0, 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(kVeltrane.c_str(), "veltrane", "validate", "--timeout", "120",
                  library_file("veltrane_hang").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(validator, 0);
        // A check that hangs: one that has been running for two seconds.
        pid_t check = 0;
        int seen = 0;
        for (int i = 0; i < 1200 && seen < 40; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::vector<pid_t> children = children_of(validator);
            const pid_t now = children.empty() ? 0 : children.front();
            seen = now != 0 && now == check ? seen + 1 : 0;
            check = now;
        }
        if (check == 0) kill(validator, SIGKILL);
        ASSERT_NE(check, 0) << "the hanging check never started";
        kill(validator, signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(validator, &status, 0), validator);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << strsignal(signal_number) << ": status " << status;
        EXPECT_FALSE(running(check)) << strsignal(signal_number) << ": the check is still running";
        if (running(check)) kill(check, SIGKILL);
    }
}
#endif

}  // namespace
}  // namespace veltrane::testing
