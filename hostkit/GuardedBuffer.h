// Pixel buffers between inaccessible pages, for calling a plug-in's Process the way a careful host
// tests it: a write or read past either end, or a write into a read-only source, faults at once
// instead of passing unseen. Faults are reported in words, naming the buffer and the offset, by a
// handler that GuardedBuffer::report_faults installs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrane {

// The size of a page of virtual memory, the unit that guard pages protect.
size_t page_size();

class GuardedBuffer {
public:
    // Which end of the buffer touches its guard page directly; the other end has slack up to the
    // page size before the other guard.
    enum class Flush { End, Start };

    // `bytes` accessible bytes named `name` (for fault reports), filled with `fill`.
    GuardedBuffer(const char* name, size_t bytes, Flush flush, uint8_t fill = 0);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return bytes_; }
    // Makes the bytes read-only, or writable again.
    void set_read_only(bool read_only);

    // From now on an access fault in any guarded buffer prints one line naming the buffer, the
    // kind of access (where the system tells it), the offset and `context()`, then the process
    // ends as the fault would have ended it.
    static void report_faults();
    // What was being done, for the fault line: "mode 4 "Multiply", 58 x 1 pixels".
    static void set_context(const std::string& context);

private:
    const char* name_;
    uint8_t* base_ = nullptr;  // the whole mapping, guard pages included
    size_t mapped_ = 0;
    uint8_t* data_ = nullptr;
    size_t bytes_ = 0;
    size_t page_ = 0;
    size_t inner_ = 0;  // accessible bytes between the guards, a whole number of pages
};

}  // namespace veltrane
