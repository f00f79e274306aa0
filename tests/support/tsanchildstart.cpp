// Child processes started by Qt, told to ThreadSanitizer as the forks they
// are (linked into the thread-checked test programs only).
//
// QProcess on Linux starts its child with clone(CLONE_VM | CLONE_VFORK |
// CLONE_PIDFD): the child runs on a small stack in this process's memory and
// this process waits until the child has called exec (or exited). The
// checker's clone interceptor treats every clone that is not a thread as a
// fork and resets its own state in the child, which here is the memory this
// process shares with it: afterwards it has forgotten what it knew of the
// other threads (later races go unseen) and this process dies at its next
// thread start.
//
// This definition comes first in the test programs, so Qt's call lands here
// and goes on to the checker's interceptor without CLONE_VM: a plain fork,
// whose child has a copy of the memory and leaves this process's state alone.
// That is correct for Qt's child, which only redirects its descriptors,
// changes directory and calls exec; it reports a failure through a pipe, not
// through memory it shares with its parent. CLONE_VFORK stays, so this
// process still waits for the exec as Qt expects. Threads (CLONE_THREAD) and
// clones without CLONE_VFORK pass unchanged.

#include <sched.h>

#include <sys/types.h>

#include <cstdarg>

#include "support/tsannext.h"

namespace {

using Clone = int (*)(int (*)(void*), void*, int, void*, pid_t*, void*, pid_t*);

}

extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) noexcept
{
    static constinit tsansupport::Next<Clone> next("clone");
    // The optional arguments, as clone reads them: each only when a flag
    // asks for it, so whatever a caller left out is never used.
    va_list rest;
    va_start(rest, argument);
    auto* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    auto* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    constexpr int vforkStyle = CLONE_VM | CLONE_VFORK;
    if ((flags & vforkStyle) == vforkStyle && (flags & CLONE_THREAD) == 0) {
        flags &= ~CLONE_VM;
    }
    return next.get()(function, stack, flags, argument, parentTid, tls, childTid);
}
