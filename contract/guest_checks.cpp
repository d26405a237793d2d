#include "guest_checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "contract/digests.h"
#include "contract/support.h"
#include "hostkit/Canvas.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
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

}  // namespace

std::span<const HostFloatState> host_float_states() { return kHostFloatStates; }

[[gnu::noinline]] void run_in_float_state(const HostFloatState& state, void (*call)(void*),
                                          void* context, FloatReadback& before,
                                          FloatReadback& after) {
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

void write_slot(void** slot, void* value) {
    DWORD protection;
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

// Points every import of `module` named in kAllocators at its failing stand-in. Imports by
// ordinal, and those of descriptors without a name table, cannot be told apart and are left.
std::vector<Redirect> redirect_allocators(HMODULE module) {
    std::vector<Redirect> redirects;
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return redirects;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        if (d->OriginalFirstThunk == 0) continue;
        const char* dll = reinterpret_cast<const char*>(base + d->Name);
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(by_name->Name);
            for (const Allocator& a : kAllocators) {
                if (std::strcmp(name, a.name) != 0) continue;
                void** slot = reinterpret_cast<void**>(&slots->u1.Function);
                redirects.push_back({slot, *slot, std::string(name) + " from " + dll});
                write_slot(slot, a.replacement);
            }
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
        write_slot(r.slot, r.original);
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

}  // namespace veltrane::contract
