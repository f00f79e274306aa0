// Data races between two uninstrumented libraries, dropped (linked into the
// thread-checked test programs only).
//
// Debian's libraries (Qt, GLib, OpenSSL, FFmpeg, Mesa, PulseAudio, glibc) are
// not built with ThreadSanitizer: their own loads and stores are invisible to
// it, and so are the locks, atomics and futexes they order them with. What the
// checker sees of them are the calls they make to the functions it intercepts
// (malloc, free, memcpy, strlen, file descriptor calls), and two such calls on
// two threads look unordered whenever the library orders them itself: Qt
// frees on its network thread what it allocated on the main thread, after a
// hand-over through its own locked event queue.
//
// Such a report is dropped here when its accesses were all made that way,
// by code the checker does not instrument: below the checker's own frames,
// each stack starts in a shared library, or in code of this program that has
// no line table (the UI bridge's Rust crates, which hand memory between their
// own threads with Rust atomics; every instrumented object of this build has
// line tables). The one access that may be project code's is an atomic one,
// against such a call: project code's inline Qt drops its reference to a
// string that Qt then frees on its own thread, after Qt's own (uninstrumented)
// atomic decrement of the same count. An older access whose stack the
// checker could no longer restore (its history of the thread has moved on)
// counts for neither side, as newer versions of the checker do not report
// such races at all: against a library's call, the report is dropped.
// A race in which project code (or the inline Qt code it compiled) makes a
// plain access is reported, also when the other side is a library's call
// (save a read of a block a library allocated, and filled unseen: OnReport): a
// QByteArray that Qt's out-of-line append fills on one thread while project
// code reads it on another is a report (see the canaries in tsancanaries.cpp).
// Unlike a suppression by library, which makes the checker ignore the
// library's calls altogether, the library's accesses stay in the checker's
// view, so they still meet project code's.
//
// The checker asks this function about every report it is about to print
// (the runtime's own definition is weak and keeps what the suppression file
// decided); the report is read through the checker's debugging interface.

// This file is compiled without the checker's instrumentation
// (tests/support/CMakeLists.txt): it runs inside the checker's report, where
// a race of its own would have the checker wait on itself. For the same
// reason it takes no lock at report time: the address ranges of this program
// and of the checker's library are learnt once, at start.

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace __tsan {
struct ReportDesc;
}

extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count, int* mop_count,
                           int* loc_count, int* mutex_count, int* thread_count, int* unique_tid_count,
                           void** sleep_trace, std::uintptr_t trace_size);
int __tsan_get_report_mop(void* report, std::uintptr_t idx, int* tid, void** addr, int* size, int* write,
                          int* atomic, void** trace, std::uintptr_t trace_size);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, std::size_t out_buf_size);
}

namespace {

constexpr std::uintptr_t traceSize = 64;

struct Range {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool holds(std::uintptr_t pc) const { return pc >= low && pc < high; }
};

Range program;
Range checker;

Range loadedRange(const dl_phdr_info* info)
{
    Range range{UINTPTR_MAX, 0};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD) {
            const std::uintptr_t low = info->dlpi_addr + header.p_vaddr;
            range.low = low < range.low ? low : range.low;
            range.high = low + header.p_memsz > range.high ? low + header.p_memsz : range.high;
        }
    }
    return range;
}

// The first object is the program itself; the checker's library is named.
__attribute__((constructor)) void learnRanges()
{
    bool first = true;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* first) {
            if (*static_cast<bool*>(first)) {
                program = loadedRange(info);
                *static_cast<bool*>(first) = false;
            } else if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libtsan.so") != nullptr) {
                checker = loadedRange(info);
            }
            return 0;
        },
        &first);
}

// Whether `pc` lies in code without a line table.
bool hasNoLineTable(const void* pc)
{
    char file[512] = {};
    __sanitizer_symbolize_pc(const_cast<void*>(pc), "%s", file, sizeof file);
    return file[0] == '\0' || std::strcmp(file, "<null>") == 0;
}

enum class Access { Uninstrumented, UninstrumentedAllocation, Atomic, Plain, PlainRead, Unknown };

// Whether the checker's frame `pc` is its allocator (the block's fresh
// memory counts as written there).
bool isAllocator(const void* pc)
{
    char function[256] = {};
    __sanitizer_symbolize_pc(const_cast<void*>(pc), "%f", function, sizeof function);
    return std::strncmp(function, "operator new", 12) == 0 || std::strcmp(function, "malloc") == 0
        || std::strcmp(function, "calloc") == 0 || std::strcmp(function, "realloc") == 0;
}

// Who made the access: code the checker does not instrument (the first frame
// below the checker's interceptor frames is in a shared library, or has no
// line table), instrumented code, atomically or not, or nobody known (the
// checker could not restore the stack of an older access).
Access accessOf(void* report, std::uintptr_t mop)
{
    int tid = 0;
    void* address = nullptr;
    int size = 0;
    int write = 0;
    int atomic = 0;
    void* trace[traceSize] = {};
    if (__tsan_get_report_mop(report, mop, &tid, &address, &size, &write, &atomic, trace, traceSize) == 0) {
        return Access::Plain;
    }
    if (trace[0] == nullptr) {
        return Access::Unknown;
    }
    for (const void* pc : trace) {
        const auto at = reinterpret_cast<std::uintptr_t>(pc);
        if (at == 0) {
            break;
        }
        if (checker.holds(at)) {
            continue;
        }
        if (!program.holds(at) || hasNoLineTable(pc)) {
            return write != 0 && isAllocator(trace[0]) ? Access::UninstrumentedAllocation : Access::Uninstrumented;
        }
        break;
    }
    if (atomic != 0) {
        return Access::Atomic;
    }
    return write != 0 ? Access::Plain : Access::PlainRead;
}

}

namespace __tsan {

bool OnReport(const ReportDesc* rep, bool suppressed)
{
    if (suppressed) {
        return true;
    }
    auto* report = const_cast<ReportDesc*>(rep);
    const char* description = nullptr;
    int count = 0;
    int stacks = 0;
    int mops = 0;
    int locations = 0;
    int mutexes = 0;
    int threads = 0;
    int uniqueThreads = 0;
    void* sleepTrace[1] = {};
    if (__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locations, &mutexes, &threads,
                               &uniqueThreads, sleepTrace, 1) == 0) {
        return false;
    }
    if (description == nullptr || std::strcmp(description, "data-race") != 0 || mops < 2 || program.high == 0
        || checker.high == 0) {
        return false;
    }
    bool byUninstrumentedCode = false;
    bool allocatedByLibrary = false;
    bool readByProject = false;
    for (int mop = 0; mop < mops; ++mop) {
        switch (accessOf(report, std::uintptr_t(mop))) {
        case Access::Uninstrumented:
            byUninstrumentedCode = true;
            break;
        case Access::UninstrumentedAllocation:
            byUninstrumentedCode = true;
            allocatedByLibrary = true;
            break;
        case Access::Atomic:
        case Access::Unknown:
            break;
        case Access::PlainRead:
            readByProject = true;
            break;
        case Access::Plain:
            return false;
        }
    }
    // A plain read by project code is dropped only against a block that a
    // library allocated and then filled with stores the checker cannot see:
    // all the checker knows of that block is when it was allocated, and the
    // library hands it over with its own locks (Qt's queued event, allocated
    // inside its activate after the emitting thread's hand-over, whose
    // argument array the slot then reads). Against anything the checker saw
    // written (a library's memcpy, project code's store) the read is reported.
    if (readByProject) {
        return allocatedByLibrary;
    }
    return byUninstrumentedCode;
}

}
