#include "backend/requestcancel.h"

#include <QEventLoop>
#include <QMetaObject>

#include <algorithm>
#include <chrono>

void RequestCancel::cancel()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cancelled) {
        return;
    }
    m_cancelled = true;
    m_raised.notify_all();
    // Under the lock: a loop cannot be detached, and so not destroyed, before
    // its quit is posted; a posted quit of a loop destroyed later is dropped
    // with it.
    for (QEventLoop* loop : m_loops) {
        QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
    }
}

bool RequestCancel::isCancelled() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cancelled;
}

bool RequestCancel::waitUntilCancelled(int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    return m_raised.wait_for(guard, std::chrono::milliseconds(std::max(timeoutMs, 0)), [this] { return m_cancelled; });
}

bool RequestCancel::attach(QEventLoop* loop)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_cancelled) {
        return false;
    }
    m_loops.push_back(loop);
    return true;
}

void RequestCancel::detach(QEventLoop* loop)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_loops.erase(std::remove(m_loops.begin(), m_loops.end(), loop), m_loops.end());
}
