#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void releaseFreedHeapMemory()
{
    malloc_trim(0);
}

}
