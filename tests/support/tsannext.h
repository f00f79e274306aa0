#pragma once

// The definition that comes after this program's own (Qt's, or the thread
// checker's interceptor), for the tsan*.cpp files that stand in front of a
// library function and then call it. Aborts if there is none: a check that
// silently lost its hook would pass for the wrong reason.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tsansupport {

template <typename Function>
Function nextDefinition(const char* symbol)
{
    void* found = dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) {
        std::fprintf(stderr, "thread-checker support: %s is not defined behind this program\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

// nextDefinition(symbol), looked up on first use, on any thread. Kept in a
// relaxed atomic rather than a function's static, whose guard the checker
// takes for a hand-over: it would order every later caller of the hook after
// the first one's work. A thread that finds it unset looks it up again.
template <typename Function>
class Next {
public:
    explicit constexpr Next(const char* symbol) : m_symbol(symbol) {}

    Function get()
    {
        Function found = m_found.load(std::memory_order_relaxed);
        if (found == nullptr) {
            found = nextDefinition<Function>(m_symbol);
            m_found.store(found, std::memory_order_relaxed);
        }
        return found;
    }

private:
    const char* m_symbol;
    std::atomic<Function> m_found{nullptr};
};

}

// The checker's runtime has them; GCC's header does not declare them.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
extern "C" void AnnotateIgnoreSyncBegin(const char* file, int line);
extern "C" void AnnotateIgnoreSyncEnd(const char* file, int line);

namespace tsansupport {

// For its scope, the checker neither watches this thread's accesses nor
// counts its synchronisation: for the support's own bookkeeping, whose lock
// would otherwise order every thread that passes through it after every
// other.
struct Unseen {
    Unseen()
    {
        __tsan_ignore_thread_begin();
        AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
    }
    ~Unseen()
    {
        AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
        __tsan_ignore_thread_end();
    }
    Unseen(const Unseen&) = delete;
    Unseen& operator=(const Unseen&) = delete;
};

}

// The support's hooks (the functions that stand in front of Qt's and call
// it): their frames are the checker support's, not the program's, to
// tsanreportfilter.cpp, which finds them by this section's address range.
#define TSAN_SUPPORT_HOOK __attribute__((section("kivo_tsan_hooks")))
