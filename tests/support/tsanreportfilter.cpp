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
// A report is kept when project code made one of its accesses, or when both
// accesses were library calls made for the program (one QByteArray
// appended by Qt's out-of-line code on one thread and copied by it on
// another), which only the project can order. "Project code" is told by
// address: the program's objects (the executable and the project's shared
// libraries, libkivo-*.so), so that project code without line tables, such
// as the UI bridge's Rust crates, counts as the program's; the frames of the
// checker support's own hooks (TSAN_SUPPORT_HOOK) do not.
//
// A library call counts as the program's when a frame of the program's lies
// below it. The stack alone cannot always tell: the checker records, for each
// instrumented function, only the return address into its caller, so a
// project function that calls Qt directly leaves no frame of its own when its
// caller is not the project's (a thread's first function, called by
// libstdc++ or libc; a pool's runnable or a slot, called by Qt; a callback,
// called by SDL, libsoundio or FFmpeg on a thread of theirs; main, called by
// libc, with the event loop it entered). Such a call still counts as the
// program's when it was made while a function of the program's ran on the
// thread: below the call's site the stack holds a return address that an
// instrumented function recorded on entry, which is not the case for a
// library's own work on a thread (a QThread's start and finish, the event
// loop's own events, a decoder's own threads). Two exceptions:
// - on the threads Qt runs for itself (its network and proxy threads, told by
//   the checker's record of the thread's start and the name Qt gives it:
//   runByQtForItself), the support's hooks, which stand in front of Qt's
//   functions and are entered from Qt's own code there, record such return
//   addresses too: there a call counts as Qt's own;
// - on the main thread, main's own return address, into libc, lies under
//   everything, the work of the event loop that main entered included: a call
//   with nothing of the program's below it but main counts as the program's
//   when the block it reached was allocated while a function of the
//   program's ran (allocatedByProgram), as a call that main itself makes on
//   the program's data is.
//
// A report is dropped only when the data is shown to be a library's own:
// - one access is a library's call with no frame of the program's on its
//   stack, made with no function of the program's running (with only main
//   below it, on a block that no function of the program's allocated), or on
//   a thread Qt runs for itself;
// - or the checker could not restore one access's stack and no frame of the
//   program's made the other;
// - or one access is Qt's reference counting, inlined into project code: the
//   last decrement, which frees the block, is made by Qt's uninstrumented
//   code whichever thread makes it;
// - or this thread's access lies in the queued signal event it is delivering
//   (the argument array and copies Qt made after the emitter's hand-over),
//   or frees that event afterwards (tsandelivery.h);
// - or Qt's `new` made a block during a signal's emission on one thread and
//   Qt's `delete` frees it on another: a queued signal's event that its
//   receiving thread frees undelivered, ordered by the event queue's lock.
// KIVO_TSAN_SHOW_DROPPED=1 prints the reports it would drop instead, each
// after a line that says why.
// The hand-overs that really order such accesses inside Qt and OpenSSL
// (queued calls and signals, pool runs, read-write locks, settings, child
// starts, the last owner's free of a certificate or an OpenSSL object) are
// told to the checker by tsan*.cpp and app/shell/qthandover.h instead; see the
// canaries in tsancanaries.cpp.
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
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "support/tsandelivery.h"

namespace __tsan {
struct ReportDesc;
}

extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count, int* mop_count,
                           int* loc_count, int* mutex_count, int* thread_count, int* unique_tid_count,
                           void** sleep_trace, std::uintptr_t trace_size);
int __tsan_get_report_mop(void* report, std::uintptr_t idx, int* tid, void** addr, int* size, int* write,
                          int* atomic, void** trace, std::uintptr_t trace_size);
int __tsan_get_report_loc(void* report, std::uintptr_t idx, const char** type, void** addr, std::uintptr_t* start,
                          std::uintptr_t* size, int* tid, int* fd, int* suppressable, void** trace,
                          std::uintptr_t trace_size);
int __tsan_get_report_thread(void* report, std::uintptr_t idx, int* tid, std::uint64_t* os_id, int* running,
                             const char** name, int* parent_tid, void** trace, std::uintptr_t trace_size);
void __sanitizer_symbolize_pc(void* pc, const char* fmt, char* out_buf, std::size_t out_buf_size);
// The linker's bounds of the support's hooks (TSAN_SUPPORT_HOOK).
extern char __start_kivo_tsan_hooks[] __attribute__((weak));
extern char __stop_kivo_tsan_hooks[] __attribute__((weak));
}

namespace tsansupport {
thread_local DeliveredEvents deliveredEvents;
}

namespace {

constexpr std::uintptr_t traceSize = 256;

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
// Qt's core library, which starts the threads Qt runs for itself.
Range qtCore;
Range libc;
// KIVO_TSAN_SHOW_DROPPED set: each report the filter would drop is printed
// all the same, after a line that says why it would be dropped.
bool showDropped = false;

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
            } else if (std::strstr(name, "/libQt6Core.so") != nullptr) {
                qtCore = loadedRange(info);
            } else if (std::strstr(name, "/libc.so") != nullptr) {
                libc = loadedRange(info);
            }
            return 0;
        },
        &first);
    const char* show = std::getenv("KIVO_TSAN_SHOW_DROPPED");
    showDropped = show != nullptr && *show != '\0' && std::strcmp(show, "0") != 0;
}

// Whether `pc` is the program's own code: in its objects, and not one of the
// checker support's hooks, which stand in front of Qt's functions for Qt's
// callers too.
bool inOwnObject(std::uintptr_t pc)
{
    if (pc >= reinterpret_cast<std::uintptr_t>(__start_kivo_tsan_hooks)
        && pc < reinterpret_cast<std::uintptr_t>(__stop_kivo_tsan_hooks)) {
        return false;
    }
    for (int i = 0; i < ownObjects; ++i) {
        if (own[i].holds(pc)) {
            return true;
        }
    }
    return false;
}

// Whether the access at the top of `trace` (its first frame the program's)
// was made by the reference counting of Qt's shared data (QString's,
// QByteArray's, the containers'): the frames from the top, inlined ones
// included, are the atomic operations' up to QArrayData's or RefCount's ref
// or deref.
bool countsQtReferences(void* const* trace, std::uintptr_t frames)
{
    constexpr const char* counting[] = {"QArrayData::deref()", "QArrayData::ref()", "QtPrivate::RefCount::deref()",
                                        "QtPrivate::RefCount::ref()"};
    constexpr const char* atomics[] = {"std::__atomic_base<", "bool QAtomicOps<", "QAtomicOps<",
                                       "QBasicAtomicInteger<"};
    for (std::uintptr_t frame = 0; frame < frames && frame < 8 && trace[frame] != nullptr; ++frame) {
        // One name per frame, inlined ones first, each ended by a zero; an
        // empty one ends the list.
        char names[2048] = {};
        __sanitizer_symbolize_pc(trace[frame], "%f", names, sizeof names);
        for (const char* name = names; name < names + sizeof names && *name != '\0';
             name += std::strlen(name) + 1) {
            for (const char* function : counting) {
                if (std::strcmp(name, function) == 0) {
                    return true;
                }
            }
            bool atomic = false;
            for (const char* prefix : atomics) {
                atomic = atomic || std::strncmp(name, prefix, std::strlen(prefix)) == 0;
            }
            if (!atomic) {
                return false;
            }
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
    // A library's call with no frame of the program's on the stack, made
    // while a function of the program's runs on the thread: the stack holds,
    // below the call's site, the return address that an instrumented
    // function recorded on entry (into the library or libc that called it),
    // and not only main's own, into libc, under everything on the main thread.
    LibraryInProgramFunction,
    // A library's call on the main thread with only main's own return
    // address below it: a call main makes itself, or the work of an event
    // loop it entered.
    LibraryUnderMainAlone,
    // A library's call with no function of the program's running: the
    // library's own work on the thread (a QThread's start and finish, an
    // event loop's own events).
    LibraryOwn,
    // An access to a library's own data, such as its reference counts.
    LibrarysOwnData,
};

// What made the access (or the allocation) whose stack is `trace`, on thread
// `tid`; `atomic` for an atomic access.
Access madeBy(void* const* trace, int tid, bool atomic)
{
    bool top = true;
    // The frames below the call's site.
    std::uintptr_t below = 0;
    std::uintptr_t last = 0;
    for (std::uintptr_t frame = 0; frame < traceSize; ++frame) {
        const void* pc = trace[frame];
        const auto at = reinterpret_cast<std::uintptr_t>(pc);
        if (at == 0) {
            break;
        }
        if (top && checker.holds(at)) {
            continue;
        }
        below += top ? 0 : 1;
        last = at;
        if (inOwnObject(at)) {
            // The program's inline copy of Qt's reference counting works on
            // Qt's own count: its last decrement, which frees the block, is
            // made by Qt's uninstrumented code whichever thread makes it.
            if (top && atomic && countsQtReferences(trace + frame, traceSize - frame)) {
                return Access::LibrarysOwnData;
            }
            return top ? Access::ByProject : Access::LibraryCalledByProject;
        }
        top = false;
    }
    if (top) {
        return Access::Unknown;
    }
    if (below == 0) {
        return Access::LibraryOwn;
    }
    if (tid == 0 && below == 1 && libc.holds(last)) {
        return Access::LibraryUnderMainAlone;
    }
    return Access::LibraryInProgramFunction;
}

Access accessOf(void* report, std::uintptr_t mop, int& tid)
{
    void* address = nullptr;
    int size = 0;
    int write = 0;
    int atomic = 0;
    void* trace[traceSize] = {};
    if (__tsan_get_report_mop(report, mop, &tid, &address, &size, &write, &atomic, trace, traceSize) == 0) {
        return Access::ByProject;
    }
    return madeBy(trace, tid, atomic != 0);
}

// The names, as the kernel keeps them (15 characters), that Qt gives the
// threads it starts for itself (through QThread's object name).
constexpr const char* qtsOwnThreads[] = {
    "QNetworkAccessM", // "QNetworkAccessManager thread", the network requests' thread
    "Qt HTTP synchro", // "Qt HTTP synchronous thread", a synchronous request's
    "QDBusConnection", // the D-Bus connections' thread
    "QXcbEventQueue",  // the X11 platform's event reader
    "QLibProxyWrappe", // "QLibProxyWrapper", the system proxy lookups'
};

bool namedAs(const char* name, const char* const* names, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (name != nullptr && std::strncmp(name, names[i], std::strlen(names[i])) == 0) {
            return true;
        }
    }
    return false;
}

// Whether thread `tid` of the report is one Qt runs for itself, told by the
// checker's record of its start: the function that called pthread_create
// (the first frame of its creation stack outside the checker) is Qt's, and
// the thread carries a name Qt gives only its own threads. Any other thread
// (the main thread, the program's own, the threads of the program's QThreads
// and pools, and those SDL, PulseAudio, libsoundio or FFmpeg started, where
// the program's callbacks run) counts as the program's while a function of
// the program's runs on it.
bool runByQtForItself(void* report, int threads, int tid)
{
    if (tid == 0) {
        return false;
    }
    for (int i = 0; i < threads; ++i) {
        int id = -1;
        std::uint64_t osId = 0;
        int running = 0;
        const char* name = nullptr;
        int parent = -1;
        void* trace[traceSize] = {};
        if (__tsan_get_report_thread(report, std::uintptr_t(i), &id, &osId, &running, &name, &parent, trace,
                                     traceSize)
                == 0
            || id != tid) {
            continue;
        }
        std::uintptr_t starter = 0;
        for (std::uintptr_t frame = 0; frame < traceSize && trace[frame] != nullptr; ++frame) {
            const auto at = reinterpret_cast<std::uintptr_t>(trace[frame]);
            if (!checker.holds(at)) {
                starter = at;
                break;
            }
        }
        return qtCore.holds(starter) && namedAs(name, qtsOwnThreads, std::size(qtsOwnThreads));
    }
    return true;
}

// Whether the report's raced block (its first location, a heap block) was
// allocated while a function of the program's ran on a thread that counts as
// the program's: the program's data, whichever code reaches it.
bool allocatedByProgram(void* report, int locations, int threads)
{
    const char* type = nullptr;
    void* address = nullptr;
    std::uintptr_t start = 0;
    std::uintptr_t size = 0;
    int tid = -1;
    int fd = 0;
    int suppressable = 0;
    void* trace[traceSize] = {};
    if (locations < 1
        || __tsan_get_report_loc(report, 0, &type, &address, &start, &size, &tid, &fd, &suppressable, trace,
                                 traceSize)
               == 0
        || type == nullptr || std::strcmp(type, "heap") != 0) {
        return false;
    }
    switch (madeBy(trace, tid, false)) {
    case Access::ByProject:
    case Access::LibraryCalledByProject:
        return true;
    case Access::LibraryInProgramFunction:
        return !runByQtForItself(report, threads, tid);
    default:
        return false;
    }
}

// Writes `text` to standard error, with no lock and no allocation.
void say(const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = write(2, text, left);
        if (written <= 0) {
            return;
        }
        text += written;
        left -= std::size_t(written);
    }
}

// Whether this thread's access (the report's first, made now) lies in a block
// of a queued event this thread is delivering, or frees the block of an event
// it delivered (tsandelivery.h).
bool inDeliveredEvent(void* report, int locations)
{
    int tid = 0;
    void* address = nullptr;
    int size = 0;
    int write = 0;
    int atomic = 0;
    void* trace[1] = {};
    if (__tsan_get_report_mop(report, 0, &tid, &address, &size, &write, &atomic, trace, 1) == 0) {
        return false;
    }
    const auto low = reinterpret_cast<std::uintptr_t>(address);
    const tsansupport::DeliveredEvents& events = tsansupport::deliveredEvents;
    for (int i = 0; i < events.count && i < tsansupport::DeliveredEvents::maxBlocks; ++i) {
        if (low >= events.blocks[i].low && low + std::uintptr_t(size) <= events.blocks[i].high) {
            return true;
        }
    }
    const char* type = nullptr;
    void* locationAddress = nullptr;
    std::uintptr_t start = 0;
    std::uintptr_t blockSize = 0;
    int fd = 0;
    int suppressable = 0;
    if (locations < 1
        || __tsan_get_report_loc(report, 0, &type, &locationAddress, &start, &blockSize, &tid, &fd, &suppressable,
                                 trace, 1)
               == 0
        || type == nullptr || std::strcmp(type, "heap") != 0 || write == 0 || low != start) {
        return false;
    }
    for (const std::uintptr_t arguments : events.recentArguments) {
        if (arguments >= start && arguments < start + blockSize) {
            return true;
        }
    }
    return false;
}


// Whether the two accesses are Qt's `new` of a heap block during a signal's
// emission on one thread and Qt's `delete` of it on another: the frame below
// the checker's allocator is in Qt's core library on both sides, and the
// allocating call came from a signal function moc
// generated. That is the queued event (or its argument array) Qt posted,
// handed over under its event queue's lock, which the checker cannot see:
// the receiving thread frees it without delivering it (its receiver went
// first), so no delivery of ours marks it.
bool qtFreesItsOwnPostedBlock(void* report, int mops)
{
    // The block is gone by the time of the report, so the checker names no
    // location: both accesses are the allocator's, at the same address.
    if (mops != 2) {
        return false;
    }
    int tid = 0;
    void* first = nullptr;
    bool emitted = false;
    bool freedByQt = false;
    for (std::uintptr_t mop = 0; mop < 2; ++mop) {
        void* address = nullptr;
        int size = 0;
        int write = 0;
        int atomic = 0;
        void* trace[8] = {};
        if (__tsan_get_report_mop(report, mop, &tid, &address, &size, &write, &atomic, trace, 8) == 0 || write == 0
            || (mop == 1 && address != first)
            || !checker.holds(reinterpret_cast<std::uintptr_t>(trace[0]))
            || !qtCore.holds(reinterpret_cast<std::uintptr_t>(trace[1]))) {
            return false;
        }
        first = address;
        char allocator[256] = {};
        __sanitizer_symbolize_pc(trace[0], "%f", allocator, sizeof allocator);
        if (std::strncmp(allocator, "operator delete", 15) == 0) {
            freedByQt = true;
        } else if (std::strncmp(allocator, "operator new", 12) == 0) {
            // Made by Qt for a signal's emission: below Qt's frames (and the
            // support's hooks) the first frame is a signal function that moc
            // generated.
            std::uintptr_t frame = 1;
            while (frame < 8 && trace[frame] != nullptr
                   && !inOwnObject(reinterpret_cast<std::uintptr_t>(trace[frame]))) {
                ++frame;
            }
            if (frame < 8 && trace[frame] != nullptr) {
                char file[512] = {};
                __sanitizer_symbolize_pc(trace[frame], "%s", file, sizeof file);
                emitted = std::strstr(file, "/moc_") != nullptr || std::strstr(file, ".moc") != nullptr;
            }
        }
    }
    return emitted && freedByQt;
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
    const char* dropped = nullptr;
    if (inDeliveredEvent(report, locations)) {
        dropped = "the slot's own queued event";
    } else if (qtFreesItsOwnPostedBlock(report, mops)) {
        dropped = "a queued signal event that Qt freed undelivered";
    } else {
        // Reported when project code made an access, or when both were
        // library calls made for the program.
        for (int mop = 0; mop < mops; ++mop) {
            int tid = -1;
            const char* library = nullptr;
            switch (accessOf(report, std::uintptr_t(mop), tid)) {
            case Access::ByProject:
                return false;
            case Access::LibraryCalledByProject:
                break;
            case Access::LibraryInProgramFunction:
                if (runByQtForItself(report, threads, tid)) {
                    library = "a library's call on a thread Qt runs for itself";
                }
                break;
            case Access::LibraryUnderMainAlone:
                if (!allocatedByProgram(report, locations, threads)) {
                    library = "a library's call with only main below it, on a block no function of the program's "
                              "allocated";
                }
                break;
            case Access::LibraryOwn:
                library = "a library's own work, with no function of the program's running";
                break;
            case Access::Unknown:
                library = "a stack the checker could not restore";
                break;
            case Access::LibrarysOwnData:
                library = "Qt's reference counting";
                break;
            }
            dropped = dropped != nullptr ? dropped : library;
        }
    }
    if (dropped != nullptr && showDropped) {
        say("thread checker support: the report below would be dropped: ");
        say(dropped);
        say("\n");
        return false;
    }
    return dropped != nullptr;
}

}
