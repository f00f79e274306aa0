#pragma once

namespace platform {

// Hands the heap memory the process has freed back to the system where the
// allocator keeps it otherwise (free pages inside the heap stay part of the
// resident set until reused). Costs a walk over the heap: for after large
// frees, not for every one. Safe from any thread.
void releaseFreedHeapMemory();

}
