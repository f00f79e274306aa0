// The whole-session tests' fixture: a private Xvfb server, the fake host
// streaming real video and audio, and a session started through the
// launcher's path, with the loop run by play() under a bound.

#pragma once

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "backend/pinnedcertificates.h"
#include "launchertestutil.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputservices.h"
#include "streaming/session.h"
#include "streaming/streamrecoveryprompt.h"
#include "support/qt_printers.h"
#include "support/queuedsignalspy.h"
#include "support/xvfb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtEndian>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace stream_session_test {

using namespace std::chrono_literals;
using testx::WindowInfo;

inline const QString kFakeUuid = QStringLiteral("0123456789ABCDEF");
inline constexpr int kVideoWidth = 640;
inline constexpr int kVideoHeight = 360;
// How long the stream plays before the test looks at it.
inline constexpr int kPlayMs = 1500;
inline constexpr int kEndLimitMs = 30000;
// How long one session's loop may run in any test before it is stopped.
inline constexpr std::chrono::seconds kPlayLimit{120};

inline QJsonObject endCommand(const char* how)
{
    return QJsonObject{{QStringLiteral("op"), QStringLiteral("end")}, {QStringLiteral("how"), QString::fromLatin1(how)}};
}

class StreamSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testx::startDisplay(xvfb, x);
        ASSERT_TRUE(missing.empty()) << missing;
        QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
        // The stream window and the prompt children go to this server.
        qputenv("DISPLAY", xvfb.display().toUtf8());
        qputenv("SDL_VIDEODRIVER", "x11");
        qputenv("SDL_AUDIODRIVER", "dummy");
        // SDL's software renderer draws into the X window: the GL driver
        // would add nothing to what the tests look at.
        qputenv("SDL_RENDER_DRIVER", "software");
        qunsetenv("SLINT_BACKEND");
        // No session bus. Without an address libdbus would start one for the
        // X display by forking, and a fork while other threads of this
        // process allocate can leave the child stuck on the allocator's lock.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kivo-test-no-session-bus");
        fake = std::make_unique<FakeHost>(
            QStringList{QStringLiteral("--stream"), QStringLiteral("--stream-size"),
                        QStringLiteral("%1x%2").arg(kVideoWidth).arg(kVideoHeight)},
            true);
        PinnedCertificates::store(kFakeUuid, fake->certificate());
        prefs.width = kVideoWidth;
        prefs.height = kVideoHeight;
        prefs.fps = 60;
        prefs.bitrateKbps = 4000;
        prefs.absoluteMouseMode = false;
        prefs.windowMode = StreamingPreferences::WM_WINDOWED;
        prefs.videoCodecConfig = StreamingPreferences::VCC_FORCE_H264;
        manager = std::make_unique<ComputerManager>(&prefs);
    }

    void TearDown() override
    {
        QThreadPool::globalInstance()->waitForDone(30000);
        manager.reset();
        fake.reset();
        // The input tests install the system's input handler; the tests
        // after them in this process start without one again.
        Session::setInputHandlerFactory({});
    }

    std::unique_ptr<Session> newSession()
    {
        Outcome outcome = runLauncher(*fake, QStringLiteral("Desktop"), &prefs, *manager);
        EXPECT_TRUE(outcome.failure.isEmpty()) << outcome.failure.toStdString();
        return std::move(outcome.session);
    }

    // Runs the session's loop; `step` is called from the loop's pump (every
    // few milliseconds while no recovery prompt is up) with the time since
    // the host's `videoStarts`-th video start (-1 before it). A loop that does
    // not return within kPlayLimit (its recovery prompt gone without an
    // answer, say, which leaves the pump uncalled) is asked to stop from a
    // watchdog thread, and the test fails instead of hanging.
    void play(Session& session, int videoStarts, const std::function<void(qint64)>& step)
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool returned = false;
        bool stopped = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_for(lock, kPlayLimit, [&] { return returned; })) {
                stopped = true;
                session.requestStop();
            }
        });
        QElapsedTimer sinceVideo;
        session.execWithEventPump(nullptr, [&] {
            if (!sinceVideo.isValid() && fake->events(QStringLiteral("video-start")).size() >= videoStarts) {
                sinceVideo.start();
            }
            step(sinceVideo.isValid() ? sinceVideo.elapsed() : -1);
        });
        {
            std::lock_guard<std::mutex> lock(mutex);
            returned = true;
        }
        cv.notify_all();
        watchdog.join();
        EXPECT_FALSE(stopped) << "the session's loop did not return within " << kPlayLimit.count()
                              << " s and was stopped";
    }

    std::optional<WindowInfo> streamWindow()
    {
        return x->waitForWindow([](const WindowInfo& w) { return w.width >= kVideoWidth / 2 && w.height >= 100; },
                                5s);
    }

    // How many of the seven bars show inside the stream window.
    static int barsShown(const QImage& screen, const WindowInfo& window)
    {
        return testx::smpteBarsShown(screen, window, kVideoWidth, kVideoHeight);
    }

    // The launch warnings and the pause before the connection are not what
    // these tests look at.
    const ShortSessionWaits shortWaits;
    testx::XvfbServer xvfb;
    std::unique_ptr<testx::XClient> x;
    std::unique_ptr<FakeHost> fake;
    StreamingPreferences prefs;
    std::unique_ptr<ComputerManager> manager;
};

} // namespace stream_session_test
