// Faults that ThreadSanitizer must report with tests/tsan.supp in force
// (thread-checked build only): the check that the suppressions are no wider
// than the reports they are there for.
//
// `tsan_canaries <case>` commits one fault of project code and waits a
// bounded time for the checker to stop it. tests/support/CMakeLists.txt
// registers each case with the suppression file set and passes it only when
// the checker's report names the case's own function; a suppression that
// hides the fault makes the case run to its end, print that nothing was
// reported and fail.
//
// The two sides of each race are ordered for the program (a relaxed atomic
// flag, which the checker does not count as synchronisation), so each case
// commits its fault once and in the same order every run.

#include <QByteArray>
#include <QObject>
#include <QReadWriteLock>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "ui/bridge/kivoui.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits, without ordering anything for the checker, until `flag` is set;
// false after five seconds.
bool seen(const std::atomic<bool>& flag)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!flag.load(std::memory_order_relaxed)) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A container written by Qt's out-of-line code on one thread and read by
// project code on another, with no lock: the bytes are copied in by
// libQt6Core's memcpy call.
void containerRacedThroughQt()
{
    QByteArray shared;
    shared.reserve(64);
    const QByteArray text("canary");
    std::atomic<bool> appended{false};
    std::thread writer([&] {
        shared.append(text);
        appended.store(true, std::memory_order_relaxed);
    });
    if (seen(appended)) {
        volatile char first = shared.constData()[0];
        (void)first;
    }
    writer.join();
}

// The other way round: project code fills a container's bytes on one thread
// and Qt's out-of-line code copies them on another, with no lock.
void containerCopiedByQt()
{
    QByteArray shared(16, '\0');
    std::atomic<bool> filled{false};
    std::thread writer([&] {
        char* bytes = shared.data();
        for (int i = 0; i < 16; ++i) {
            bytes[i] = char('a' + i);
        }
        filled.store(true, std::memory_order_relaxed);
    });
    if (seen(filled)) {
        const QByteArray copy(shared.constData(), 16);
        std::fprintf(stderr, "copied %d bytes\n", int(copy.size()));
    }
    writer.join();
}

// A read-write lock destroyed while it is held for writing.
void lockDestroyedWhileLocked()
{
    auto* lock = new QReadWriteLock;
    lock->lockForWrite();
    delete lock;
}

// A plain field set by a handler of the UI toolkit's event loop (a timer of
// the offscreen platform, run by the toolkit's timer list) and read on
// another thread, with no lock.
void uiHandlerFieldRaced()
{
    if (!kivo_ui::useOffscreenPlatform()) {
        std::fprintf(stderr, "canary: no offscreen platform\n");
        return;
    }
    int field = 0;
    std::atomic<bool> handled{false};
    std::thread reader([&] {
        if (seen(handled)) {
            volatile int value = field;
            (void)value;
        }
    });
    kivo_ui::Timer timer;
    if (timer.start(false, 1, [&] {
            field = 1;
            handled.store(true, std::memory_order_relaxed);
        })) {
        kivo_ui::advanceOffscreenTime(10);
    }
    reader.join();
}

int payloadSource = 0;

// A queued signal's argument whose copy reads state that another thread
// writes: Qt makes the copy inside its own activate, on the emitting thread.
struct CanaryPayload {
    CanaryPayload() = default;
    CanaryPayload(const CanaryPayload& other) : value(other.value + payloadSource) {}
    CanaryPayload& operator=(const CanaryPayload&) = default;
    int value = 0;
};

class CanarySender : public QObject {
    Q_OBJECT
signals:
    void sent(CanaryPayload payload);
};

void queuedArgumentCopyRaced()
{
    CanarySender sender;
    QObject receiver;
    QObject::connect(&sender, &CanarySender::sent, &receiver, [](const CanaryPayload&) {}, Qt::QueuedConnection);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        payloadSource = 1;
        written.store(true, std::memory_order_relaxed);
    });
    if (seen(written)) {
        emit sender.sent(CanaryPayload());
    }
    writer.join();
}

struct Case {
    std::string_view name;
    void (*run)();
};

constexpr Case cases[] = {
    {"container-through-qt", containerRacedThroughQt},
    {"container-copied-by-qt", containerCopiedByQt},
    {"lock-destroyed-locked", lockDestroyedWhileLocked},
    {"ui-handler-field", uiHandlerFieldRaced},
    {"queued-argument-copy", queuedArgumentCopyRaced},
};

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <case>\n", argv[0]);
        return 2;
    }
    for (const Case& canary : cases) {
        if (canary.name == argv[1]) {
            canary.run();
            std::fprintf(stderr, "canary %s: the thread checker reported nothing\n", argv[1]);
            return 1;
        }
    }
    std::fprintf(stderr, "unknown case: %s\n", argv[1]);
    return 2;
}

#include "tsancanaries.moc"
