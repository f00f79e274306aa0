#pragma once

// The definition that comes after this program's own (Qt's, or the thread
// checker's interceptor), for the tsan*.cpp files that stand in front of a
// library function and then call it. Aborts if there is none: a check that
// silently lost its hook would pass for the wrong reason.

#include <dlfcn.h>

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

}
