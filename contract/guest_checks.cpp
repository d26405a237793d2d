#include "guest_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/digests.h"
#include "contract/support.h"
#include "hostkit/Canvas.h"
#include "hostkit/ImportTable.h"

#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace veltrane::contract {

namespace {

// ---- host floating-point states -----------------------------------------------------------------

#ifdef _WIN32
constexpr uint16_t kDefaultX87 = 0x027F;  // 53 bits, the system's default
#else
constexpr uint16_t kDefaultX87 = 0x037F;  // 64 bits
#endif
constexpr uint16_t kX87Precision = 0x0300;

constexpr HostFloatState kHostFloatStates[] = {
    {"default", 0x1F80, kDefaultX87, 0},
    {"rounding down", 0x3F80, kDefaultX87 | 0x0400, 0},
    {"rounding up", 0x5F80, kDefaultX87 | 0x0800, 0},
    {"rounding toward zero", 0x7F80, kDefaultX87 | 0x0C00, 0},
    {"flush-to-zero and denormals-are-zero", 0x9FC0, kDefaultX87, 0},
    {"x87 precision 24 bits", 0x1F80, (kDefaultX87 & ~kX87Precision) | 0x0000, 0},
    {"x87 precision 53 bits", 0x1F80, (kDefaultX87 & ~kX87Precision) | 0x0200, 0},
    {"x87 precision 64 bits", 0x1F80, (kDefaultX87 & ~kX87Precision) | 0x0300, 0},
    // Sticky flags the host's own code raised before the call, all masked.
    {"exception flags raised", 0x1F80 | 0x3F, kDefaultX87, 0x3F},
    // Invalid, division by zero and overflow unmasked, as some Pascal and C++ runtimes leave them.
    {"exceptions unmasked", 0x1900, 0x1332, 0},
    // Rounding up, flush-to-zero, denormals-are-zero, those exceptions unmasked, x87 at 24 bits.
    {"all of these at once", 0xD940, 0x1832, 0},
    // Invalid and division by zero raised and unmasked: an x87 exception pending, which must trap
    // at the host's own next x87 instruction after the call, not inside it.
    {"x87 exception pending", 0x1F80, kDefaultX87 & ~0x0005, 0x05},
};

// The x87 status word is written whole through the environment only.
[[gnu::noinline]] void raise_x87_flags(uint16_t flags) {
    struct {
        uint32_t control, status, tags, rest[4];
    } environment;
    asm volatile("fnstenv %0" : "=m"(environment));
    environment.status |= flags;
    asm volatile("fldenv %0" : : "m"(environment) : "memory");
}

// ---- traps of floating-point exceptions during a call ------------------------------------------

// A trap is counted, where it happened kept, and the instruction let go on: the x87 flags and the
// exception summary are cleared in the interrupted context, and MXCSR masks every exception.
// Only one call runs at a time under a catcher.
volatile uint32_t g_traps = 0;
volatile uintptr_t g_trap_address = 0;

#ifdef _WIN32
LONG CALLBACK on_float_trap(EXCEPTION_POINTERS* pointers) {
    switch (pointers->ExceptionRecord->ExceptionCode) {
        case STATUS_FLOAT_DENORMAL_OPERAND:
        case STATUS_FLOAT_DIVIDE_BY_ZERO:
        case STATUS_FLOAT_INEXACT_RESULT:
        case STATUS_FLOAT_INVALID_OPERATION:
        case STATUS_FLOAT_OVERFLOW:
        case STATUS_FLOAT_STACK_CHECK:
        case STATUS_FLOAT_UNDERFLOW:
        case STATUS_FLOAT_MULTIPLE_FAULTS:
        case STATUS_FLOAT_MULTIPLE_TRAPS: break;
        default: return EXCEPTION_CONTINUE_SEARCH;
    }
    g_traps = g_traps + 1;
    g_trap_address = reinterpret_cast<uintptr_t>(pointers->ExceptionRecord->ExceptionAddress);
    CONTEXT& context = *pointers->ContextRecord;
    context.FloatSave.StatusWord &= ~0x80BFu;
#ifndef _WIN64
    // The FXSAVE image the system may restore instead: status word at byte 2, MXCSR at byte 24.
    uint16_t status;
    uint32_t mxcsr;
    std::memcpy(&status, context.ExtendedRegisters + 2, 2);
    std::memcpy(&mxcsr, context.ExtendedRegisters + 24, 4);
    status &= ~0x80BFu;
    mxcsr |= 0x1F80u;
    std::memcpy(context.ExtendedRegisters + 2, &status, 2);
    std::memcpy(context.ExtendedRegisters + 24, &mxcsr, 4);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

class TrapCatcher {
public:
    TrapCatcher() : handler_(AddVectoredExceptionHandler(1, on_float_trap)) {}
    ~TrapCatcher() {
        if (handler_ != nullptr) RemoveVectoredExceptionHandler(handler_);
    }
    TrapCatcher(const TrapCatcher&) = delete;
    TrapCatcher& operator=(const TrapCatcher&) = delete;

private:
    void* handler_;
};
#else
void on_float_trap(int, siginfo_t* info, void* context) {
    g_traps = g_traps + 1;
    g_trap_address = reinterpret_cast<uintptr_t>(info->si_addr);
    auto* ucontext = static_cast<ucontext_t*>(context);
    if (ucontext->uc_mcontext.fpregs != nullptr) {
        ucontext->uc_mcontext.fpregs->swd &= ~0x80BFu;
        ucontext->uc_mcontext.fpregs->mxcsr |= 0x1F80u;
    }
}

class TrapCatcher {
public:
    TrapCatcher() {
        struct sigaction action = {};
        action.sa_sigaction = on_float_trap;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        installed_ = sigaction(SIGFPE, &action, &previous_) == 0;
    }
    ~TrapCatcher() {
        if (installed_) sigaction(SIGFPE, &previous_, nullptr);
    }
    TrapCatcher(const TrapCatcher&) = delete;
    TrapCatcher& operator=(const TrapCatcher&) = delete;

private:
    struct sigaction previous_;
    bool installed_;
};
#endif

// "in libveltrane.so at +0x1a2b": the module that holds an address and the offset into it, the
// same on every run whatever address the module was loaded at.
std::string module_of(uintptr_t address) {
#ifdef _WIN32
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(address), &module) &&
        GetModuleFileNameA(module, path, sizeof path) != 0) {
        const char* name = std::strrchr(path, '\\');
        return format("in %s at +0x%zx", name != nullptr ? name + 1 : path,
                      size_t(address - reinterpret_cast<uintptr_t>(module)));
    }
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname != nullptr) {
        const char* name = std::strrchr(info.dli_fname, '/');
        return format("in %s at +0x%zx", name != nullptr ? name + 1 : info.dli_fname,
                      size_t(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    }
#endif
    return "outside the modules the system lists";
}

}  // namespace

std::span<const HostFloatState> host_float_states() { return kHostFloatStates; }

[[gnu::noinline]] void run_in_float_state(const HostFloatState& state, void (*call)(void*),
                                          void* context, FloatReadback& before,
                                          FloatReadback& after) {
    // With an exception pending, a trap inside the call is caught and counted rather than the
    // end of this process.
    const bool pending = (state.x87_flags & ~state.x87_control & 0x3F) != 0;
    std::optional<TrapCatcher> catcher;
    if (pending) catcher.emplace();
    g_traps = 0;
    uint32_t own_mxcsr;
    uint16_t own_control;
    asm volatile("stmxcsr %0" : "=m"(own_mxcsr));
    asm volatile("fnstcw %0" : "=m"(own_control));
    const uint32_t mxcsr = state.mxcsr;
    const uint16_t control = state.x87_control;
    asm volatile("fnclex" : : : "memory");
    if (state.x87_flags != 0) raise_x87_flags(state.x87_flags);
    asm volatile("fldcw %0" : : "m"(control) : "memory");
    asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    asm volatile("stmxcsr %0" : "=m"(before.mxcsr) : : "memory");
    asm volatile("fnstcw %0" : "=m"(before.x87_control) : : "memory");
    asm volatile("fnstsw %0" : "=m"(before.x87_status) : : "memory");
    call(context);
    asm volatile("stmxcsr %0" : "=m"(after.mxcsr) : : "memory");
    asm volatile("fnstcw %0" : "=m"(after.x87_control) : : "memory");
    asm volatile("fnstsw %0" : "=m"(after.x87_status) : : "memory");
    asm volatile("fnclex" : : : "memory");
    asm volatile("fldcw %0" : : "m"(own_control) : "memory");
    asm volatile("ldmxcsr %0" : : "m"(own_mxcsr) : "memory");
    after.traps = g_traps;
    after.trap_address = g_trap_address;
}

namespace {

// What a call must hand back: MXCSR's control bits (rounding, flush-to-zero, denormals-are-zero,
// masks) and the x87 control word as it was given them, and no x87 exception flag raised that the
// caller has unmasked: such a flag is a pending exception, which traps at the caller's next x87
// instruction. Status flags a call leaves behind otherwise are sticky but harmless.
constexpr uint32_t kMxcsrControl = 0xFFC0;
constexpr uint16_t kX87Flags = 0x3F;

std::string handback_fault(const FloatReadback& before, const FloatReadback& after) {
    std::string fault;
    if ((before.mxcsr & kMxcsrControl) != (after.mxcsr & kMxcsrControl)) {
        fault = format("MXCSR 0x%04X, handed back 0x%04X", before.mxcsr, after.mxcsr);
    }
    if (before.x87_control != after.x87_control) {
        fault += format("%sx87 control word 0x%04X, handed back 0x%04X", fault.empty() ? "" : "; ",
                        before.x87_control, after.x87_control);
    }
    const uint16_t pending =
        after.x87_status & ~before.x87_status & ~after.x87_control & kX87Flags;
    if (pending != 0) {
        fault += format("%sx87 flags 0x%02X raised and unmasked: a pending exception in the host",
                        fault.empty() ? "" : "; ", pending);
    }
    if (after.traps != 0) {
        fault += format("%sx87 flags left pending by the host, which trapped during the call "
                        "(%u time%s, the last ",
                        fault.empty() ? "" : "; ", unsigned(after.traps),
                        after.traps == 1 ? "" : "s") +
                 module_of(after.trap_address) + ")";
    }
    const uint16_t lost = before.x87_status & ~before.x87_control & kX87Flags & ~after.x87_status;
    if (lost != 0) {
        fault += format("%sx87 flags 0x%02X, pending for the host, cleared",
                        fault.empty() ? "" : "; ", lost);
    }
    return fault;
}

// Process over the all-pairs image in `calls` calls of width x height pixels each.
struct ProcessCalls {
    IPlugin* plugin;
    uint8_t* dst;
    const uint8_t* first;
    const uint8_t* second;
    int32_t width, height, calls;
    const ParameterBlock* params;
};

void call_process(void* context) {
    const ProcessCalls& c = *static_cast<const ProcessCalls*>(context);
    const size_t bytes = size_t(c.width) * size_t(c.height) * 4;
    for (int32_t i = 0; i < c.calls; ++i) {
        c.plugin->Process(c.dst + i * bytes, c.first + i * bytes, c.second + i * bytes, c.width,
                          c.height, c.params);
    }
}

struct LabelCall {
    IPlugin* plugin;
    HDC dc;
    int32_t x, y;
    float scale;
    const ParameterBlock* params;
};

void call_draw_label(void* context) {
    const LabelCall& c = *static_cast<const LabelCall*>(context);
    c.plugin->DrawLabel(c.dc, c.x, c.y, 0xDEADBEEF, 0xFFFFFFFF, c.scale, 0x80000001, c.params);
}

}  // namespace

Verdict check_host_float_states(Subject& s, Findings& f) {
    PluginLibrary& library = s.library;
    Object object(library);
    IPlugin* plugin = object.get();

    // Pixel p holds A = p / 256 over B = p % 256 in all four bytes.
    constexpr size_t kPixels = 256 * 256;
    std::vector<uint8_t> first(kPixels * 4), second(kPixels * 4);
    for (size_t p = 0; p < kPixels; ++p) {
        std::memset(&first[p * 4], int(p >> 8), 4);
        std::memset(&second[p * 4], int(p & 0xFF), 4);
    }
    // One call of the whole image, and 128 calls of 512 pixels: a pass for large images and one
    // for small images, in a plug-in that chooses by size.
    struct Shape {
        int32_t width, height, calls;
    };
    const Shape shapes[] = {{256, 256, 1}, {512, 1, 128}};
    const double opacities[] = {100.0, 33.3, 150.0};

    struct Run {
        int mode;
        double opacity;
        const Shape* shape;
    };
    std::vector<Run> runs;
    for (int mode = 0; mode < 28; ++mode) {
        for (double opacity : opacities) {
            for (const Shape& shape : shapes) runs.push_back({mode, opacity, &shape});
        }
    }

    // The label's point: x * scale + scale * offset, each product and the sum rounded to single,
    // then truncated; at these points another rounding moves the label by a pixel.
    struct Label {
        double mode;
        int32_t x, y;
        float scale;
    };
    const Label labels[] = {{26, 7, 0, 0.1f}, {26, 47, 0, 0.7f}, {13, 23, 30, 0.9f}};
    std::vector<std::vector<uint8_t>> painted(std::size(labels));
    constexpr int32_t kWidth = 160, kHeight = 64;

    const auto states = host_float_states();
    std::vector<std::vector<uint8_t>> expected(runs.size());
    std::vector<uint8_t> dst(kPixels * 4);
    for (const HostFloatState& state : states) {
        size_t differing = 0;
        std::vector<bool> modes_differing(28, false);
        bool state_kept = true;
        for (size_t r = 0; r < runs.size(); ++r) {
            const Run& run = runs[r];
            const ParameterBlock params = block(run.mode, run.opacity);
            std::fill(dst.begin(), dst.end(), 0xEE);
            ProcessCalls calls{plugin,           dst.data(),         first.data(),
                               second.data(),    run.shape->width,   run.shape->height,
                               run.shape->calls, &params};
            FloatReadback before, after;
            run_in_float_state(state, call_process, &calls, before, after);
            const std::string fault = handback_fault(before, after);
            if (state_kept && !fault.empty()) {
                state_kept = false;
                f.fail(format("%s: Process (%s, opacity %g) was given ", state.name,
                              mode_name(run.mode).c_str(), run.opacity) +
                       fault);
            }
            if (&state == &states[0]) {
                expected[r] = dst;
                continue;
            }
            size_t n = 0;
            for (size_t i = 0; i < dst.size(); ++i) n += dst[i] != expected[r][i];
            differing += n;
            if (n != 0) modes_differing[run.mode] = true;
        }
        if (differing != 0) {
            std::string which;
            for (int mode = 0; mode < 28; ++mode) {
                if (modes_differing[mode]) which += (which.empty() ? "" : ", ") + mode_name(mode);
            }
            f.fail(format("%s: %zu stored bytes differ from those under the default state, in ",
                          state.name, differing) +
                   which);
        }

        for (size_t l = 0; l < std::size(labels); ++l) {
            const Label& label = labels[l];
            Canvas canvas(kWidth, kHeight);
            std::memset(canvas.bits(), 0x7F, size_t{kWidth} * kHeight * 4);
            canvas.finish();
            const ParameterBlock params = block(label.mode, 100);
            LabelCall call{plugin, canvas.dc(), label.x, label.y, label.scale, &params};
            FloatReadback before, after;
            run_in_float_state(state, call_draw_label, &call, before, after);
            canvas.finish();
            const std::vector<uint8_t> pixels(canvas.bits(), canvas.bits() + kWidth * kHeight * 4);
            const std::string where =
                format("%s: DrawLabel of %s at (%d, %d), scale %g", state.name,
                       mode_name(int(label.mode)).c_str(), label.x, label.y, double(label.scale));
            const std::string fault = handback_fault(before, after);
            if (!fault.empty()) {
                f.fail(where + " was given " + fault);
            }
            if (&state == &states[0]) {
                painted[l] = pixels;
            } else if (pixels != painted[l]) {
                f.fail(where + ": painted other pixels than under the default state");
            }
        }
    }
    return f.verdict();
}

// ---- allocation failure ---------------------------------------------------------------------------

#ifdef _WIN32
namespace {

// Stand-ins for the allocation functions: every one fails. The C runtime's are __cdecl (the caller
// removes the arguments, so one function serves all); the system's are __stdcall and must remove
// exactly their own argument words.
extern "C" void* __cdecl failing_cdecl() { return nullptr; }
void* __stdcall failing_stdcall1(void*) { return nullptr; }
void* __stdcall failing_stdcall2(void*, void*) { return nullptr; }
void* __stdcall failing_stdcall3(void*, void*, void*) { return nullptr; }
void* __stdcall failing_stdcall4(void*, void*, void*, void*) { return nullptr; }
void* __stdcall failing_stdcall5(void*, void*, void*, void*, void*) { return nullptr; }

struct Allocator {
    const char* name;
    void* replacement;
};

const Allocator kAllocators[] = {
    {"malloc", reinterpret_cast<void*>(failing_cdecl)},
    {"calloc", reinterpret_cast<void*>(failing_cdecl)},
    {"realloc", reinterpret_cast<void*>(failing_cdecl)},
    {"_recalloc", reinterpret_cast<void*>(failing_cdecl)},
    {"_malloc_base", reinterpret_cast<void*>(failing_cdecl)},
    {"_calloc_base", reinterpret_cast<void*>(failing_cdecl)},
    {"_realloc_base", reinterpret_cast<void*>(failing_cdecl)},
    {"_aligned_malloc", reinterpret_cast<void*>(failing_cdecl)},
    {"_aligned_realloc", reinterpret_cast<void*>(failing_cdecl)},
    {"_aligned_offset_malloc", reinterpret_cast<void*>(failing_cdecl)},
    {"_strdup", reinterpret_cast<void*>(failing_cdecl)},
    {"strdup", reinterpret_cast<void*>(failing_cdecl)},
    {"CoTaskMemAlloc", reinterpret_cast<void*>(failing_stdcall1)},
    {"LocalAlloc", reinterpret_cast<void*>(failing_stdcall2)},
    {"GlobalAlloc", reinterpret_cast<void*>(failing_stdcall2)},
    {"CoTaskMemRealloc", reinterpret_cast<void*>(failing_stdcall2)},
    {"HeapAlloc", reinterpret_cast<void*>(failing_stdcall3)},
    {"RtlAllocateHeap", reinterpret_cast<void*>(failing_stdcall3)},
    {"LocalReAlloc", reinterpret_cast<void*>(failing_stdcall3)},
    {"GlobalReAlloc", reinterpret_cast<void*>(failing_stdcall3)},
    {"HeapReAlloc", reinterpret_cast<void*>(failing_stdcall4)},
    {"RtlReAllocateHeap", reinterpret_cast<void*>(failing_stdcall4)},
    {"VirtualAlloc", reinterpret_cast<void*>(failing_stdcall4)},
    {"VirtualAllocEx", reinterpret_cast<void*>(failing_stdcall5)},
};

// One entry of a module's import address table, pointed elsewhere for a while.
struct Redirect {
    void** slot;
    void* original;
    std::string what;
};

// Points every import of `module` named in kAllocators at its failing stand-in. Imports by
// ordinal, and those of descriptors without a name table, cannot be told apart and are left.
std::vector<Redirect> redirect_allocators(HMODULE module) {
    std::vector<Redirect> redirects;
    for (const NamedImport& import : named_imports(module)) {
        for (const Allocator& a : kAllocators) {
            if (std::strcmp(import.name, a.name) != 0) continue;
            redirects.push_back({import.slot, *import.slot,
                                 std::string(import.name) + " from " + import.dll});
            write_import_slot(import.slot, a.replacement);
        }
    }
    return redirects;
}

}  // namespace
#endif

Verdict check_failing_allocator(Subject& s, Findings& f) {
    PluginLibrary& library = s.library;
#ifndef _WIN32
    (void)library;
    return f.skip(
        "natively a library allocates through the process's global operator new and malloc, "
        "which only the host program itself can replace; internal_tests replaces them");
#else
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(library.create_plugin), &module)) {
        f.fail("cannot find the module that exports Create_Plugin");
        return f.verdict();
    }
    std::vector<Redirect> redirects = redirect_allocators(module);
    if (redirects.empty()) {
        return f.skip("the library imports none of the allocation functions this check can make fail");
    }
    // A C++ exception out of Create_Plugin, or a crash, ends this process: the check then fails in
    // the validator, which runs it as a child.
    IPlugin* plugin = library.create_plugin();
    std::string failing;
    for (const Redirect& r : redirects) {
        write_import_slot(r.slot, r.original);
        failing += (failing.empty() ? "" : ", ") + r.what;
    }
    if (plugin != nullptr) {
        library.release_plugin(plugin);
        return f.skip("Create_Plugin returned an object while " + failing +
                      " failed: it takes its memory elsewhere, which this check cannot make fail");
    }
    // The library still works once memory is back.
    IPlugin* again = library.create_plugin();
    if (again == nullptr) {
        f.fail("Create_Plugin returned null once allocation works again");
        return f.verdict();
    }
    library.release_plugin(again);
    f.note("Create_Plugin returned null while " + failing + " failed");
    return f.verdict();
#endif
}

// ---- small stack ----------------------------------------------------------------------------------

namespace {

struct StackJob {
    IPlugin* plugin;
    const uint8_t* first;
    const uint8_t* second;
    uint8_t* dst;
    int32_t width, height;
    double opacity;
    uint64_t digests[28];
    size_t stack_bytes;  // the stack the thread got, where the system says
    size_t burnt_bytes;  // the part of it used up before the calls
};

// Every mode over the image, each from a destination of 0xEE bytes, hashed.
void process_every_mode(StackJob& job) {
    const size_t bytes = size_t(job.width) * size_t(job.height) * 4;
    for (int mode = 0; mode < 28; ++mode) {
        const ParameterBlock params = block(mode, job.opacity);
        std::memset(job.dst, 0xEE, bytes);
        job.plugin->Process(job.dst, job.first, job.second, job.width, job.height, &params);
        job.digests[mode] = fnv1a(0xCBF29CE484222325ull, job.dst, bytes);
    }
}

#ifdef _WIN32
[[gnu::noinline]] void process_below(StackJob& job, void* burnt) {
    asm volatile("" : : "r"(burnt) : "memory");
    process_every_mode(job);
}

// Wine reserves at least 1 MiB for every thread, whatever CreateThread asks; Windows honours a
// 64 KiB reserve. Where the thread got more, the stack beyond 64 KiB is used up first (allocated
// and probed page by page), so that Process finds the room it would find in a 64 KiB reserve.
DWORD WINAPI stack_thread(void* context) {
    StackJob& job = *static_cast<StackJob*>(context);
    // The thread's stack top and the low end of its reservation, from its environment block
    // (GetCurrentThreadStackLimits would need Windows 8).
    uintptr_t high, low;
    asm("movl %%fs:0x4, %0" : "=r"(high));
    asm("movl %%fs:0xE0C, %0" : "=r"(low));
    job.stack_bytes = high - low;
    const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const size_t used = high - sp;
    const size_t excess = job.stack_bytes > kSmallStackBytes ? job.stack_bytes - kSmallStackBytes : 0;
    job.burnt_bytes = excess;
    if (excess == 0 || excess + used >= sp - low) {
        process_every_mode(job);
    } else {
        process_below(job, __builtin_alloca(excess));
    }
    return 0;
}
#else
void* stack_thread(void* context) {
    StackJob& job = *static_cast<StackJob*>(context);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &job.stack_bytes);
        pthread_attr_destroy(&attributes);
    }
    process_every_mode(job);
    return nullptr;
}
#endif

// Runs the job on a new thread with a stack of kSmallStackBytes; false when none can be made.
bool run_on_small_stack(StackJob& job, std::string& error) {
#ifdef _WIN32
    HANDLE thread = CreateThread(nullptr, kSmallStackBytes, stack_thread, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        error = format("CreateThread with a %zu-byte reserve failed (error %lu)", kSmallStackBytes,
                       GetLastError());
        return false;
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int status = pthread_attr_setstacksize(&attributes, kSmallStackBytes);
    pthread_t thread;
    if (status == 0) status = pthread_create(&thread, &attributes, stack_thread, &job);
    pthread_attr_destroy(&attributes);
    if (status != 0) {
        error = format("cannot create a thread with a %zu-byte stack: %s", kSmallStackBytes,
                       std::strerror(status));
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
#endif
}

}  // namespace

Verdict check_small_stack(Subject& s, Findings& f) {
    PluginLibrary& library = s.library;
    Object object(library);
    constexpr int32_t kWidth = 1920, kHeight = 1080;
    const size_t bytes = size_t(kWidth) * kHeight * 4;
    std::vector<uint8_t> first(bytes), second(bytes), dst(bytes);
    uint32_t x = 0x2545F491u;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        first[i] = uint8_t(x >> 24);
        second[i] = uint8_t(x >> 8);
    }
    StackJob here{object.get(), first.data(), second.data(), dst.data(), kWidth, kHeight, 62.5,
                  {}, 0, 0};
    process_every_mode(here);

    StackJob small = here;
    std::string error;
    if (!run_on_small_stack(small, error)) {
        f.fail(error);
        return f.verdict();
    }
    f.note(format("the thread's stack: %zu KiB, asked for %zu KiB", small.stack_bytes / 1024,
                  kSmallStackBytes / 1024) +
           (small.burnt_bytes == 0
                ? std::string()
                : format("; %zu KiB of it used up before the calls", small.burnt_bytes / 1024)));
    for (int mode = 0; mode < 28; ++mode) {
        if (small.digests[mode] != here.digests[mode]) {
            f.fail(mode_name(mode) + ": on the small stack the stored bytes differ from those on "
                                        "the calling thread");
        }
    }
    return f.verdict();
}

// ---- stacks without a guard page -------------------------------------------------------------------

namespace {

// A block of readable, writable memory: canary bytes, then a stack of kSmallStackBytes above them
// with nothing inaccessible in between, as a host's coroutine or alternate signal stack may be.
// Process must write nothing below the stack it runs on.
class CanaryStack {
public:
    static constexpr size_t kCanaryBytes = 256 * 1024;

    CanaryStack() : memory_(kCanaryBytes + kSmallStackBytes + 64) {
        for (size_t i = 0; i < memory_.size(); ++i) memory_[i] = canary_byte(i);
    }
    // The stack's low end and its top, 16-byte aligned.
    uint8_t* low() { return aligned() + kCanaryBytes; }
    uint8_t* top() { return low() + kSmallStackBytes; }

    // The canary bytes that changed, and how far below the stack the lowest lies.
    size_t changed(size_t& deepest) const {
        const size_t start = size_t(aligned_const() - memory_.data());
        size_t n = 0;
        deepest = 0;
        for (size_t i = start; i < start + kCanaryBytes; ++i) {
            if (memory_[i] != canary_byte(i)) {
                ++n;
                deepest = std::max(deepest, start + kCanaryBytes - i);
            }
        }
        return n;
    }

private:
    static uint8_t canary_byte(size_t i) { return uint8_t((i * 0x9E3779B1u) >> 24) | 1; }
    uint8_t* aligned() { return const_cast<uint8_t*>(aligned_const()); }
    const uint8_t* aligned_const() const {
        const auto address = reinterpret_cast<uintptr_t>(memory_.data());
        return memory_.data() + ((64 - address % 64) % 64);
    }
    std::vector<uint8_t> memory_;
};

// Every mode at a size where a plug-in may choose a pass for large images, on the all-pairs image.
struct ModesJob {
    IPlugin* plugin;
    const uint8_t* first;
    const uint8_t* second;
    uint8_t* dst;
    uint64_t digests[28];
};

void run_modes(ModesJob& job) {
    constexpr size_t kBytes = 256 * 256 * 4;
    for (int mode = 0; mode < 28; ++mode) {
        const ParameterBlock params = block(mode, 62.5);
        std::memset(job.dst, 0xEE, kBytes);
        job.plugin->Process(job.dst, job.first, job.second, 256, 256, &params);
        job.digests[mode] = fnv1a(0xCBF29CE484222325ull, job.dst, kBytes);
    }
}

#ifdef _WIN32

void run_modes_entry(void* job) { run_modes(*static_cast<ModesJob*>(job)); }

// Calls fn(argument) on the stack below `top`, switched to by hand: the thread's environment
// block still describes the thread's own stack, as in a coroutine library that does not tell the
// system.
[[gnu::noinline]] void call_on_stack(uint8_t* top, void (*fn)(void*), void* argument) {
    struct {
        uint8_t* top;
        void (*fn)(void*);
        void* argument;
    } call{top, fn, argument};
    // EBX keeps the thread's own stack pointer and ESI the call; the callee preserves both.
    asm volatile(
        "movl %%esp, %%ebx\n\t"
        "movl 0(%%esi), %%esp\n\t"
        "subl $12, %%esp\n\t"
        "pushl 8(%%esi)\n\t"
        "call *4(%%esi)\n\t"
        "movl %%ebx, %%esp"
        :
        : "S"(&call)
        : "ebx", "eax", "ecx", "edx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
          "xmm5", "xmm6", "xmm7");
}

struct FiberRun {
    ModesJob* job;
    void* thread_fiber;
};

void CALLBACK fiber_entry(void* context) {
    FiberRun& run = *static_cast<FiberRun*>(context);
    run_modes(*run.job);
    SwitchToFiber(run.thread_fiber);
}

// A thread that turns itself into a fiber and runs the job on a fiber of a 64 KiB reserve.
DWORD WINAPI fiber_thread(void* context) {
    FiberRun run{static_cast<ModesJob*>(context), ConvertThreadToFiber(nullptr)};
    if (run.thread_fiber == nullptr) return 1;
    void* fiber = CreateFiberEx(kSmallStackBytes, kSmallStackBytes, 0, fiber_entry, &run);
    if (fiber == nullptr) return 1;
    SwitchToFiber(fiber);
    DeleteFiber(fiber);
    ConvertFiberToThread();
    return 0;
}

#else

struct CoroutineRun {
    ucontext_t caller, coroutine;
    ModesJob* job;
};

CoroutineRun* g_coroutine = nullptr;

void coroutine_entry() { run_modes(*g_coroutine->job); }

ModesJob* g_signal_job = nullptr;

void on_stack_signal(int) { run_modes(*g_signal_job); }

void* given_stack_thread(void* job) {
    run_modes(*static_cast<ModesJob*>(job));
    return nullptr;
}

#endif

}  // namespace

Verdict check_guardless_stack(Subject& s, Findings& f) {
    Object object(s.library);
    const AllPairs pairs;
    std::vector<uint8_t> dst(pairs.first.size());
    ModesJob here{object.get(), pairs.first.data(), pairs.second.data(), dst.data(), {}};
    run_modes(here);

    bool ran_any = false;
    auto compare = [&](const char* how, const ModesJob& job, const CanaryStack* stack) {
        ran_any = true;
        size_t deepest = 0;
        const size_t changed = stack != nullptr ? stack->changed(deepest) : 0;
        if (changed != 0) {
            f.fail(format("%s: Process wrote %zu bytes below the %zu KiB stack, down to %zu bytes "
                          "below it",
                          how, changed, kSmallStackBytes / 1024, deepest));
        }
        std::string differing;
        for (int mode = 0; mode < 28; ++mode) {
            if (job.digests[mode] != here.digests[mode]) {
                differing += (differing.empty() ? "" : ", ") + mode_name(mode);
            }
        }
        if (!differing.empty()) {
            f.fail(std::string(how) + ": stored bytes differ from those on the calling thread in " +
                   differing);
        }
    };

#ifdef _WIN32
    {
        CanaryStack stack;
        ModesJob job = here;
        call_on_stack(stack.top(), run_modes_entry, &job);
        compare("a stack switched to without the system knowing", job, &stack);
    }
    {
        ModesJob job = here;
        HANDLE thread = CreateThread(nullptr, 0, fiber_thread, &job, 0, nullptr);
        DWORD status = 1;
        if (thread != nullptr) {
            WaitForSingleObject(thread, INFINITE);
            GetExitCodeThread(thread, &status);
            CloseHandle(thread);
        }
        if (status == 0) {
            compare("a fiber with a 64 KiB reserve", job, nullptr);
        } else {
            f.note("no fiber could be made; that stack was not tried");
        }
    }
#else
    {
        CanaryStack stack;
        ModesJob job = here;
        CoroutineRun run{};
        run.job = &job;
        g_coroutine = &run;
        if (getcontext(&run.coroutine) == 0) {
            run.coroutine.uc_stack.ss_sp = stack.low();
            run.coroutine.uc_stack.ss_size = kSmallStackBytes;
            run.coroutine.uc_link = &run.caller;
            makecontext(&run.coroutine, coroutine_entry, 0);
            if (swapcontext(&run.caller, &run.coroutine) == 0) {
                compare("a ucontext coroutine on a heap stack", job, &stack);
            }
        }
        g_coroutine = nullptr;
    }
    {
        CanaryStack stack;
        ModesJob job = here;
        g_signal_job = &job;
        stack_t alternate = {}, previous_stack = {};
        alternate.ss_sp = stack.low();
        alternate.ss_size = kSmallStackBytes;
        struct sigaction action = {}, previous_action = {};
        action.sa_handler = on_stack_signal;
        action.sa_flags = SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        if (sigaltstack(&alternate, &previous_stack) == 0) {
            if (sigaction(SIGUSR2, &action, &previous_action) == 0) {
                raise(SIGUSR2);
                sigaction(SIGUSR2, &previous_action, nullptr);
                compare("a signal handler on an alternate stack", job, &stack);
            }
            sigaltstack(&previous_stack, nullptr);
        }
        g_signal_job = nullptr;
    }
    {
        CanaryStack stack;
        ModesJob job = here;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_t thread;
        if (pthread_attr_setstack(&attributes, stack.low(), kSmallStackBytes) == 0 &&
            pthread_create(&thread, &attributes, given_stack_thread, &job) == 0) {
            pthread_join(thread, nullptr);
            compare("a thread on a stack the host gave it", job, &stack);
        }
        pthread_attr_destroy(&attributes);
    }
#endif
    if (!ran_any) f.fail("no stack without a guard page could be set up");
    return f.verdict();
}

// ---- a system-call filter ---------------------------------------------------------------------------

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// What the child under the filter writes to its pipe: a system call it was refused, or a mode's
// digest once its calls are done.
struct FilterMessage {
    int32_t kind;  // 0: system call, 1: digest
    int32_t value;  // the call's number, or the mode
    uint64_t digest;
};

int g_report_fd = -1;

// Runs in the child for each call the filter refuses: reports the call's number through the pipe
// and lets it fail with ENOSYS.
void on_refused_call(int, siginfo_t* info, void* context) {
    const FilterMessage message{0, info->si_syscall, 0};
    (void)!write(g_report_fd, &message, sizeof message);
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

const char* system_call_name(int number) {
    switch (number) {
        case SYS_getpid: return "getpid";
        case SYS_gettid: return "gettid";
        case SYS_process_vm_readv: return "process_vm_readv";
        case SYS_getrlimit: return "getrlimit";
        case SYS_prlimit64: return "prlimit64";
        case SYS_futex: return "futex";
        case SYS_mmap: return "mmap";
        case SYS_munmap: return "munmap";
        case SYS_brk: return "brk";
        case SYS_openat: return "openat";
        case SYS_clock_gettime: return "clock_gettime";
        case SYS_sched_getaffinity: return "sched_getaffinity";
        case SYS_rt_sigprocmask: return "rt_sigprocmask";
        case SYS_sigaltstack: return "sigaltstack";
    }
    return nullptr;
}

// In a child: a filter that lets through read, write, exit and the return from a signal handler,
// and turns every other system call into SIGSYS; then every mode at several sizes.
[[noreturn]] void child_under_filter(IPlugin* plugin, const std::vector<uint8_t>& first,
                                     const std::vector<uint8_t>& second, uint8_t* dst,
                                     std::span<const int32_t> sides) {
    struct sigaction action = {};
    action.sa_sigaction = on_refused_call;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) _exit(3);

    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_read, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigreturn, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        _exit(4);
    }
    for (int32_t side : sides) {
        const size_t bytes = size_t(side) * size_t(side) * 4;
        for (int mode = 0; mode < 28; ++mode) {
            const ParameterBlock params = block(mode, 62.5);
            std::memset(dst, 0xEE, bytes);
            plugin->Process(dst, first.data(), second.data(), side, side, &params);
            const FilterMessage message{1, mode, fnv1a(0xCBF29CE484222325ull, dst, bytes)};
            (void)!write(g_report_fd, &message, sizeof message);
        }
    }
    _exit(0);
}

}  // namespace
#endif

Verdict check_system_call_filter(Subject& s, Findings& f) {
#ifdef _WIN32
    (void)s;
    return f.skip("Windows has no system-call filter a process can put itself under");
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)s;
    return f.skip("in a sanitizer build the sanitizer's runtime makes system calls of its own");
#else
    Object object(s.library);
    const int32_t sides[] = {1, 64, 256, 1024};
    const size_t most = 1024 * 1024;
    const std::vector<uint8_t> first = pattern(most, 5), second = pattern(most, 6);
    std::vector<uint8_t> dst(most * 4);
    std::vector<uint64_t> expected;
    for (int32_t side : sides) {
        const size_t bytes = size_t(side) * size_t(side) * 4;
        for (int mode = 0; mode < 28; ++mode) {
            const ParameterBlock params = block(mode, 62.5);
            std::memset(dst.data(), 0xEE, bytes);
            object->Process(dst.data(), first.data(), second.data(), side, side, &params);
            expected.push_back(fnv1a(0xCBF29CE484222325ull, dst.data(), bytes));
        }
    }

    int fds[2];
    if (pipe(fds) != 0) {
        f.fail(format("cannot make a pipe: %s", std::strerror(errno)));
        return f.verdict();
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        f.fail(format("cannot start a child process: %s", std::strerror(errno)));
        close(fds[0]);
        close(fds[1]);
        return f.verdict();
    }
    if (child == 0) {
        close(fds[0]);
        g_report_fd = fds[1];
        child_under_filter(object.get(), first, second, dst.data(), sides);
    }
    close(fds[1]);
    std::vector<FilterMessage> messages;
    FilterMessage message;
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&message) + got, sizeof message - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
        if (got == sizeof message) {
            messages.push_back(message);
            got = 0;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    std::vector<int> refused;
    size_t digests = 0, wrong = 0;
    std::string wrong_at;
    for (const FilterMessage& m : messages) {
        if (m.kind == 0) {
            if (std::find(refused.begin(), refused.end(), m.value) == refused.end()) {
                refused.push_back(m.value);
            }
        } else if (digests < expected.size()) {
            if (m.digest != expected[digests]) {
                if (wrong++ == 0) {
                    wrong_at = format("%s at %dx%d", mode_name(m.value).c_str(),
                                      sides[digests / 28], sides[digests / 28]);
                }
            }
            ++digests;
        }
    }
    if (!refused.empty()) {
        std::string names;
        for (int number : refused) {
            const char* name = system_call_name(number);
            names += (names.empty() ? "" : ", ") +
                     (name != nullptr ? format("%s (%d)", name, number) : format("%d", number));
        }
        f.fail("Process made system calls, which a sandbox refuses or punishes: " + names);
    }
    if (WIFSIGNALED(status)) {
        f.fail(format("the process under the filter was ended by signal %d after %zu of %zu "
                      "calls",
                      WTERMSIG(status), digests, expected.size()));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        f.fail(format("the process under the filter could not be set up (exit status %d)",
                      WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    } else if (digests != expected.size()) {
        f.fail(format("the process under the filter reported %zu of %zu calls", digests,
                      expected.size()));
    }
    if (wrong != 0) {
        f.fail(format("under the filter %zu calls stored other bytes than without it, the first ",
                      wrong) +
               wrong_at);
    }
    return f.verdict();
#endif
}

// ---- a quiet load -----------------------------------------------------------------------------------

#ifdef _WIN32
namespace {

// The exception a program raises to name a thread for a debugger; with no debugger attached the
// host's vectored handlers should see it.
constexpr DWORD kThreadNaming = 0x406D1388;
volatile LONG g_naming_seen = 0;

LONG CALLBACK naming_handler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != kThreadNaming) return EXCEPTION_CONTINUE_SEARCH;
    InterlockedIncrement(&g_naming_seen);
    return EXCEPTION_CONTINUE_EXECUTION;
}

DWORD WINAPI raise_naming(void*) {
    struct {
        DWORD type;
        const char* name;
        DWORD thread;
        DWORD flags;
    } info{0x1000, "veltrane-check", DWORD(-1), 0};
    RaiseException(kThreadNaming, 0, sizeof info / sizeof(ULONG_PTR),
                   reinterpret_cast<const ULONG_PTR*>(&info));
    return 0;
}

// Whether the host's last handler saw the exception, raised on this thread or a new one.
bool naming_seen(bool on_new_thread) {
    const LONG before = g_naming_seen;
    if (on_new_thread) {
        HANDLE thread = CreateThread(nullptr, 0, raise_naming, nullptr, 0, nullptr);
        if (thread == nullptr) return false;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    } else {
        raise_naming(nullptr);
    }
    return g_naming_seen == before + 1;
}

}  // namespace
#endif

Verdict check_quiet_load(Subject& s, Findings& f) {
#ifndef _WIN32
    (void)s;
    return f.skip("a matter of Windows DLLs, whose statically linked runtimes can install handlers");
#else
    // The library under check is loaded already, and the host program may have handlers of its
    // own that take the exception (a statically linked threads library does). So the check's
    // handler goes first in the list, and a copy of the library under another name, a module of
    // its own, is loaded after it: a handler the copy installs goes ahead of the check's and takes
    // the exception from it, or runs at every later raise.
    void* handler = AddVectoredExceptionHandler(1, naming_handler);
    if (handler == nullptr) {
        f.fail("cannot register a vectored exception handler");
        return f.verdict();
    }
    struct Stage {
        const char* when;
        bool seen;
    };
    std::vector<Stage> stages;
    const bool baseline = naming_seen(false);

    char folder[MAX_PATH], copy[MAX_PATH];
    const bool copied = GetTempPathA(MAX_PATH, folder) != 0 &&
                        GetTempFileNameA(folder, "vlt", 0, copy) != 0 &&
                        CopyFileA(s.path.c_str(), copy, FALSE);
    HMODULE module = nullptr;
    if (copied) module = LoadLibraryExA(copy, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module != nullptr) {
        stages.push_back({"after loading a copy of the library", naming_seen(false)});
        stages.push_back({"on a thread started after loading the copy", naming_seen(true)});
        FreeLibrary(module);
        stages.push_back({"after unloading the copy", naming_seen(false)});
    }
    const DWORD load_error = GetLastError();
    if (copied) DeleteFileA(copy);
    RemoveVectoredExceptionHandler(handler);

    if (!baseline) {
        return f.skip("the check's own first vectored handler did not see the exception 0x406D1388 "
                      "before the copy was loaded; this process cannot tell");
    }
    if (!copied) return f.skip("no copy of the library could be made in the temporary folder");
    if (module == nullptr) {
        f.fail(format("a copy of the library would not load (error %lu)", load_error));
        return f.verdict();
    }
    for (const Stage& stage : stages) {
        if (!stage.seen) {
            f.fail(format("%s, the host's vectored exception handler did not see the exception "
                          "0x%08lX (naming a thread): a handler the library installed took it",
                          stage.when, kThreadNaming));
        }
    }
    return f.verdict();
#endif
}

}  // namespace veltrane::contract
