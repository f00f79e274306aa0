// The launcher's event loop on the offscreen platform: Qt's timers, child
// processes and network replies are served under it, parts marked dirty by
// the window's handlers are rebuilt, the window poll runs on a timer of its
// own (which ticks the gamepad navigation's poll too), shutdown quits the
// loop at once or after the stream child, and a close request keeps the
// window.

#include "frontendtestsupport.h"

#include "backend/computermanager.h"
#include "settings/streamingpreferences.h"
#include "shell/gamepadkeynavigation.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <thread>

namespace {

// Ends a loop that the code under test failed to end, so a fault shows as a
// failure instead of a hung test.
constexpr uint64_t kLoopLimitMs = 15000;

class LoopTest : public FrontendTest {
protected:
    // Runs the controller's loop; `during` runs on the first pump tick.
    // Returns false when the safety limit ended the loop.
    bool runLoop(std::function<void()> during, int* exitCode = nullptr)
    {
        bool limitHit = false;
        kivo_ui::Timer limit;
        limit.start(false, kLoopLimitMs, [&] {
            limitHit = true;
            if (probe->streamProcess) {
                probe->streamProcess->kill();
            }
            kivo_ui::quitEventLoop();
        });
        QTimer::singleShot(0, frontend.get(), std::move(during));
        const int code = frontend->run();
        if (exitCode) {
            *exitCode = code;
        }
        return !limitHit;
    }
};

// A one-reply HTTP server on an ephemeral loopback port.
class OneReplyServer : public QObject {
public:
    OneReplyServer()
    {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->readAll().contains("\r\n\r\n")) {
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                    socket->disconnectFromHost();
                }
            });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(server.serverPort())); }

private:
    QTcpServer server;
};

TEST_F(LoopTest, QtTimersProcessesAndNetworkRepliesAreServedUnderTheLauncherLoop)
{
    bool timerFired = false;
    bool processFinished = false;
    QByteArray body;
    bool deferredDeleted = false;
    bool queuedFromThread = false;

    OneReplyServer server;
    QNetworkAccessManager network;
    QProcess process;
    const auto allDone = [&] {
        return timerFired && processFinished && body == "ok" && deferredDeleted && queuedFromThread;
    };

    const bool ended = runLoop([&] {
        QTimer::singleShot(50, [&] { timerFired = true; });
        // A queued call from another thread, as the push channel's signals.
        std::thread([&] {
            QMetaObject::invokeMethod(frontend.get(), [&] { queuedFromThread = true; }, Qt::QueuedConnection);
        }).join();
        QObject::connect(&process, &QProcess::finished, [&] { processFinished = true; });
        process.start(QStringLiteral("true"));
        QNetworkReply* reply = network.get(QNetworkRequest(server.url()));
        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
            body = reply->readAll();
            QObject::connect(reply, &QObject::destroyed, [&] { deferredDeleted = true; });
            reply->deleteLater();
        });
        // Checks from a Qt timer too: it only runs when the pump serves Qt.
        auto* check = new QTimer(frontend.get());
        QObject::connect(check, &QTimer::timeout, [&, check] {
            if (allDone()) {
                check->stop();
                probe->shutdown();
            }
        });
        check->start(20);
    });
    EXPECT_TRUE(ended) << "the loop was ended by the safety limit";
    EXPECT_TRUE(timerFired);
    EXPECT_TRUE(processFinished);
    EXPECT_EQ(body, QByteArray("ok"));
    EXPECT_TRUE(deferredDeleted);
    EXPECT_TRUE(queuedFromThread);
    EXPECT_FALSE(probe->ui->qtWork);
    EXPECT_FALSE(probe->ui->ticker.windowPollRunning());
    EXPECT_FALSE(probe->ui->window->window().isVisible()) << "run hides the window after the loop";
}

TEST_F(LoopTest, RunShowsTheWindowWithTheVersionAndTheHomePage)
{
    int code = -1;
    bool visible = false;
    std::string version;
    std::string page;
    const bool ended = runLoop(
        [&] {
            visible = probe->ui->window->window().isVisible();
            version = text("version-text");
            page = text("page");
            EXPECT_TRUE(probe->noticeRequestPending);
            EXPECT_TRUE(probe->hostPollingActive);
            probe->shutdown();
        },
        &code);
    EXPECT_TRUE(ended);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(visible);
    EXPECT_EQ(version, "버전 6.5.27");
    EXPECT_EQ(page, "home");
}

TEST_F(LoopTest, ServerTerminationShutsTheFrontEndDownOnTheNextTick)
{
    // The process's forced exit must not come within the test.
    network->setTerminateExitDelayMs(600000);
    int code = -1;
    const bool ended = runLoop(
        [&] {
            EXPECT_FALSE(probe->closing);
            network->onKivoTerminateReceived(QStringLiteral("{}"));
        },
        &code);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(probe->closing);
    EXPECT_TRUE(probe->shutdownRequested);
    EXPECT_EQ(code, 0);
}

TEST_F(LoopTest, TheWindowPollRunsOnItsOwnTimerNotOnPassesOfQt)
{
    probe->ui->window->show();
    probe->statusDirty = probe->pageDirty = probe->settingsDirty = false;
    // The poll notices the shown window as a change of visibility.
    probe->mainWindowVisible = false;
    for (int pass = 0; pass < 30; ++pass) {
        probe->pumpUi();
    }
    EXPECT_FALSE(probe->mainWindowVisible) << "a pass of Qt's events polled the window";
    EXPECT_EQ(probe->qtPasses, 30);

    // In the loop, the poll's timer notices it (the check runs from Qt).
    bool polled = false;
    const bool ended = runLoop([&] {
        probe->mainWindowVisible = false;
        auto* check = new QTimer(frontend.get());
        QObject::connect(check, &QTimer::timeout, [&, check] {
            if (probe->mainWindowVisible) {
                polled = true;
                check->stop();
                probe->shutdown();
            }
        });
        check->start(20);
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(polled);
}

TEST_F(LoopTest, APartMarkedDirtyByAHandlerOfTheWindowIsRebuiltWithoutQtWork)
{
    // A handler of the window's loop (a toolkit timer here) changes the
    // page and marks the status part (which shows it) dirty; nothing of
    // Qt's is due for it. Another handler reads the window.
    std::string pageAfter;
    kivo_ui::Timer change;
    kivo_ui::Timer look;
    const bool ended = runLoop([&] {
        change.start(false, 300, [&] {
            probe->currentPage = QStringLiteral("settings");
            probe->statusDirty = true;
            look.start(false, 300, [&] {
                pageAfter = text("page");
                probe->shutdown();
            });
        });
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(pageAfter, "settings");
}

TEST_F(LoopTest, WindowPollFollowsVisibilityAndForeground)
{
    kivo_ui::Component window = probe->ui->window->window();
    window.show();
    probe->hostPollingActive = false;

    probe->pollWindowState();
    EXPECT_TRUE(probe->mainWindowVisible);
    EXPECT_TRUE(probe->windowStateTimer.isActive()) << "a visibility change is reported after 500 ms";
    EXPECT_TRUE(probe->hostPollingActive) << "a shown window polls hosts";
    EXPECT_FALSE(probe->windowHadFocus);
    EXPECT_FALSE(probe->ui->gamepadNavigation->isEnabled());

    // The window becomes the foreground window: gamepad navigation starts.
    ASSERT_TRUE(window.setActive(true).ok());
    probe->windowStateTimer.stop();
    probe->pollWindowState();
    EXPECT_TRUE(probe->windowHadFocus);
    EXPECT_FALSE(probe->windowStateTimer.isActive()) << "focus alone is no visibility change";

    // Losing it keeps the navigation enabled.
    ASSERT_TRUE(window.setActive(false).ok());
    probe->pollWindowState();
    EXPECT_FALSE(probe->windowHadFocus);

    // Hidden (as for a running stream): no host polling, visibility reported.
    window.hide();
    probe->pollWindowState();
    EXPECT_FALSE(probe->mainWindowVisible);
    EXPECT_FALSE(probe->hostPollingActive);
    EXPECT_TRUE(probe->windowStateTimer.isActive());

    // Shown again while a stream child runs: polling stays off.
    QProcess child;
    child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(child.waitForStarted(5000));
    probe->streamProcess = &child;
    window.show();
    probe->pollWindowState();
    EXPECT_FALSE(probe->hostPollingActive);
    child.kill();
    child.waitForFinished(5000);
    probe->streamProcess = nullptr;
    window.hide();
}

TEST_F(LoopTest, TheGamepadPollTicksWithTheWindowPollAndWithoutPassesOfQt)
{
    // The window in the foreground: the window poll turns the gamepad
    // navigation on, which polls every 50 ms on the window poll's timer.
    // The watch is read from a toolkit timer, which needs nothing of Qt.
    SdlGamepadKeyNavigation* navigation = probe->ui->gamepadNavigation;
    kivo_ui::Component window = probe->ui->window->window();
    constexpr uint64_t kTicks = 12;
    uint64_t wakesAtStart = 0;
    int passesAtStart = -1;
    int passesWhilePolling = -1;
    bool windowPolledMeanwhile = false;
    kivo_ui::Timer check;
    const bool ended = runLoop([&] {
        window.show();
        ASSERT_TRUE(window.setActive(true).ok());
        check.start(true, 10, [&] {
            if (!navigation->isPolling()) {
                return;
            }
            if (passesAtStart < 0) {
                // The window poll notices the shown window as a change of
                // visibility, if it still runs beside the gamepad's ticks.
                probe->mainWindowVisible = false;
                passesAtStart = probe->qtPasses;
                wakesAtStart = probe->ui->ticker.wakes();
            } else if (probe->ui->ticker.wakes() - wakesAtStart >= kTicks) {
                windowPolledMeanwhile = probe->mainWindowVisible;
                passesWhilePolling = probe->qtPasses - passesAtStart;
                check.stop();
                probe->shutdown();
            }
        });
    });
    ASSERT_TRUE(ended) << "the gamepad navigation never polled";
    EXPECT_TRUE(windowPolledMeanwhile) << "12 ticks (600 ms) passed without a window poll";
    // Each tick used to be a pass of Qt's events; what passes remain are the
    // launcher's own Qt work (its requests and timers).
    EXPECT_LT(passesWhilePolling, int(kTicks) / 2);
}

TEST_F(LoopTest, ShutdownWithoutAChildQuitsAtOnce)
{
    probe->assignedPollingTimer.start(100000);
    probe->rebootWaitTimer.start();
    probe->windowStateTimer.start();
    // Read as shutdown returns: the report's own 500 ms may pass before the
    // loop has ended.
    bool reportRunning = false;
    const bool ended = runLoop([&] {
        probe->shutdown();
        reportRunning = probe->windowStateTimer.isActive();
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(probe->closing);
    EXPECT_TRUE(probe->shutdownRequested);
    EXPECT_FALSE(probe->assignedPollingTimer.isActive());
    EXPECT_FALSE(probe->rebootWaitTimer.isActive());
    EXPECT_TRUE(reportRunning) << "the window-state report keeps running";
}

TEST_F(LoopTest, ShutdownWithARunningChildWaitsForIt)
{
    QProcess* child = new QProcess(frontend.get());
    bool stillRunningAfterShutdown = false;
    const bool ended = runLoop([&] {
        child->start(QStringLiteral("sleep"), {QStringLiteral("30")});
        ASSERT_TRUE(child->waitForStarted(5000));
        probe->streamProcess = child;
        probe->shutdown();
        // The loop must still run: a later Qt timer sees it, ends the child
        // and shuts down again, as the stream end does.
        QTimer::singleShot(200, frontend.get(), [&, child] {
            stillRunningAfterShutdown = true;
            child->kill();
            child->waitForFinished(5000);
            probe->shutdown();
        });
    });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(stillRunningAfterShutdown);
}

TEST_F(LoopTest, ACloseRequestKeepsTheWindowUntilShutdown)
{
    EXPECT_TRUE(probe->onWindowCloseRequested());
    probe->closing = true;
    EXPECT_TRUE(probe->onWindowCloseRequested()) << "closing alone keeps the window";
    probe->shutdownRequested = true;
    EXPECT_FALSE(probe->onWindowCloseRequested());
}

TEST_F(LoopTest, DisplayModeOfTheLauncherWindow)
{
    StreamingPreferences* prefs = StreamingPreferences::get();
    const auto saved = prefs->uiDisplayMode;
    prefs->uiDisplayMode = StreamingPreferences::UI_FULLSCREEN;
    bool fullscreen = false;
    EXPECT_TRUE(runLoop([&] {
        fullscreen = probe->ui->window->window().isFullscreen();
        probe->shutdown();
    }));
    prefs->uiDisplayMode = saved;
    EXPECT_TRUE(fullscreen);
}

}
