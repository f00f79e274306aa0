#pragma once

// The cancel of a group of host requests (NvHTTP::setCancel) and of the waits
// between them: raised once by whoever gives the work up, on any thread. From
// then on a request that waits for its reply is aborted at once, a new one
// fails before anything is sent, and waitUntilCancelled returns. Shared
// (std::shared_ptr) by the requests it cancels; every call is thread-safe.

#include <condition_variable>
#include <mutex>
#include <vector>

class QEventLoop;

class RequestCancel {
public:
    RequestCancel() = default;
    RequestCancel(const RequestCancel&) = delete;
    RequestCancel& operator=(const RequestCancel&) = delete;

    // Raises the cancel; later calls do nothing.
    void cancel();
    bool isCancelled() const;

    // Waits up to `timeoutMs` (0: not at all); true when the cancel was
    // raised by the end of the wait.
    bool waitUntilCancelled(int timeoutMs) const;

    // While attached, the cancel ends `loop`, which runs on its own thread,
    // through a queued quit. False, without attaching, when the cancel was
    // raised already. The loop is detached before it is destroyed.
    bool attach(QEventLoop* loop);
    void detach(QEventLoop* loop);

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_raised;
    bool m_cancelled = false;
    std::vector<QEventLoop*> m_loops;
};
