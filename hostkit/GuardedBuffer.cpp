/*
 * Keeps each buffer's pages between two inaccessible pages and records it in a fixed table of
 * regions, so that a fault handler can turn a faulting address back into a buffer name and an
 * offset. The constructor maps and fills the buffer and takes the first free slot. The destructor
 * clears the slot before unmapping. report_faults installs the handler for the whole process, and
 * set_context stores a line of text that each report appends. The table and the context line are
 * shared by all buffers and are read from inside the handler.
 */
#include "GuardedBuffer.h"

#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace veltrane {

namespace {

// The live buffers, for the fault handler; a check holds only a few at a time.
constexpr int kMostBuffers = 16;
// A registered buffer. begin and end bound the whole mapping, guards included, so any address
// between them belongs to this buffer; a null name marks a free slot.
struct Region {
    const char* name;
    const uint8_t* begin;  // the first guard page
    const uint8_t* data;
    size_t bytes;
    const uint8_t* end;  // one past the second guard page
};
Region regions[kMostBuffers];
// Filled by set_context and appended to every fault line; longer text is cut to 159 characters.
char context_line[160];


// One line for a fault at `address`; false when it lies in no guarded buffer.
bool describe(const uint8_t* address, const char* access, char* line, size_t size) {
    // Slots are searched in order, and the first whose mapping holds the address is reported.
    for (const Region& r : regions) {
        if (r.name == nullptr || address < r.begin || address >= r.end) continue;
        const char* where;
        size_t offset;
        // Offsets count from the nearer edge of the data: the byte just before data is "1 byte
        // before", and the byte at data + bytes is "1 byte past" because of the +1 below.
        if (address < r.data) {
            where = "before the start of";
            offset = static_cast<size_t>(r.data - address);
        } else if (address >= r.data + r.bytes) {
            where = "past the end of";
            offset = static_cast<size_t>(address - (r.data + r.bytes)) + 1;
        } else {
            where = "inside";
            offset = static_cast<size_t>(address - r.data);
        }
        // Inside the data, the report names the offset from data_ and treats the access as a
        // forbidden change.
        if (address >= r.data && address < r.data + r.bytes) {
            std::snprintf(line, size,
                          "Process %s the %s at byte %zu, which it must not change (%s)\n", access,
                          r.name, offset, context_line);
        } else {
            std::snprintf(line, size, "Process %s %zu byte(s) %s the %s (%s)\n", access, offset,
                          where, r.name, context_line);
        }
        return true;
    }
    return false;
}

#ifdef _WIN32
LONG CALLBACK on_fault(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    // Other exceptions, and access violations without the kind and address parameters, are left to
    // other handlers.
    if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // ExceptionInformation[0] is 0 for a read and 1 for a write; any other kind prints as
    // "touched".
    const ULONG_PTR kind = record->ExceptionInformation[0];
    const auto* address = reinterpret_cast<const uint8_t*>(record->ExceptionInformation[1]);
    char line[400];
    if (describe(address,
                 kind == 1   ? "wrote"
                 : kind == 0 ? "read"
                             : "touched",
                 line, sizeof line)) {
        std::fputs(line, stdout);
        std::fflush(stdout);
    }
    // Continuing the search passes the exception on, so the report is added to the normal outcome
    // without changing it.
    return EXCEPTION_CONTINUE_SEARCH;
}
#else
void on_fault(int signal_number, siginfo_t* info, void* context) {
    const char* access = "touched";
#if defined(__x86_64__) && defined(REG_ERR)
    // Bit 1 of the page-fault error code: the access was a write.
    const auto* uc = static_cast<const ucontext_t*>(context);
    access = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? "wrote" : "read";
#else
    (void)context;
#endif
    char line[400];
    if (describe(static_cast<const uint8_t*>(info->si_addr), access, line, sizeof line)) {
        // Uses write rather than stdio because this runs inside a signal handler.
        const ssize_t ignored = write(STDOUT_FILENO, line, std::strlen(line));
        (void)ignored;
    }
    // The fault happens again on return, now with the default action.
    signal(signal_number, SIG_DFL);
}
#endif

}  // namespace

GuardedBuffer::GuardedBuffer(const char* name, size_t bytes, Flush flush, uint8_t fill)
    : name_(name), bytes_(bytes), page_(page_size()) {
    // Rounds up to whole pages. With 4096-byte pages, 100 bytes gives inner_ 4096 and mapped_
    // 12288. Zero bytes still get one page, so the two guards stay apart.
    inner_ = (bytes + page_ - 1) / page_ * page_;
    if (inner_ == 0) inner_ = page_;
    mapped_ = inner_ + 2 * page_;
#ifdef _WIN32
    base_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS));
    if (base_ == nullptr) throw std::bad_alloc();
    DWORD previous;
    VirtualProtect(base_ + page_, inner_, PAGE_READWRITE, &previous);
#else
    void* mapping = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(mapping);
    // Only the inner pages are opened; the first and last page stay inaccessible as guards.
    mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE);
#endif
    // With Flush::End and the 100-byte example, data_ starts 3996 bytes into the inner page, so
    // data_[100] is the first byte of the second guard.
    data_ = flush == Flush::Start ? base_ + page_ : base_ + page_ + inner_ - bytes;
    std::memset(data_, fill, bytes);
    // When all 16 slots are taken, the buffer is not registered and its faults are not described.
    for (Region& r : regions) {
        if (r.name != nullptr) continue;
        r = {name_, base_, data_, bytes_, base_ + mapped_};
        break;
    }
}

GuardedBuffer::~GuardedBuffer() {
    for (Region& r : regions) {
        // Cleared before unmapping, so the handler stops matching addresses in the released range.
        if (r.begin == base_) r = Region{};
    }
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, mapped_);
#endif
}

void GuardedBuffer::set_read_only(bool read_only) {
#ifdef _WIN32
    DWORD previous;
    VirtualProtect(base_ + page_, inner_, read_only ? PAGE_READONLY : PAGE_READWRITE, &previous);
#else
    // Whole inner pages change protection, so with Flush::End the slack before data_ changes with
    // them.
    mprotect(base_ + page_, inner_, read_only ? PROT_READ : PROT_READ | PROT_WRITE);
#endif
}

void GuardedBuffer::report_faults() {
#ifdef _WIN32
    // The 1 puts this handler first, so it prints before other vectored handlers see the
    // exception.
    AddVectoredExceptionHandler(1, on_fault);
#else
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // SA_SIGINFO delivers the faulting address in si_addr. SIGBUS is caught as well as SIGSEGV,
    // since some systems report such faults with it.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
#endif
}

void GuardedBuffer::set_context(const std::string& context) {
    std::snprintf(context_line, sizeof context_line, "%s", context.c_str());
}

size_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace veltrane
