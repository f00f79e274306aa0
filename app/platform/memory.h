#pragma once

namespace platform {

// Bounds the heaps the allocator keeps for the process's threads to a few
// that all threads share. By default the C library gives threads heaps of
// their own, up to eight per processor, and each keeps what was freed into
// it: a stream process starts a session's threads anew with every
// reconnect, and their heaps' leftovers add up to megabytes over a day.
// (The Windows process heap has no per-thread heaps: nothing to bound
// there.) A bound the user set in the environment stays. Call once, early
// in start-up, before the program starts its threads: heaps made before
// stay. Any thread.
void limitThreadHeaps();

// Hands the heap memory the process has freed back to the system where the
// allocator keeps it otherwise (free pages inside the heap stay part of the
// resident set until reused). Costs a walk over the heap: for after large
// frees, not for every one (a stream session's end is one). Safe from any
// thread. (On Windows the equivalent is HeapCompact on the process heap.)
void releaseFreedHeapMemory();

}
