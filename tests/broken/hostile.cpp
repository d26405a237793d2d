// The exports of a deliberately hostile plug-in for the validator's tests: the real object wrapped
// in one that misbehaves the way a buggy build would, in the one way its VELTRANE_FAULT_
// definition names. Everything else is answered by the real plug-in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "label/gdi.h"
#include "plugin/PluginTest.h"
#include "plugin/constants.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

PluginTest real;

#ifdef VELTRANE_FAULT_HANG
[[noreturn]] void hang_deaf() {
#ifndef _WIN32
    const int deaf_to[] = {SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1};
    for (int signal_number : deaf_to) signal(signal_number, SIG_IGN);
#endif
    for (;;) {
#ifdef _WIN32
        Sleep(1000);
#else
        pause();
#endif
    }
}
#endif

#ifdef VELTRANE_FAULT_DAEMON
// A licence daemon of the kind some plug-ins start: in a session of its own, holding the
// process's standard output and error, and asking to leave any job it was started in.
void start_daemon() {
#ifdef _WIN32
    char command[] = "ping -n 600 127.0.0.1";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                       nullptr, nullptr, &startup, &process) ||
        CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
#else
    const pid_t first = fork();
    if (first != 0) {
        if (first > 0) waitpid(first, nullptr, 0);
        return;
    }
    setsid();
    if (fork() == 0) {
        signal(SIGHUP, SIG_IGN);
        execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    }
    _exit(0);
#endif
}
#endif

class Hostile final : public IPlugin {
public:
    const char* GetName() override { return real.GetName(); }
    const char* GetDescription() override { return real.GetDescription(); }
    int32_t GetInputCount() override { return real.GetInputCount(); }
    int32_t GetKindCode() override { return real.GetKindCode(); }
    ColorRef GetColorA() override { return real.GetColorA(); }
    ColorRef GetColorB() override { return real.GetColorB(); }
    int32_t GetIntegerA() override { return real.GetIntegerA(); }
    int32_t GetIntegerB() override { return real.GetIntegerB(); }
    int32_t GetParameters(ParameterBlock* params) override {
#ifdef VELTRANE_FAULT_HANG
        hang_deaf();
#endif
        return real.GetParameters(params);
    }
    int32_t GetIntegerC() override { return real.GetIntegerC(); }
    int32_t DrawLabel(HDC hdc, int32_t x, int32_t y, Word a, Word b, float scale, Word c,
                      const ParameterBlock* params) override {
#ifdef VELTRANE_FAULT_FLOOD
        // 256 MiB of chatter before the label is drawn as it should be.
        static char line[4096];
        std::memset(line, 'x', sizeof line - 1);
        line[sizeof line - 2] = '\n';
        for (int i = 0; i < 65536; ++i) std::fputs(line, stdout);
#endif
#ifdef VELTRANE_FAULT_OTHER_LABELS
        // Our identifier and modes, but labels of its own.
        (void)a, (void)b, (void)scale, (void)c, (void)params;
        SetBkMode(hdc, OPAQUE);
        return TextOutA(hdc, x, y, "Other", 5);
#else
        return real.DrawLabel(hdc, x, y, a, b, scale, c, params);
#endif
    }
    int32_t HookA(Word a, Word b) override { return real.HookA(a, b); }
    void HookB(Word a, Word b, Word c, Word d, Word e, Word f, Word g, Word h, Word i, Word j,
               Word k, Word l, Word m, Word n) override {
        real.HookB(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    }
#ifdef VELTRANE_FAULT_HOOKC_FOUR_WORDS
    // Removes four stack words where the contract says five (32-bit Windows).
    __attribute__((naked)) void HookC(Word, Word, Word, Word, Word) override { asm("ret $16"); }
#else
    void HookC(Word a, Word b, Word c, Word d, Word e) override { real.HookC(a, b, c, d, e); }
#endif
    void Process(uint8_t* dst, const uint8_t* first, const uint8_t* second, int32_t width,
                 int32_t height, const ParameterBlock* params) override {
#ifdef VELTRANE_FAULT_CRASH_IN_PROCESS
        __builtin_trap();
#endif
#ifdef VELTRANE_FAULT_SLOW_PROCESS
        // Never returns, but hears every signal: outputs stay in flight until one comes.
        for (;;) {
#ifdef _WIN32
            Sleep(100);
#else
            usleep(100000);
#endif
        }
#endif
#ifdef VELTRANE_FAULT_EAT_MEMORY
        // A cache that grows by 64 MiB at a time and is never given back.
        static char* volatile cache = nullptr;
        for (;;) {
            char* more = new char[64 << 20];
            std::memset(more, 1, 64 << 20);
            std::memcpy(more, const_cast<char**>(&cache), sizeof cache);
            cache = more;
        }
#endif
        real.Process(dst, first, second, width, height, params);
        if (width <= 0 || height <= 0) return;
        const size_t bytes = size_t(width) * size_t(height) * 4;
#ifdef VELTRANE_FAULT_PAST_DESTINATION
        // One byte past the end, on images above 57 pixels only.
        if (bytes > 57 * 4) dst[bytes] = dst[bytes - 4];
#endif
#ifdef VELTRANE_FAULT_SLOW
        // A fifth of a second a call: a run stays in the middle of its output long enough to be
        // interrupted there.
#ifdef _WIN32
        Sleep(200);
#else
        usleep(200000);
#endif
#endif
#ifdef VELTRANE_FAULT_WRITES_SOURCE
        // Scratch space taken from the second source: its last byte, never read, is overwritten.
        const_cast<uint8_t*>(second)[bytes - 1] = 0x5A;
#endif
        (void)first;
        (void)second;
        (void)bytes;
        (void)dst;
    }
    int32_t HookD(Word a, Word b, Word c, Word d, Word e) override {
        return real.HookD(a, b, c, d, e);
    }
    int32_t HookE(Word a, Word b, Word c, Word d, Word e) override {
        return real.HookE(a, b, c, d, e);
    }
    int32_t HookF(Word a, Word b, Word c, Word d, Word e) override {
        return real.HookF(a, b, c, d, e);
    }
    int32_t HookG(Word a, Word b, Word c) override { return real.HookG(a, b, c); }
};

}  // namespace

extern "C" {

IPlugin* Create_Plugin() {
#ifdef VELTRANE_FAULT_DAEMON
    start_daemon();
#endif
#ifdef VELTRANE_FAULT_CHDIR_IN_CREATE
    // Moves the whole process to the root folder: relative names would now mean other files.
#ifdef _WIN32
    SetCurrentDirectoryA("C:\\");
#else
    if (chdir("/") != 0) return nullptr;
#endif
#endif
#ifdef VELTRANE_FAULT_EXIT_IN_CREATE
    _exit(0);
#endif
#ifdef VELTRANE_FAULT_THROW_IN_CREATE
    // An exception out of an export: the process aborts (exit status 3 on Windows).
    throw std::runtime_error("thrown across the interface");
#endif
    // Memory taken as the real exports take it, so that a failing allocator gives null here too.
#ifdef _WIN32
    void* memory = std::malloc(sizeof(Hostile));
#else
    void* memory;
    try {
        memory = ::operator new(sizeof(Hostile));
    } catch (...) {
        return nullptr;
    }
    asm("" : "+r"(memory));
#endif
    return memory == nullptr ? nullptr : new (memory) Hostile;
}

int32_t GetCategory() { return veltrane::kCategory; }
#ifdef VELTRANE_FAULT_FOREIGN_ID
// Another maker's plug-in that happens to answer like ours in every other way.
const char* GetPluginID() { return "org.example.blend"; }
#else
const char* GetPluginID() { return veltrane::kPluginID; }
#endif
const char* GetPluginName() { return veltrane::kPluginName; }
void Release_Plugin(IPlugin* plugin) {
#ifdef VELTRANE_FAULT_WRITE_PAST_BLOCK
    // A "last used" stamp kept four bytes past the object, in what it takes for slack.
    if (plugin != nullptr) reinterpret_cast<volatile uint8_t*>(plugin)[sizeof(Hostile) + 3] = 0xA5;
#endif
#ifdef VELTRANE_FAULT_CRASH_IN_RELEASE
    if (plugin != nullptr) __builtin_trap();
#endif
#ifdef VELTRANE_FAULT_CLOSE_STDOUT
    // Closes the standard output it thinks it opened.
    std::fclose(stdout);
#endif
#ifdef _WIN32
    std::free(plugin);
#else
    ::operator delete(plugin);
#endif
}

}  // extern "C"
