#pragma once

// Hand-overs between threads through Qt, told to a thread checker.
//
// QMutex's lock and unlock are inline and tell ThreadSanitizer about
// themselves, but some hand-overs happen inside Qt's library, which is not
// instrumented, so the checker cannot see them:
// - QWaitCondition::wait() releases and retakes the mutex inside Qt: the
//   checker would go on believing the waiting thread holds the mutex (and
//   report the waker's lock as a double lock), and would not order what the
//   waker wrote under the mutex before what the woken thread reads.
// - QThreadPool::start() queues the task under the pool's own lock: what the
//   starting thread wrote (the task itself, first of all) would look
//   unordered with the task's run().
// - QThread::wait() learns that run() ended through Qt's own wait condition:
//   what the thread wrote would look unordered with the waiter's later work.
// These helpers report the hand-over around the call; outside ThreadSanitizer
// builds the reports compile to nothing.

#include <QDeadlineTimer>
#include <QMutex>
#include <QRunnable>
#include <QThreadPool>
#include <QWaitCondition>
#include <QtCore/qtsan_impl.h>

namespace qthandover {

// QWaitCondition::wait(&mutex, deadline), with `mutex` held by the caller.
inline bool waitOn(QWaitCondition& condition, QMutex& mutex,
                   QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever))
{
    QtTsan::mutexPreUnlock(&mutex, 0u);
    QtTsan::mutexPostUnlock(&mutex, 0u);
    const bool woken = condition.wait(&mutex, deadline);
    QtTsan::mutexPreLock(&mutex, 0u);
    QtTsan::mutexPostLock(&mutex, 0u, 0);
    return woken;
}

// The runnable startOnPool() hands to the pool: it runs `task` there, after
// the hand-over reported on itself, before it reads anything of its own.
class PooledTask : public QRunnable {
public:
    explicit PooledTask(QRunnable* task) : m_task(task) {}

    void run() override
    {
        QtTsan::futexAcquire(this);
        m_task->run();
        if (m_task->autoDelete()) {
            delete m_task;
        }
    }

private:
    QRunnable* m_task;
};

// pool.start(task), the task deleted after its run when it auto-deletes.
// The hand-over is reported on the runnable handed to the pool: only its own
// start orders its run, not the other tasks started on any pool meanwhile.
inline void startOnPool(QThreadPool& pool, QRunnable* task)
{
    auto* pooled = new PooledTask(task);
    QtTsan::futexRelease(pooled);
    pool.start(pooled);
}

// At the end of a QThread's run(): what the thread did before is handed to
// whoever waits for it (joinedThread()). Holds `thread` for the scope.
class ThreadEnding {
public:
    explicit ThreadEnding(const void* thread) : m_thread(const_cast<void*>(thread)) {}
    ~ThreadEnding() { QtTsan::futexRelease(m_thread); }
    ThreadEnding(const ThreadEnding&) = delete;
    ThreadEnding& operator=(const ThreadEnding&) = delete;

private:
    void* m_thread;
};

// After a QThread::wait() that saw the thread end.
inline void joinedThread(const void* thread)
{
    QtTsan::futexAcquire(const_cast<void*>(thread));
}

}
