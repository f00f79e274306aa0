#include "frontend/qtworkwatch.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo_frontend {

namespace {

using Clock = std::chrono::steady_clock;

// The serving interval where Qt's sources cannot be watched.
constexpr uint64_t kFallbackIntervalMs = 10;

bool sameDescriptors(const std::vector<GPollFD>& a, const std::vector<GPollFD>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].fd != b[i].fd || a[i].events != b[i].events) {
            return false;
        }
    }
    return true;
}

// Two deadlines at most a millisecond apart, or both none.
bool closeEnough(Clock::time_point a, Clock::time_point b)
{
    constexpr Clock::time_point none = Clock::time_point::max();
    if (a == none || b == none) {
        return a == b;
    }
    return a - b <= std::chrono::milliseconds(1) && b - a <= std::chrono::milliseconds(1);
}

}

struct QtWorkWatch::Shared : std::enable_shared_from_this<Shared> {
    std::function<void()> serve;
    std::atomic<uint64_t> passes {0};

    // UI thread only.
    bool running = false;
    bool serving = false;
    GMainContext* context = nullptr;
    std::vector<GPollFD> queried;
    // Qt's next timer, served from the UI toolkit's own timer: a due Qt timer
    // costs the UI thread's wake alone, not the watcher's as well.
    kivo_ui::Timer due;
    Clock::time_point dueAt = Clock::time_point::max();

    // Shared with the watcher thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GPollFD> descriptors;
    bool armed = false;       // the watcher has a set to watch
    bool passPending = false; // a pass was posted and has not run yet
    bool stopping = false;
    int interruptFd = -1;
    std::thread watcher;
    std::atomic<uint64_t> watcherWakes {0};

    // Posts one pass to the UI thread unless one waits already.
    void postPass()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (passPending) {
                return;
            }
            passPending = true;
        }
        std::weak_ptr<Shared> weak = weak_from_this();
        const kivo_ui::Status posted = kivo_ui::post([weak] {
            if (const std::shared_ptr<Shared> shared = weak.lock()) {
                shared->pass();
            }
        });
        if (!posted.ok()) {
            const std::lock_guard<std::mutex> lock(mutex);
            passPending = false;
        }
    }

    void pass()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            passPending = false;
        }
        if (!running) {
            return;
        }
        passes.fetch_add(1, std::memory_order_relaxed);
        serving = true;
        serve();
        serving = false;
        rearm();
    }

    // Has the toolkit's timer serve Qt when its next timer comes due (none:
    // no timer). A due time at most a millisecond off the armed one is left:
    // an early pass only costs a pass.
    void armDue(Clock::time_point at)
    {
        if (closeEnough(at, dueAt) && (at == Clock::time_point::max() || due.running())) {
            return;
        }
        dueAt = at;
        if (at == Clock::time_point::max()) {
            due.stop();
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
        std::weak_ptr<Shared> weak = weak_from_this();
        due.start(false, uint64_t(std::max<int64_t>(left, 0)), [weak] {
            if (const std::shared_ptr<Shared> shared = weak.lock()) {
                shared->dueAt = Clock::time_point::max();
                shared->pass();
            }
        });
    }

    // Takes Qt's sources (their descriptors and the time to the next timer)
    // from the context: the timer goes to the toolkit's timer, the
    // descriptors to the watcher when they changed.
    void rearm()
    {
        if (!running || serving || context == nullptr || !g_main_context_acquire(context)) {
            return;
        }
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint timeoutMs = -1;
        if (queried.empty()) {
            queried.resize(8);
        }
        gint count = g_main_context_query(context, priority, &timeoutMs, queried.data(), gint(queried.size()));
        while (count > gint(queried.size())) {
            queried.resize(size_t(count));
            count = g_main_context_query(context, priority, &timeoutMs, queried.data(), gint(queried.size()));
        }
        g_main_context_release(context);
        std::vector<GPollFD> current(queried.begin(), queried.begin() + count);
        armDue(timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs));

        const std::lock_guard<std::mutex> lock(mutex);
        if (passPending) {
            return; // the posted pass looks again after it ran
        }
        if (armed && sameDescriptors(current, descriptors)) {
            return;
        }
        const bool interrupt = armed;
        descriptors = std::move(current);
        armed = true;
        if (interrupt) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(interruptFd, &one, sizeof(one));
        }
        changed.notify_one();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::vector<pollfd> polled;
        for (;;) {
            changed.wait(lock, [this] { return stopping || armed; });
            if (stopping) {
                return;
            }
            polled.clear();
            for (const GPollFD& descriptor : descriptors) {
                polled.push_back(pollfd {descriptor.fd, short(descriptor.events), 0});
            }
            polled.push_back(pollfd {interruptFd, POLLIN, 0});
            lock.unlock();

            const int ready = poll(polled.data(), nfds_t(polled.size()), -1);
            const int pollError = errno;
            watcherWakes.fetch_add(1, std::memory_order_relaxed);

            lock.lock();
            if (polled.back().revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t drained = read(interruptFd, &count, sizeof(count));
                continue; // a new set, or the stop
            }
            if (ready < 0 && pollError == EINTR) {
                continue;
            }
            // A descriptor is ready or poll failed (Qt's pass sorts out
            // which; its new set is watched then).
            armed = false;
            lock.unlock();
            postPass();
            lock.lock();
        }
    }
};

QtWorkWatch::QtWorkWatch(std::function<void()> serve) : m_shared(std::make_shared<Shared>())
{
    m_shared->serve = std::move(serve);
}

QtWorkWatch::~QtWorkWatch()
{
    stop();
}

void QtWorkWatch::start()
{
    if (running()) {
        return;
    }
    Shared& shared = *m_shared;
    shared.running = true;
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    if (dispatcher != nullptr && dispatcher->inherits("QEventDispatcherGlib")) {
        shared.interruptFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    if (shared.interruptFd < 0) {
        std::weak_ptr<Shared> weak = m_shared;
        m_fallback.start(true, kFallbackIntervalMs, [weak] {
            if (const std::shared_ptr<Shared> strong = weak.lock()) {
                strong->pass();
            }
        });
        return;
    }
    // Qt's dispatcher on the main thread uses the default context.
    shared.context = g_main_context_default();
    shared.stopping = false;
    shared.watcher = std::thread([&shared] { shared.watch(); });
    // One pass soon, for what was queued before.
    shared.postPass();
    shared.rearm();
}

void QtWorkWatch::stop()
{
    Shared& shared = *m_shared;
    m_fallback.stop();
    shared.due.stop();
    shared.dueAt = Clock::time_point::max();
    shared.running = false;
    if (shared.watcher.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            shared.stopping = true;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(shared.interruptFd, &one, sizeof(one));
        }
        shared.changed.notify_one();
        shared.watcher.join();
    }
    if (shared.interruptFd >= 0) {
        close(shared.interruptFd);
        shared.interruptFd = -1;
    }
    const std::lock_guard<std::mutex> lock(shared.mutex);
    shared.armed = false;
    shared.passPending = false;
    shared.descriptors.clear();
    shared.context = nullptr;
}

bool QtWorkWatch::running() const
{
    return m_shared->running;
}

bool QtWorkWatch::watchesSources() const
{
    return m_shared->running && m_shared->context != nullptr;
}

void QtWorkWatch::requestPass()
{
    m_shared->postPass();
}

void QtWorkWatch::refresh()
{
    m_shared->rearm();
}

uint64_t QtWorkWatch::passes() const
{
    return m_shared->passes.load(std::memory_order_relaxed);
}

uint64_t QtWorkWatch::watcherWakes() const
{
    return m_shared->watcherWakes.load(std::memory_order_relaxed);
}

}
