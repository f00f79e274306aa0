// The watch over Qt's work under the UI toolkit's loop: every kind of Qt
// work (a timer armed before the loop, a timer armed by a handler of the
// loop, a child process's end, a queued call from another thread) is served
// while the loop is otherwise idle, and Qt is served only when it has work,
// not on a fixed tick.

#include "frontend/qtworkwatch.h"
#include "ui/bridge/kivoui.h"

#include <QCoreApplication>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The watch with the handler-return hook that the launcher installs.
class WatchedLoop {
public:
    WatchedLoop()
        : watch([] {
              QCoreApplication::sendPostedEvents(nullptr, 0);
              QCoreApplication::processEvents(QEventLoop::AllEvents);
          })
    {
        kivo_ui::setHandlerReturnHook([](void* self) { static_cast<kivo_frontend::QtWorkWatch*>(self)->refresh(); },
                                      &watch);
    }
    ~WatchedLoop()
    {
        kivo_ui::setHandlerReturnHook(nullptr, nullptr);
        watch.stop();
    }
    WatchedLoop(const WatchedLoop&) = delete;
    WatchedLoop& operator=(const WatchedLoop&) = delete;

    kivo_frontend::QtWorkWatch watch;
};

TEST(QtWorkWatchTest, QtWorkIsServedWhileIdleAndOnlyThen)
{
    // Let earlier work of the process settle so it does not count here.
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents);

    WatchedLoop loop;
    QObject context;
    const Clock::time_point start = Clock::now();
    double timerBeforeLoopMs = -1;
    double timerFromHandlerMs = -1;
    double processEndMs = -1;
    double queuedCallMs = -1;
    double queuedCallSentMs = -1;
    std::atomic<bool> posterDone {false};

    // Armed before the loop runs: due at 300 ms.
    QTimer::singleShot(300, &context, [&] { timerBeforeLoopMs = msSince(start); });

    // A child process started by a handler of the loop ends through a
    // descriptor Qt watches.
    QProcess child;
    QObject::connect(&child, &QProcess::finished, &context, [&] { processEndMs = msSince(start); });
    kivo_ui::Timer startChild;
    startChild.start(false, 200, [&] { child.start(QStringLiteral("true")); });

    // A Qt timer armed by a handler of the loop when Qt has nothing else
    // due: at 400 + 100 ms, long before the next unrelated wake (1200 ms).
    kivo_ui::Timer armTimer;
    armTimer.start(false, 400, [&] {
        QTimer::singleShot(100, &context, [&] { timerFromHandlerMs = msSince(start); });
    });

    // A queued call from another thread, sent while nothing else is due.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        queuedCallSentMs = msSince(start);
        QMetaObject::invokeMethod(&context, [&] { queuedCallMs = msSince(start); }, Qt::QueuedConnection);
        posterDone = true;
    });

    uint64_t passesAtEnd = 0;
    kivo_ui::Timer end;
    end.start(false, 1700, [&] {
        passesAtEnd = loop.watch.passes();
        kivo_ui::quitEventLoop();
    });

    loop.watch.start();
    ASSERT_TRUE(loop.watch.watchesSources()) << "Qt's dispatcher here keeps its sources in GLib's context";
    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    const double loopMs = msSince(start);
    poster.join();
    loop.watch.stop();
    child.waitForFinished(5000);

    ASSERT_TRUE(posterDone);
    // Each kind of work came while the loop ran, none early, and the timer
    // armed by a handler without waiting for the next unrelated wake.
    EXPECT_GE(timerBeforeLoopMs, 300);
    EXPECT_GE(timerFromHandlerMs, 500) << "a Qt timer armed by a handler of the loop";
    EXPECT_LT(timerFromHandlerMs, queuedCallSentMs) << "the timer armed by a handler waited for other work";
    EXPECT_GE(processEndMs, 200) << "the child's end";
    EXPECT_GE(queuedCallMs, queuedCallSentMs) << "a queued call from another thread";
    for (double servedMs : {timerBeforeLoopMs, timerFromHandlerMs, processEndMs, queuedCallMs}) {
        EXPECT_LT(servedMs, loopMs);
    }
    // Some passes for that work, far from a pass per 10 ms (170 here).
    EXPECT_GE(passesAtEnd, 4u);
    EXPECT_LE(passesAtEnd, 30u) << "Qt served without work";
}

// A repeating Qt timer (the launcher's gamepad polling runs one at 50 ms) is
// served by the UI thread's own wake: the watcher thread, which only watches
// Qt's descriptors, sleeps through it.
TEST(QtWorkWatchTest, ARepeatingQtTimerWakesTheUiThreadAlone)
{
    QCoreApplication::sendPostedEvents(nullptr, 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents);

    WatchedLoop loop;
    QObject context;
    QTimer repeating;
    int ticks = 0;
    QObject::connect(&repeating, &QTimer::timeout, &context, [&ticks] { ticks++; });
    repeating.start(50);
    kivo_ui::Timer end;
    end.start(false, 1000, [] { kivo_ui::quitEventLoop(); });

    loop.watch.start();
    ASSERT_TRUE(loop.watch.watchesSources());
    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    loop.watch.stop();
    repeating.stop();

    EXPECT_GE(ticks, 12) << "the timer was not served at its pace";
    EXPECT_LE(loop.watch.watcherWakes(), 3u) << "the Qt timer woke the watcher thread too";
}

TEST(QtWorkWatchTest, NothingIsServedAfterTheStop)
{
    WatchedLoop loop;
    loop.watch.start();
    loop.watch.stop();
    bool served = false;
    QObject context;
    QMetaObject::invokeMethod(&context, [&] { served = true; }, Qt::QueuedConnection);
    kivo_ui::Timer end;
    end.start(false, 200, [] { kivo_ui::quitEventLoop(); });
    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    EXPECT_FALSE(served);
    EXPECT_EQ(loop.watch.passes(), 0u);
    EXPECT_FALSE(loop.watch.running());
    // The posted event is still Qt's, for whoever serves it next.
    QCoreApplication::sendPostedEvents(nullptr, 0);
    EXPECT_TRUE(served);
}

}

// Qt's own loop machinery, and the UI toolkit's offscreen platform, whose
// event loop follows real time.
int main(int argc, char** argv)
{
    if (!kivo_ui::useOffscreenPlatform().ok()) {
        return 3;
    }
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
