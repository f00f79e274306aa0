// Data races inside uninstrumented libraries, dropped (linked into the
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
// A report is dropped here only when it shows a library's own data:
// - no access was made by the program's own code: below the checker's own
//   frames, every stack starts outside the program's objects (the executable
//   and the project's shared libraries, libkivo-*.so, told apart by their
//   mapped address ranges, so that project code without line tables, the UI
//   bridge's Rust crates, counts as the program's), atomically or not; and
// - at least one of the stacks holds no frame of the program's at all: the
//   access was made on a thread the library runs for itself (Qt's network
//   thread, a PulseAudio or GLib thread), with no call of the program's below
//   it.
// Everything else is reported: an access by project code (or by the inline
// library code it compiled) against anything, also an atomic one against a
// library's plain access; and two library calls that project code made on two
// threads on the same data (one QByteArray appended by Qt's out-of-line code
// on one thread and copied by it on another), which only the project can
// order. A stack the checker could no longer restore (its history of the
// thread has moved on) shows neither, and is reported. The hand-overs that
// really order such accesses inside Qt (queued calls and signals, pool runs,
// read-write locks, child starts) are told to the checker by tsan*.cpp and
// app/shell/qthandover.h instead; see the canaries in tsancanaries.cpp.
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
// reason it takes no lock at report time: the address ranges of the program's
// objects and of the checker's library are learnt once, at start (a library
// loaded later counts as a library).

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
}

namespace {

constexpr std::uintptr_t traceSize = 64;

struct Range {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    bool holds(std::uintptr_t pc) const { return pc >= low && pc < high; }
};

// The program's own objects: the executable first, then its libkivo-*.so.
constexpr int maxOwnObjects = 8;
Range own[maxOwnObjects];
int ownObjects = 0;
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

// The first object is the program itself; the project's shared libraries
// and the checker's library are named.
__attribute__((constructor)) void learnRanges()
{
    bool first = true;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* first) {
            const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (*static_cast<bool*>(first)) {
                *static_cast<bool*>(first) = false;
                own[ownObjects++] = loadedRange(info);
            } else if (std::strstr(name, "/libkivo-") != nullptr && ownObjects < maxOwnObjects) {
                own[ownObjects++] = loadedRange(info);
            } else if (std::strstr(name, "/libtsan.so") != nullptr) {
                checker = loadedRange(info);
            }
            return 0;
        },
        &first);
}

bool inOwnObject(std::uintptr_t pc)
{
    for (int i = 0; i < ownObjects; ++i) {
        if (own[i].holds(pc)) {
            return true;
        }
    }
    return false;
}

enum class Access {
    // The checker could not restore the stack.
    Unknown,
    // The first frame below the checker's is the program's.
    ByProject,
    // A library's call, made by the program's code further down the stack.
    LibraryCalledByProject,
    // A library's call with no frame of the program's on the stack.
    LibraryOwn,
};

Access accessOf(void* report, std::uintptr_t mop)
{
    int tid = 0;
    void* address = nullptr;
    int size = 0;
    int write = 0;
    int atomic = 0;
    void* trace[traceSize] = {};
    if (__tsan_get_report_mop(report, mop, &tid, &address, &size, &write, &atomic, trace, traceSize) == 0) {
        return Access::ByProject;
    }
    bool top = true;
    for (const void* pc : trace) {
        const auto at = reinterpret_cast<std::uintptr_t>(pc);
        if (at == 0) {
            break;
        }
        if (top && checker.holds(at)) {
            continue;
        }
        if (inOwnObject(at)) {
            return top ? Access::ByProject : Access::LibraryCalledByProject;
        }
        top = false;
    }
    return top ? Access::Unknown : Access::LibraryOwn;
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
    if (description == nullptr || std::strcmp(description, "data-race") != 0 || mops < 2 || ownObjects == 0
        || checker.high == 0) {
        return false;
    }
    bool onLibraryThread = false;
    for (int mop = 0; mop < mops; ++mop) {
        switch (accessOf(report, std::uintptr_t(mop))) {
        case Access::ByProject:
        case Access::Unknown:
            return false;
        case Access::LibraryCalledByProject:
            break;
        case Access::LibraryOwn:
            onLibraryThread = true;
            break;
        }
    }
    return onLibraryThread;
}

}
