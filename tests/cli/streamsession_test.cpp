// Whole stream sessions against the fake host streaming real video and
// audio (its "--stream" mode) on a private Xvfb server: the stream window
// shows the host's colour bars, the host's graceful end closes it, an
// abnormal end brings up the recovery prompt whose answer reconnects in the
// same process, the reconnect session waits for the first one's clean-up,
// and repeated connect/stream/quit cycles end cleanly (ASan checks the
// leaks). Local input has its own file. This program is also its own
// recovery prompt child.

#include "streamsessionfixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace {

// Every local clipboard change the program makes, with the thread that made
// it, recorded on its way to SDL.
std::mutex g_clipboardSetsLock;
std::vector<std::pair<std::thread::id, std::string>> g_clipboardSets;

std::vector<std::pair<std::thread::id, std::string>> clipboardSets()
{
    std::lock_guard<std::mutex> guard(g_clipboardSetsLock);
    return g_clipboardSets;
}

}

extern "C" int SDL_SetClipboardText(const char* text)
{
    using Real = int (*)(const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SDL_SetClipboardText"));
    {
        std::lock_guard<std::mutex> guard(g_clipboardSetsLock);
        g_clipboardSets.emplace_back(std::this_thread::get_id(), text != nullptr ? text : "");
    }
    return real != nullptr ? real(text) : -1;
}

namespace {

using namespace stream_session_test;

// How often and how long a session's screen is looked at for the colour bars.
constexpr qint64 kLookAgainMs = 250;
constexpr qint64 kBarsWaitMs = 20000;

// Connects to 127.0.0.1:port with a plain blocking socket and sends `rounds`
// short messages, each once the previous one came back; returns how many
// came back whole, each within 5 s.
int echoRounds(quint16 port, int rounds)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    const timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int echoed = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        for (int i = 0; i < rounds; i++) {
            const std::string message = "round " + std::to_string(i);
            if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != ssize_t(message.size())) {
                break;
            }
            std::string back;
            char buffer[64];
            while (back.size() < message.size()) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                back.append(buffer, size_t(got));
            }
            if (back != message) {
                break;
            }
            echoed++;
        }
    }
    ::close(fd);
    return echoed;
}

TEST_F(StreamSessionTest, ShowsTheStreamAndTheHostsGracefulEndClosesTheWindow)
{
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy finished(session.get(), &Session::sessionFinished);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
    QSignalSpy recovery(session.get(), &Session::videoRecoveryChanged);
    QueuedSignalSpy reconnect(session.get(), &Session::reconnectRequested);

    std::optional<QImage> screen;
    std::optional<WindowInfo> window;
    bool ended = false;
    qint64 lookedAtMs = -1;
    play(*session, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs || (lookedAtMs >= 0 && playedMs - lookedAtMs < kLookAgainMs)) {
            return;
        }
        lookedAtMs = playedMs;
        window = streamWindow();
        screen = testx::screenshot(xvfb.display(), QStringLiteral(KIVO_SCREENSHOT_DIR "/stream_session.png"));
        // On a loaded machine a lost frame holds the picture until the next
        // key frame: the bars are looked for again, for a bounded time.
        if (window && screen && barsShown(*screen, *window) != 7 && playedMs < kPlayMs + kBarsWaitMs) {
            return;
        }
        ended = fake->command(endCommand("graceful"));
    });
    ASSERT_TRUE(ended);
    ASSERT_TRUE(window.has_value()) << x->describeWindows();
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(barsShown(*screen, *window), 7);

    // The loop returned on the host's end: the window is gone at once.
    EXPECT_TRUE(x->waitForNoWindow([&](const WindowInfo& w) { return w.id == window->id; }, 5s))
        << x->describeWindows();
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.first().at(1).toInt(), 0) << "a graceful end is no error";
    EXPECT_TRUE(recovery.isEmpty());
    EXPECT_TRUE(reconnect.isEmpty());
    EXPECT_EQ(Session::activeSession(), nullptr);

    // What the host received: the control stream's start and the client's
    // periodic statistics, all of it decrypted with the launch's key.
    EXPECT_TRUE(fake->events(QStringLiteral("control-undecryptable")).isEmpty());
    EXPECT_EQ(fake->events(QStringLiteral("control-connect")).size(), 1);
    QSet<int> types;
    for (const QJsonObject& message : fake->events(QStringLiteral("control"))) {
        types.insert(message.value(QStringLiteral("type")).toInt());
    }
    EXPECT_TRUE(types.contains(0x0302)) << "start A";
    EXPECT_TRUE(types.contains(0x0307)) << "start B";
    EXPECT_FALSE(fake->events(QStringLiteral("audio-start")).isEmpty());
}

// Qt objects of the loop's own thread stay served while the stream runs: a
// TCP server of that thread (as the virtual-USB server is) accepts a client
// of the test and echoes each of its messages at once, with no help from
// the pump.
TEST_F(StreamSessionTest, TheLoopServesSocketsOfItsThreadWhileTheStreamRuns)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
        }
    });
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);

    constexpr int kRounds = 5;
    std::atomic<int> echoed{-1};
    std::thread client;
    bool ended = false;
    play(*session, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs) {
            return;
        }
        if (!client.joinable()) {
            client = std::thread([&echoed, port = server.serverPort()] { echoed = echoRounds(port, kRounds); });
            return;
        }
        if (echoed >= 0) {
            ended = fake->command(endCommand("graceful"));
        }
    });
    client.join();
    EXPECT_EQ(echoed, kRounds);
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
}

TEST_F(StreamSessionTest, AnAbnormalEndOffersRecoveryAndReconnectsInTheSameProcess)
{
    std::unique_ptr<Session> first = newSession();
    ASSERT_NE(first, nullptr);
    QSignalSpy recovery(first.get(), &Session::videoRecoveryChanged);
    QueuedSignalSpy reconnect(first.get(), &Session::reconnectRequested);
    QueuedSignalSpy firstFinished(first.get(), &Session::sessionFinished);
    std::atomic<bool> firstCleanedUp{false};
    QObject::connect(first.get(), &Session::readyForDeletion, first.get(), [&] { firstCleanedUp = true; },
                     Qt::DirectConnection);
    // The clean-up task lingers after announcing the reconnect, so a second
    // session that did not wait for it would start meanwhile.
    QObject::connect(first.get(), &Session::reconnectRequested, first.get(), [] { QThread::msleep(1500); },
                     Qt::DirectConnection);

    // The prompt is answered from a thread of the test: the loop keeps
    // running Qt's events meanwhile, not the pump.
    std::atomic<bool> promptAnswered{false};
    std::thread answer;
    bool ended = false;
    play(*first, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs / 2) {
            return;
        }
        QJsonObject command = endCommand("error");
        command.insert(QStringLiteral("code"), 0x800E9302LL);
        ended = fake->command(command);
        answer = std::thread([&] {
            const std::optional<WindowInfo> prompt =
                x->waitForWindow([](const WindowInfo& w) { return w.title == QLatin1String("Connection lost"); }, 30s);
            promptAnswered = prompt.has_value() && testx::pressKey(xvfb.display(), prompt->id, QStringLiteral("Return"));
        });
    });
    answer.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(promptAnswered) << x->describeWindows();
    ASSERT_GE(recovery.size(), 1);
    EXPECT_EQ(recovery.first().at(0).toInt(), 3) << "connection lost";
    // The clean-up task announces the reconnect; the owner then starts the
    // reconnect session at once, as the stream process does.
    ASSERT_TRUE(reconnect.size() == 1 || reconnect.wait(kEndLimitMs));
    EXPECT_TRUE(firstFinished.isEmpty()) << "a reconnect is no end";

    std::unique_ptr<Session> second(first->createReconnectSession());
    ASSERT_TRUE(second->isReconnect());
    std::atomic<bool> cleanedUpBeforeSecondStart{false};
    QObject::connect(second.get(), &Session::stageStarting, second.get(),
                     [&] { cleanedUpBeforeSecondStart = firstCleanedUp.load(); }, Qt::DirectConnection);
    QueuedSignalSpy secondDeletable(second.get(), &Session::readyForDeletion);
    QueuedSignalSpy secondFinished(second.get(), &Session::sessionFinished);
    std::optional<QImage> screen;
    std::optional<WindowInfo> window;
    bool secondEnded = false;
    qint64 secondLookedAtMs = -1;
    play(*second, 2, [&](qint64 playedMs) {
        if (secondEnded || playedMs < kPlayMs || (secondLookedAtMs >= 0 && playedMs - secondLookedAtMs < kLookAgainMs)) {
            return;
        }
        secondLookedAtMs = playedMs;
        window = streamWindow();
        screen = testx::screenshot(xvfb.display(), QString());
        // As for the first session: a frame lost on a loaded machine holds
        // the picture until the next key frame.
        if (window && screen && barsShown(*screen, *window) != 7 && playedMs < kPlayMs + kBarsWaitMs) {
            return;
        }
        secondEnded = fake->command(endCommand("graceful"));
    });
    EXPECT_TRUE(cleanedUpBeforeSecondStart);
    ASSERT_TRUE(secondEnded);
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(screen.has_value());
    EXPECT_EQ(barsShown(*screen, *window), 7) << "the reconnected stream plays";
    ASSERT_TRUE(secondDeletable.size() == 1 || secondDeletable.wait(kEndLimitMs));
    ASSERT_EQ(secondFinished.size(), 1);
    EXPECT_EQ(secondFinished.first().at(1).toInt(), 0);
    EXPECT_TRUE(firstFinished.isEmpty());
    // The host ran the app all along: the reconnect resumed it.
    EXPECT_EQ(fake->requests(QStringLiteral("launch")).size(), 1);
    EXPECT_EQ(fake->requests(QStringLiteral("resume")).size(), 1);
    EXPECT_EQ(fake->events(QStringLiteral("control-connect")).size(), 2);
}

// The toolbar in the stream window: xdotool clicks reach it through X like
// a user's, a click on the handle opens the menu and a click on the medium
// bitrate preset asks the host for 10 Mbps on the control stream at once
// (the host streams the preset's 60 fps and the preset is under the cap).
TEST_F(StreamSessionTest, ToolbarClicksOpenTheMenuAndSendABitratePreset)
{
    prefs.width = 1280;
    prefs.height = 720;
    prefs.bitrateKbps = 20000;
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
    QueuedSignalSpy reconnect(session.get(), &Session::reconnectRequested);
    QSignalSpy tray(session.get(), &Session::showTrayMessage);

    // The handle sits at 2 % of the window's size; the menu opens under it,
    // a row is 38 pixels high at scale 1.
    const QPoint handle(int(0.02 * 1280) + 26, int(0.02 * 720) + 26);
    const QPoint mediumPreset(int(0.02 * 1280) + 120, int(0.02 * 720) + 52 + 2 * 38 + 19);
    const QPoint menuBackground(int(0.02 * 1280) + 200, int(0.02 * 720) + 52 + 5 * 38 + 19);
    std::optional<WindowInfo> window;
    std::optional<QImage> closedMenu;
    std::optional<QImage> openMenu;
    // The menu's row background (#1b2439) is there only after the click.
    const QRgb kMenuColour = qRgb(0x1b, 0x24, 0x39);
    const auto menuProbe = [&] {
        return QRect(window->x + menuBackground.x() - 4, window->y + menuBackground.y() - 4, 8, 8);
    };
    // The handle's accent strip: 2 pixels high, 50 below the handle's top,
    // which sits at 2 % of the window's size as it is on the screen.
    const QRgb kStripColour = qRgb(0x9b, 0xac, 0xff);
    const auto handleStrip = [&] {
        return QRect(window->x + int(0.02 * window->width) + 22, window->y + int(0.02 * window->height) + 48, 8, 6);
    };
    // The preset as the host received it: 10000 Kbps, reason 2, no loss, no
    // round trip.
    const auto presetSent = [&] {
        for (const QJsonObject& message : fake->events(QStringLiteral("control"))) {
            if (message.value(QStringLiteral("type")).toInt() == 0x5505 &&
                message.value(QStringLiteral("payload")).toString() == QStringLiteral("0000271002000000")) {
                return true;
            }
        }
        return false;
    };
    const auto click = [&](const QPoint& at) {
        const testx::ToolResult moved = testx::runTool(
            xvfb.display(), QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(window->x + at.x()), QString::number(window->y + at.y()),
             QStringLiteral("click"), QStringLiteral("1")});
        return moved.finished && moved.exitCode == 0;
    };
    // Looks (bounded) until `seen` holds, with the session's loop running
    // meanwhile: the screenshots and clicks come from a thread of the test,
    // so that a slow screenshot never holds up the drawing it waits for.
    std::atomic<bool> stopLooking{false};
    const auto lookUntil = [&](const std::function<bool()>& seen, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!stopLooking) {
            if (seen()) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    std::atomic<bool> driven{false};
    std::thread driver([&] {
        // The handle takes clicks once it is drawn (its accent strip along
        // its lower edge).
        const bool started = lookUntil([&] { return !fake->events(QStringLiteral("video-start")).isEmpty(); }, 30s);
        const bool drawn = started && lookUntil(
                                          [&] {
                                              window = streamWindow();
                                              closedMenu = testx::screenshot(xvfb.display(), QString());
                                              return window && closedMenu &&
                                                     testx::countNear(*closedMenu, handleStrip(), kStripColour, 6) >= 16;
                                          },
                                          30s);
        // The menu shows once the loop drew it.
        if (drawn && click(handle)) {
            lookUntil(
                [&] {
                    openMenu = testx::screenshot(
                        xvfb.display(), QStringLiteral(KIVO_SCREENSHOT_DIR "/stream_session_toolbar_menu.png"));
                    return openMenu && testx::countNear(*openMenu, menuProbe(), kMenuColour, 6) == 64;
                },
                30s);
            if (click(mediumPreset)) {
                lookUntil(presetSent, 30s);
            }
        }
        driven = true;
    });
    bool ended = false;
    play(*session, 1, [&](qint64) {
        if (driven && !ended) {
            ended = fake->command(endCommand("graceful"));
        }
    });
    stopLooking = true;
    driver.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(window.has_value()) << x->describeWindows();
    ASSERT_TRUE(closedMenu && openMenu);
    EXPECT_LT(testx::countNear(*closedMenu, menuProbe(), kMenuColour, 6), 64);
    EXPECT_EQ(testx::countNear(*openMenu, menuProbe(), kMenuColour, 6), 64);

    // The preset went to the host live, without a reconnect.
    EXPECT_TRUE(presetSent());
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
    EXPECT_TRUE(reconnect.isEmpty());
    ASSERT_GE(tray.size(), 1);
    EXPECT_EQ(tray.last().at(1).toString(), QStringLiteral("중비트레이트 (60fps / 10Mbps) 변경을 요청했습니다."));
    EXPECT_EQ(session->bitrateOverrideKbps(), 10000);
}

// SDL's X11 clipboard belongs to the thread that pumps the window's events:
// the host's clipboard texts, which the core receives on its control thread,
// are put on the local clipboard by the stream window's loop, each in turn.
TEST_F(StreamSessionTest, HostClipboardTextsAreSetByTheLoop)
{
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
    const std::thread::id loopThread = std::this_thread::get_id();
    const size_t before = clipboardSets().size();

    constexpr int kTexts = 3;
    const auto text = [](int i) { return QStringLiteral("from the host %1 \u2713").arg(i).toUtf8(); };
    int sent = 0;
    qint64 sentAt = 0;
    bool ended = false;
    play(*session, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs) {
            return;
        }
        const size_t set = clipboardSets().size() - before;
        // The next text once the last one arrived; at most 10 s for each.
        if (sent < kTexts && set == size_t(sent)) {
            QByteArray payload(4, '\0');
            qToBigEndian(quint32(text(sent).size()), payload.data());
            payload += text(sent);
            const bool handed = fake->command({{QStringLiteral("op"), QStringLiteral("send")},
                                               {QStringLiteral("type"), 0x550C},
                                               {QStringLiteral("payload"), QString::fromLatin1(payload.toHex())}});
            sent = handed ? sent + 1 : kTexts;
            sentAt = playedMs;
        }
        else if (set == size_t(kTexts) || playedMs - sentAt >= 10000) {
            ended = fake->command(endCommand("graceful"));
        }
    });
    ASSERT_TRUE(ended);
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
    const auto sets = clipboardSets();
    ASSERT_EQ(sets.size() - before, size_t(kTexts));
    for (int i = 0; i < kTexts; i++) {
        EXPECT_EQ(sets[before + size_t(i)].second, text(i).toStdString());
        EXPECT_TRUE(sets[before + size_t(i)].first == loopThread) << "text " << i << " was set on another thread";
    }
}

// The clean-up task's last act is readyForDeletion, emitted on a pool
// thread; the owner's queued slot deletes the session, maybe before Qt has
// finished that emission, which still reads the sender. A slot called within
// the emission (after the owner's was queued) holds it until the owner
// starts the deletion, then looks for a while whether the session is gone
// before the emission ends: it must not be. The flags are set and read
// relaxed, so that they order nothing: the thread checker sees only the
// session's own ordering of its deletion after the emission.
TEST_F(StreamSessionTest, TheSessionIsDeletedOnlyAfterTheCleanUpsLastSignal)
{
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
    std::atomic<bool> deleting{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> destroyedWithin{false};
    std::atomic<bool> emissionLeft{false};
    const auto waitFor = [](const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!flag.load(std::memory_order_relaxed)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    QObject::connect(
        session.get(), &QObject::destroyed, session.get(),
        [&destroyed] { destroyed.store(true, std::memory_order_relaxed); }, Qt::DirectConnection);
    QObject::connect(
        session.get(), &Session::readyForDeletion, session.get(),
        [&] {
            held.store(waitFor(deleting, 30s), std::memory_order_relaxed);
            destroyedWithin.store(waitFor(destroyed, 1s), std::memory_order_relaxed);
            emissionLeft.store(true, std::memory_order_relaxed);
        },
        Qt::DirectConnection);
    bool stopped = false;
    play(*session, 1, [&](qint64 playedMs) {
        if (!stopped && playedMs >= 200) {
            session->requestStop();
            stopped = true;
        }
    });
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
    deleting.store(true, std::memory_order_relaxed);
    session.reset();
    ASSERT_TRUE(waitFor(emissionLeft, 30s));
    EXPECT_TRUE(held.load(std::memory_order_relaxed));
    EXPECT_TRUE(destroyed.load(std::memory_order_relaxed));
    EXPECT_FALSE(destroyedWithin.load(std::memory_order_relaxed))
        << "the session was deleted while its clean-up task still emitted";
}

// Connect, stream, quit, again and again in one process: every session ends,
// cleans up and is deleted; under ASan nothing may leak.
TEST_F(StreamSessionTest, RepeatedConnectStreamQuitCycles)
{
    constexpr int kCycles = 20;
    // The first session comes from the launcher; each next one is made
    // from the last, as a reconnect makes it, and connects anew.
    std::unique_ptr<Session> session = newSession();
    for (int cycle = 0; cycle < kCycles; cycle++) {
        ASSERT_NE(session, nullptr) << cycle;
        QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
        QSignalSpy recovery(session.get(), &Session::videoRecoveryChanged);
        bool stopped = false;
        play(*session, cycle + 1, [&](qint64 playedMs) {
            if (!stopped && playedMs >= 200) {
                session->requestStop();
                stopped = true;
            }
        });
        ASSERT_TRUE(stopped) << cycle;
        ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs)) << cycle;
        EXPECT_TRUE(recovery.isEmpty()) << cycle;
        EXPECT_EQ(Session::activeSession(), nullptr) << cycle;
        session.reset(session->createReconnectSession());
        // The host saw the client leave before the next cycle connects.
        ASSERT_TRUE(fake->waitForEvents(QStringLiteral("video-stop"), cycle + 1, 10000)) << cycle;
    }
    session.reset();
    EXPECT_EQ(fake->events(QStringLiteral("control-connect")).size(), kCycles);
}

}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--stream-recovery") == 0) {
            return runStreamRecoveryDialog(argc, argv);
        }
    }
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) {
        return 2;
    }
    useTestSettings(settingsDir, QStringLiteral("streamsession"));
    // Qt's own screens (the prompt placement) come from the offscreen
    // platform; SDL and the prompt children use the test's X server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
