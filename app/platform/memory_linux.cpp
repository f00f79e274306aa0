#include "platform/memory.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace platform {

namespace {

// The main heap and one more: the client's threads allocate little once a
// stream runs (the decoder's frames come from a pool), so they share it
// without waiting on each other to speak of.
constexpr int kMaxThreadHeaps = 2;

bool boundSetByUser()
{
    if (getenv("MALLOC_ARENA_MAX") != nullptr) {
        return true;
    }
    const char* tunables = getenv("GLIBC_TUNABLES");
    return tunables != nullptr && strstr(tunables, "glibc.malloc.arena_max") != nullptr;
}

}

void limitThreadHeaps()
{
    if (!boundSetByUser()) {
        mallopt(M_ARENA_MAX, kMaxThreadHeaps);
    }
}

void releaseFreedHeapMemory()
{
    malloc_trim(0);
}

}
