// The canaries that call Qt directly from a function of which the thread
// checker records no frame (tsancanaryoptimised.h), compiled optimised as the
// product's code is.

#include "support/tsancanaryoptimised.h"

#include <QCoreApplication>
#include <QRunnable>

#include <SDL.h>
#include <sanitizer/tsan_interface.h>

#include <chrono>
#include <cstdio>

namespace optimisedcanary {

std::thread appendOnThreadOfItsOwn(QByteArray& shared, const QByteArray& text, std::atomic<bool>& appended)
{
    // The lambda is the thread's first function and keeps references, so the caller must keep all
    // three alive until the join.
    return std::thread([&shared, &text, &appended] {
        shared.append(text);
        appended.store(true, std::memory_order_relaxed);
    });
}

namespace {

class AppendingTask : public QRunnable {
public:
    AppendingTask(QByteArray& shared, const QByteArray& text, std::atomic<bool>& appended)
        : m_shared(shared), m_text(text), m_appended(appended)
    {
    }

    void run() override
    {
        // Pairs with the release in appendOnPool and orders the task's construction, its reference
        // members included, before run; the append itself stays unordered with the caller's later
        // read.
        __tsan_acquire(this);
        m_shared.append(m_text);
        m_appended.store(true, std::memory_order_relaxed);
    }

private:
    QByteArray& m_shared;
    const QByteArray& m_text;
    std::atomic<bool>& m_appended;
};

}

void appendOnPool(QThreadPool& pool, QByteArray& shared, const QByteArray& text, std::atomic<bool>& appended)
{
    // QThreadPool deletes the task after run, since QRunnable's autoDelete is on by default.
    auto* task = new AppendingTask(shared, text, appended);
    // Released before start so that the acquire at run's beginning finds it.
    __tsan_release(task);
    pool.start(task);
}

namespace {

Uint32 appendOnTimer(Uint32, void* data)
{
    auto* append = static_cast<TimerAppend*>(data);
    append->shared.append(append->text);
    append->appended.store(true, std::memory_order_relaxed);
    // Returning zero tells SDL not to run the timer again.
    return 0;
}

}

bool appendOnSdlTimer(TimerAppend& append)
{
    // SDL_AddTimer answers zero on failure; the callback runs once, after one millisecond, so
    // `append` must outlive it.
    return SDL_AddTimer(1, appendOnTimer, &append) != 0;
}

void copyInSlot(QTimer& timer, const QByteArray& shared, int size, const std::atomic<bool>& appended)
{
    // Direct: Qt calls the slot itself (a queued or automatic connection's
    // would go through the thread checker's support).
    QObject::connect(
        &timer, &QTimer::timeout, &timer,
        [&shared, size, &appended] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!appended.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // After the five seconds without the flag nothing is copied, but the loop is still quit
        // below, so the program never hangs on it.
        if (appended.load(std::memory_order_relaxed)) {
            const QByteArray copy(shared.constData(), size);
            std::fprintf(stderr, "copied %d bytes\n", int(copy.size()));
        }
        QCoreApplication::quit();
        },
        Qt::DirectConnection);
}

}
