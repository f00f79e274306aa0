// Faults that ThreadSanitizer must report with tests/tsan.supp in force
// (thread-checked build only): the check that the suppressions, the report
// filter (tsanreportfilter.cpp) and the hand-overs told to the checker
// (tsan*.cpp, app/shell/qthandover.h) are no wider than the reports and the
// orderings they are there for.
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
#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QReadWriteLock>
#include <QRunnable>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <thread>

#include "shell/qthandover.h"
#include "support/tsancanary.h"
#include "support/tsancanarylibraries.h"
#include "support/tsancanaryoptimised.h"
#include "ui/bridge/kivoui.h"

// tsancanarynolines.cpp, compiled without line tables.
void fillWithoutLineTable(char* bytes, int count);

namespace {

using Clock = std::chrono::steady_clock;
using canary::copyThroughQt;
using canary::seen;

// Runs `write` on a thread of its own and then, once it is done, `read` on
// this one, with nothing between them that the checker counts as ordering.
void writeThenRead(const std::function<void()>& write, const std::function<void()>& read)
{
    // In a cell of the checker's shadow memory of its own (see
    // raceAcrossHandOver).
    alignas(64) std::atomic<bool> written{false};
    std::thread writer([&] {
        write();
        written.store(true, std::memory_order_relaxed);
    });
    if (seen(written)) {
        read();
    }
    writer.join();
}

// A container written by Qt's out-of-line code on one thread and read by
// project code on another, with no lock: the bytes are copied in by
// libQt6Core's memcpy call.
void containerRacedThroughQt()
{
    QByteArray shared;
    shared.reserve(64);
    const QByteArray text("canary");
    writeThenRead([&] { shared.append(text); },
                  [&] {
                      // The last byte: the checker keeps four accesses to
                      // each eight bytes, so a copy's later bytes may push
                      // out its first ones.
                      volatile char last = shared.constData()[text.size() - 1];
                      (void)last;
                  });
}

// The other way round: project code fills a container's bytes on one thread
// and Qt's out-of-line code copies them on another, with no lock.
void containerCopiedByQt()
{
    QByteArray shared(16, '\0');
    writeThenRead(
        [&] {
            char* bytes = shared.data();
            for (int i = 0; i < 16; ++i) {
                bytes[i] = char('a' + i);
            }
        },
        [&] { copyThroughQt(shared.constData(), 16); });
}

// Calls of Qt's from a function of which the checker records no frame, only
// its caller's return address in libstdc++, Qt or libc
// (tsancanaryoptimised.h): still the program's, on the program's threads.
// A thread's first function appends to a container; this thread copies it,
// with no lock.
void threadFunctionThroughQt()
{
    QByteArray shared;
    shared.reserve(64);
    const QByteArray text("canary");
    std::atomic<bool> appended{false};
    std::thread writer = optimisedcanary::appendOnThreadOfItsOwn(shared, text, appended);
    if (seen(appended)) {
        copyThroughQt(shared.constData(), int(text.size()));
    }
    writer.join();
}

// The same with a pool's runnable appending.
void poolRunThroughQt()
{
    QThreadPool pool;
    QByteArray shared;
    shared.reserve(64);
    const QByteArray text("canary");
    std::atomic<bool> appended{false};
    optimisedcanary::appendOnPool(pool, shared, text, appended);
    if (seen(appended)) {
        copyThroughQt(shared.constData(), int(text.size()));
    }
    pool.waitForDone();
}

// A thread appends to a container, with no lock, and a slot copies it, run
// by the event loop that main entered, for a timer of this thread's.
struct SlotShape {
    QByteArray shared;
    const QByteArray text{"canary"};
    std::atomic<bool> appended{false};
    QTimer timer;
    std::thread writer;
};
SlotShape* slotShape = nullptr;

void appendThroughQt(QByteArray& shared, const QByteArray& text)
{
    shared.append(text);
}

void slotThroughQt()
{
    slotShape = new SlotShape;
    slotShape->shared.reserve(64);
    optimisedcanary::copyInSlot(slotShape->timer, slotShape->shared, int(slotShape->text.size()),
                                slotShape->appended);
    slotShape->timer.setSingleShot(true);
    slotShape->timer.start(0);
    slotShape->writer = std::thread([] {
        appendThroughQt(slotShape->shared, slotShape->text);
        slotShape->appended.store(true, std::memory_order_relaxed);
    });
}

void slotThroughQtDone()
{
    slotShape->writer.join();
    delete slotShape;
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

// Project code run by the UI bridge inside a future of the UI toolkit's
// executor (where the bridge runs its own asynchronous work, below the
// toolkit's and its crates' frames) sets a field that another thread reads,
// with no lock: the suppressions of those crates' own hand-overs
// (tests/tsan.supp) must not cover it.
struct FutureField {
    int value = 0;
    alignas(64) std::atomic<bool> set{false};
};

void setInFuture(void* data)
{
    auto* field = static_cast<FutureField*>(data);
    field->value = 1;
    field->set.store(true, std::memory_order_relaxed);
}

void bridgeFutureRaced()
{
    if (!kivo_ui::useOffscreenPlatform()) {
        std::fprintf(stderr, "canary: no offscreen platform\n");
        return;
    }
    alignas(64) FutureField field;
    std::thread reader([&] {
        if (seen(field.set)) {
            volatile int value = field.value;
            (void)value;
        }
    });
    if (kivo_ui_spawn_local(setInFuture, &field, nullptr) == KIVO_UI_OK) {
        kivo_ui::advanceOffscreenTime(10);
    } else {
        std::fprintf(stderr, "canary: nothing spawned: %s\n", kivo_ui_last_error());
    }
    reader.join();
}

}

// Stand-ins for the task runners of the Rust crates behind the UI bridge
// (async_task's and blocking's), under whose frames an executor runs the
// futures and closures handed to it, the bridge's too (a generic runner
// inlines them): a suppression of the crates' own hand-overs that matched a
// runner's frame would hide the code it runs.
namespace async_task::raw {
struct RawTask {
    __attribute__((noinline)) static void run(void (*poll)(void*), void* future) { poll(future); }
};
}
namespace blocking {
__attribute__((noinline)) void unblock(void (*closure)(void*), void* data)
{
    closure(data);
}
}

namespace {

void setField(void* field)
{
    *static_cast<int*>(field) = 1;
}

void readField(void* field)
{
    std::fprintf(stderr, "read %d\n", *static_cast<const int*>(field));
}

// Project code run by the crates' runners: a field written under one and
// read under the other, with no lock.
void crateRunnerFramesRaced()
{
    alignas(64) int field = 0;
    writeThenRead([&] { async_task::raw::RawTask::run(setField, &field); },
                  [&] { blocking::unblock(readField, &field); });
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

// One container used by project code on two threads, with no lock, only
// through Qt's out-of-line code: appended on one thread and copied on the
// other (both by libQt6Core's memcpy calls).
void containerOnlyThroughQt()
{
    QByteArray shared;
    shared.reserve(64);
    const QByteArray text("canary");
    writeThenRead([&] { shared.append(text); }, [&] { copyThroughQt(shared.constData(), 6); });
}

// Project code's atomic store against Qt's plain copy of the same bytes.
void atomicAgainstQt()
{
    std::atomic<int> value{0};
    writeThenRead([&] { value.store(1, std::memory_order_relaxed); },
                  [&] { copyThroughQt(reinterpret_cast<const char*>(&value), sizeof value); });
}

// Project code without line tables (as the UI bridge's Rust crates have none)
// fills bytes on one thread that Qt copies on another, with no lock.
void noLineTableAgainstQt()
{
    char bytes[16] = {};
    writeThenRead([&] { fillWithoutLineTable(bytes, 16); }, [&] { copyThroughQt(bytes, 16); });
}

// A block that Qt allocates on one thread (with operator new, or malloc) and
// project code reads on another, handed over with no lock.
struct LibraryBlock {
    // Makes the block on the writing thread, calls `use` with its bytes and
    // drops it once `use` returns.
    void (*makeAndUse)(const std::function<void(const char*)>& use);
};

void qtNewBlock(const std::function<void(const char*)>& use)
{
    const qint64 source = 7;
    void* block = QMetaType::fromType<qint64>().create(&source);
    use(static_cast<const char*>(block));
    QMetaType::fromType<qint64>().destroy(block);
}

void qtMallocBlock(const std::function<void(const char*)>& use)
{
    const QByteArray bytes(16, Qt::Uninitialized);
    use(bytes.constData());
}

void libraryBlockRead(const LibraryBlock& kind)
{
    std::atomic<const char*> published{nullptr};
    std::atomic<bool> read{false};
    std::thread writer([&] {
        kind.makeAndUse([&](const char* block) {
            published.store(block, std::memory_order_relaxed);
            seen(read);
        });
    });
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    const char* block = nullptr;
    while ((block = published.load(std::memory_order_relaxed)) == nullptr && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (block != nullptr) {
        volatile char first = block[0];
        (void)first;
    }
    read.store(true, std::memory_order_relaxed);
    writer.join();
}

void qtNewBlockRead()
{
    libraryBlockRead(LibraryBlock{qtNewBlock});
}

void qtMallocBlockRead()
{
    libraryBlockRead(LibraryBlock{qtMallocBlock});
}

// One QSettings object used by two threads with no lock of their own: the
// settings calls are ordered for the checker (tsansettings.cpp), the object
// itself is not thread-safe.
void settingsObjectShared()
{
    QTemporaryDir folder;
    QSettings settings(folder.filePath(QStringLiteral("canary.ini")), QSettings::IniFormat);
    writeThenRead([&] { settings.setValue(QStringLiteral("written"), 1); },
                  [&] { std::fprintf(stderr, "read %d\n", settings.value(QStringLiteral("written")).toInt()); });
}

// Settings calls order only the calls on the same file (tsansettings.cpp): a
// thread writes a field and then a settings file, this thread writes
// another file and then reads the field, with no lock.
void settingsOnUnrelatedFiles()
{
    QTemporaryDir folder;
    alignas(64) int field = 0;
    writeThenRead(
        [&] {
            field = 1;
            QSettings first(folder.filePath(QStringLiteral("first.ini")), QSettings::IniFormat);
            first.setValue(QStringLiteral("written"), 1);
        },
        [&] {
            QSettings second(folder.filePath(QStringLiteral("second.ini")), QSettings::IniFormat);
            second.setValue(QStringLiteral("written"), 2);
            std::fprintf(stderr, "read %d\n", field);
        });
}

// A thread running Qt's event loop, with an object that lives on it.
class LoopThread {
public:
    LoopThread()
    {
        m_object.moveToThread(&m_thread);
        m_thread.start();
    }
    ~LoopThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    QObject* object() { return &m_object; }

private:
    QThread m_thread;
    QObject m_object;
};

class CanaryPing : public QObject {
    Q_OBJECT
signals:
    void ping();
};

class CanaryText : public QObject {
    Q_OBJECT
signals:
    void first(const QString& text);
    void second(const QString& text);
};

// Two emissions with one long-lived argument, neither through a blocking
// queued connection, order nothing (tsanqueuedsignal.cpp): a thread writes a
// field and emits a signal with a constant; this thread emits another with
// the same constant and then reads the field, with no lock.
void signalArgumentShared()
{
    static const QString shared = QStringLiteral("shared");
    CanaryText sender;
    alignas(64) int field = 0;
    writeThenRead(
        [&] {
            field = 1;
            emit sender.first(shared);
        },
        [&] {
            emit sender.second(shared);
            std::fprintf(stderr, "read %d\n", field);
        });
}

// Qt's hand-overs carry only their own data. In each case a thread writes a
// value, with no lock, and then hands something unrelated to a third thread
// through Qt (`unrelated`); the main thread then hands a reader to a fourth
// thread through Qt (`handOver`), which reads the value: nothing orders the
// write before the read.
struct HandOver {
    std::function<void()> unrelated;
    std::function<void(const std::function<void()>& read)> handOver;
};

void raceAcrossHandOver(const HandOver& kind)
{
    // Each in a cell of the checker's shadow memory of its own: the spinning
    // threads' atomic loads must not push the write out of the value's.
    alignas(64) int value = 0;
    alignas(64) std::atomic<bool> written{false};
    alignas(64) std::atomic<bool> read{false};
    std::thread writer([&] {
        value = 1;
        kind.unrelated();
        written.store(true, std::memory_order_relaxed);
        // Alive until the read: the checker may count a thread that starts
        // after another one ended as ordered after it.
        seen(read);
    });
    if (seen(written)) {
        kind.handOver([&] {
            volatile int copy = value;
            (void)copy;
            read.store(true, std::memory_order_relaxed);
        });
        seen(read);
    }
    writer.join();
}

void queuedCallCarriesItsOwn()
{
    LoopThread other;
    LoopThread receiving;
    raceAcrossHandOver(HandOver{
        [&] { QMetaObject::invokeMethod(other.object(), [] {}, Qt::QueuedConnection); },
        [&](const std::function<void()>& read) {
            QMetaObject::invokeMethod(receiving.object(), read, Qt::QueuedConnection);
        },
    });
}

void queuedSignalCarriesItsOwn()
{
    LoopThread other;
    LoopThread receiving;
    CanaryPing unrelatedSender;
    CanaryPing sender;
    std::function<void()> reader;
    QObject::connect(&unrelatedSender, &CanaryPing::ping, other.object(), [] {}, Qt::QueuedConnection);
    QObject::connect(&sender, &CanaryPing::ping, receiving.object(), [&] { reader(); }, Qt::QueuedConnection);
    raceAcrossHandOver(HandOver{
        [&] { emit unrelatedSender.ping(); },
        [&](const std::function<void()>& read) {
            reader = read;
            emit sender.ping();
        },
    });
}

void poolRunCarriesItsOwn()
{
    QThreadPool otherPool;
    QThreadPool pool;
    raceAcrossHandOver(HandOver{
        [&] { qthandover::startOnPool(otherPool, QRunnable::create([] {})); },
        [&](const std::function<void()>& read) { qthandover::startOnPool(pool, QRunnable::create(read)); },
    });
}

// Not a race, and so no report: a queued signal's event that the receiving
// thread frees without delivering it, because the receiver goes first, is Qt's
// own hand-over under its event queue's lock. The emitting thread is still
// running (and orders nothing the checker sees) when the event is freed.
void postedEventFreedUndelivered()
{
    CanaryPing sender;
    auto* receiver = new QObject;
    QObject::connect(&sender, &CanaryPing::ping, receiver, [] {}, Qt::QueuedConnection);
    std::atomic<bool> emitted{false};
    std::atomic<bool> done{false};
    std::thread emitter([&] {
        emit sender.ping();
        emitted.store(true, std::memory_order_relaxed);
        while (!done.load(std::memory_order_relaxed)) {
            std::this_thread::yield();
        }
    });
    const bool posted = seen(emitted);
    delete receiver;
    done.store(true, std::memory_order_relaxed);
    emitter.join();
    if (!posted) {
        std::fprintf(stderr, "posted-event-freed-undelivered: the signal was never emitted\n");
        std::exit(1);
    }
}

struct Case {
    std::string_view name;
    void (*run)();
    // Set for a case whose fault is committed by the event loop that main
    // enters after `run`; called once the loop has returned.
    void (*afterLoop)() = nullptr;
    // Set for a case that must NOT be reported: it passes by ending quietly.
    bool quiet = false;
};

constexpr Case cases[] = {
    {"container-through-qt", containerRacedThroughQt},
    {"container-copied-by-qt", containerCopiedByQt},
    {"lock-destroyed-locked", lockDestroyedWhileLocked},
    {"ui-handler-field", uiHandlerFieldRaced},
    {"bridge-future", bridgeFutureRaced},
    {"crate-runner-frames", crateRunnerFramesRaced},
    {"queued-argument-copy", queuedArgumentCopyRaced},
    {"container-only-through-qt", containerOnlyThroughQt},
    {"atomic-against-qt", atomicAgainstQt},
    {"no-line-table-against-qt", noLineTableAgainstQt},
    {"qt-new-block-read", qtNewBlockRead},
    {"qt-malloc-block-read", qtMallocBlockRead},
    {"queued-call-carries-its-own", queuedCallCarriesItsOwn},
    {"queued-signal-carries-its-own", queuedSignalCarriesItsOwn},
    {"pool-run-carries-its-own", poolRunCarriesItsOwn},
    {"settings-object-shared", settingsObjectShared},
    {"settings-unrelated-files", settingsOnUnrelatedFiles},
    {"signal-argument-shared", signalArgumentShared},
    {"thread-function-through-qt", threadFunctionThroughQt},
    {"pool-run-through-qt", poolRunThroughQt},
    {"slot-through-qt", slotThroughQt, slotThroughQtDone},
    {"sdl-timer-through-qt", librarycanary::sdlTimerThroughQt},
    {"bio-freed-while-read", librarycanary::bioFreedWhileRead},
    {"certificate-deleted-while-read", librarycanary::certificateDeletedWhileRead},
    {"posted-event-freed-undelivered", postedEventFreedUndelivered, nullptr, true},
    {"certificate-last-copy-dropped-after-compare", librarycanary::certificateLastCopyDroppedAfterCompare, nullptr,
     true},
};

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <case>\n", argv[0]);
        return 2;
    }
    // The event loops of the hand-over cases' threads need it.
    QCoreApplication application(argc, argv);
    for (const Case& canary : cases) {
        if (canary.name == argv[1]) {
            canary.run();
            if (canary.afterLoop != nullptr) {
                // Entered here, so that no frame of the program's lies below
                // the loop's calls.
                QCoreApplication::exec();
                canary.afterLoop();
            }
            if (canary.quiet) {
                std::fprintf(stderr, "canary %s: nothing reported, as it should\n", argv[1]);
                return 0;
            }
            std::fprintf(stderr, "canary %s: the thread checker reported nothing\n", argv[1]);
            return 1;
        }
    }
    std::fprintf(stderr, "unknown case: %s\n", argv[1]);
    return 2;
}

#include "tsancanaries.moc"
