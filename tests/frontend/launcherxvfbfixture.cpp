/*
 * Runs the real launcher as a child process on a private Xvfb display, with home, config, data,
 * cache, runtime, temporary and work folders of its own inside one temporary root, and drives it
 * from outside as a user would. SetUp builds that root and the environment and writes the settings
 * store; startProgram, directly or through startLauncher, starts the launcher and records its
 * window in m_window, which every later click and card count is placed from. Controls are found by
 * label over the inspect socket and clicked with xdotool, and a dialog is recognised by counting
 * dialog-card pixels in the window's middle. The log helpers gather what the launcher and its
 * stream child wrote, for failure messages.
 */
#include "frontend/launcherxvfbfixture.h"

#include "frontend/launcherelements.h"
#include "platform/childprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>

namespace launcherxvfb {

using namespace std::chrono_literals;

// Top-level object of a JSON text; text that does not parse, or whose top level is an array, gives
// an empty object, so a mistyped scripted reply reaches the launcher as an empty body and does not
// fail here.
QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

void LauncherXvfbTest::SetUp()
{
    ASSERT_TRUE(m_root.isValid());
    // Fills m_xvfb and m_x; a non-empty result is the reason the display could not be used and
    // becomes the failure message, so no helper that needs m_x runs without it.
    const std::string missing = testx::startDisplay(m_xvfb, m_x);
    ASSERT_TRUE(missing.empty()) << missing;
    QDir dir(m_root.path());
    // mkdir fails on a folder that already exists, which a fresh temporary root cannot hold; each
    // folder becomes one private location in the environment below.
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work"}) {
        ASSERT_TRUE(dir.mkdir(QLatin1String(sub)));
    }
    // Owner-only access, as the XDG base directory rules require of XDG_RUNTIME_DIR; the inspect
    // socket is created in this folder.
    QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_tmpDir = dir.filePath(QStringLiteral("tmp"));
    // Starting from the test's own environment keeps PATH and the like; every per-user location is
    // then pointed into the root, so the launcher never reads or writes the real user's files.
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    m_env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
    m_env.insert(QStringLiteral("TMPDIR"), m_tmpDir);
    // The private server's display; without WAYLAND_DISPLAY and QT_QPA_PLATFORM the launcher has
    // no way to a display other than this X server.
    m_env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
    m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // No session bus: no secret store, and nothing is remembered anyway.
    m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    m_env.remove(QStringLiteral("KIVO_ENABLE_HOST_POLLING"));
    // SDL's dummy audio driver needs no sound device on the test machine.
    m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    // Both servers on loopback, so no check made at start-up leaves the machine.
    m_env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
    m_env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
    m_env.insert(QStringLiteral("KIVO_TEST_ALLOW_PLAIN_SERVICE"), QStringLiteral("1"));
    // The launcher lists its window's items here for the tests' clicks.
    m_inspectSocket = dir.filePath(QStringLiteral("runtime/window-items"));
    m_env.insert(QStringLiteral("KIVO_TEST_INSPECT_SOCKET"), m_inspectSocket);
    // The launcher's settings store: the fake service as its base URL.
    m_settingsFile = dir.filePath(QStringLiteral("config/Ki:VO Quorel Inc./Ki:VO 카노비.conf"));
    // Qt's native settings format on Linux is this INI file under XDG_CONFIG_HOME, so writing it
    // here in IniFormat gives the launcher these values when it starts.
    QSettings settings(m_settingsFile, QSettings::IniFormat);
    settings.setValue(QStringLiteral("service/baseUrl"), m_service.baseUrl());
    // The host manager's compatibility download stays on loopback.
    settings.setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("https://127.0.0.1:9"));
    // Written to disk before SetUp returns; writeStreamSettings later opens the same file again to
    // add its keys.
    settings.sync();
    m_workDir = dir.filePath(QStringLiteral("work"));
    // KIVO_SCREENSHOT_DIR, when set, keeps the screenshots beyond the run; without it they go into
    // the work folder and are removed with the temporary root.
    m_shots = qEnvironmentVariable("KIVO_SCREENSHOT_DIR", dir.filePath(QStringLiteral("work")));
}

void LauncherXvfbTest::TearDown()
{
    // A test that fails part-way leaves the launcher running; it is killed, with a bounded wait,
    // so it does not outlive the display and folders the fixture owns.
    if (m_launcher.state() != QProcess::NotRunning) {
        m_launcher.kill();
        m_launcher.waitForFinished(5000);
    }
}

void LauncherXvfbTest::startWindowManager()
{
    std::string error;
    ASSERT_TRUE(m_windowManager.start(*m_x, m_xvfb.display(), error)) << error;
}

void LauncherXvfbTest::startLauncher()
{
    startProgram(QStringLiteral(KIVO_EXECUTABLE), {});
}

void LauncherXvfbTest::startProgram(const QString& program, const QStringList& arguments)
{
    // m_env is copied into the process at each start, so anything a test adds to it must come
    // before this call, as openTheAssignedPcForStreams does.
    m_launcher.setProcessEnvironment(m_env);
    m_launcher.setWorkingDirectory(m_workDir);
    // What the launcher writes to its standard streams, for the log scans.
    m_launcher.setProcessChannelMode(QProcess::MergedChannels);
    // Truncated at each start; logFiles lists it first and the start test's whatTheLauncherSaid
    // reads its end.
    m_launcher.setStandardOutputFile(QDir(m_workDir).filePath(QStringLiteral("launcher-output.log")));
    // The launcher, and with it its stream child, ends with the test however
    // the test ends.
    platform::endWithThisProcess(m_launcher);
    m_launcher.start(program, arguments);
    ASSERT_TRUE(m_launcher.waitForStarted(10000));
    // Up to 30 s for a mapped window of at least 400 by 300; its position and size anchor every
    // later click and card count.
    const std::optional<testx::WindowInfo> window = m_x->waitForWindow(
        [](const testx::WindowInfo& info) { return info.mapped && info.width >= 400 && info.height >= 300; }, 30s);
    ASSERT_TRUE(window.has_value()) << m_x->describeWindows();
    m_window = *window;

    // The start-up notices of this machine (no hardware video decoder here)
    // come first, once the launcher's decoder test has ended (a few seconds
    // under the sanitizers); Return accepts each.
    static_cast<void>(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 30000));
    // The wait above may time out with no notice at all, and then this loop does nothing;
    // otherwise at most five notices are accepted, and a card still showing after five Returns
    // fails the assertion below.
    for (int i = 0; i < 5 && dialogCardPixels() > kCardShown; i++) {
        ASSERT_TRUE(key(QStringLiteral("Return")));
        // Each Return gets up to 2 s for the card to go before the loop looks again.
        static_cast<void>(QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 2000));
    }
    ASSERT_LE(dialogCardPixels(), kCardShown);
}

bool LauncherXvfbTest::signIn()
{
    // Signed out: the header offers the sign-in button.
    std::string why;
    const std::optional<QPoint> login = launcherelements::waitForControl(m_inspectSocket, kSignInButton, 20s, why);
    shot("1-signed-out");
    if (!login) {
        ADD_FAILURE() << why;
        return false;
    }
    // Positions from the inspect socket are relative to the window, so the window's origin from
    // m_window is added to reach screen coordinates.
    if (!click(m_window.x + login->x(), m_window.y + login->y())) {
        ADD_FAILURE() << "xdotool click on the sign-in button";
        return false;
    }
    // Typed once the sign-in sheet is up.
    if (!QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 20000)) {
        ADD_FAILURE() << "the sign-in sheet did not open";
        return false;
    }
    // Typed in this order; a failed xdotool run returns false here without a failure message of
    // its own.
    if (!type(QStringLiteral("tester")) || !key(QStringLiteral("Return")) || !type(QStringLiteral("tester-password"))
        || !key(QStringLiteral("Return"))) {
        return false;
    }
    // Signed in: the start button in the header.
    const bool started = launcherelements::waitForControl(m_inspectSocket, kStartButton, 20s, why).has_value();
    // On failure, the count of log-in POSTs tells whether the sheet sent anything at all.
    EXPECT_TRUE(started) << why << "\nlog-in requests: " << requestCount("POST", "/api/auth/users/login");
    return started;
}

void LauncherXvfbTest::scriptQueueThenAssignment(const FakeHost& host)
{
    m_service.script(
        QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
        {FakeService::json(200, object(R"({"result":false,"data":{"count":3,"position":2}})")),
         FakeService::json(200, QJsonObject {{QStringLiteral("result"), true},
                                             {QStringLiteral("data"),
                                              QJsonObject {{QStringLiteral("id"), 42},
                                                           {QStringLiteral("publicIP"),
                                                            QStringLiteral("127.0.0.1:%1").arg(host.httpPort())}}}})});
}

void LauncherXvfbTest::queueThenOpenTheAssignedPc()
{
    // Start, confirm: the queue is offered in a dialog.
    ASSERT_TRUE(clickControl(kStartButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    // Exactly one remain request so far, which the service answers with the first scripted reply,
    // the queue place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestCount("GET", "/api/shops/computers/remain") == 1; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    shot("3-queue");
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 10000));
    // Accepting the queue dialog with Return must not have sent an auto-connect request.
    EXPECT_EQ(requestCount("POST", "/api/users/queue/auto-connect"), 0);

    // Start again: the PC is assigned, paired and its apps open; the start
    // button leaves the header with the home page.
    ASSERT_TRUE(clickControl(kStartButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    // The second start gets the assignment; up to 40 s for one connect-complete POST, and on
    // failure the count of connect2 POSTs shows how far the PIN exchange got.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return requestCount("POST", "/api/shops/computers/connect-complete") == 1; }, 40000))
        << "PINs sent: " << requestCount("POST", "/api/shops/computers/connect2");
    ASSERT_TRUE(waitForStartToLeave());
}

bool LauncherXvfbTest::waitForStartToLeave()
{
    // Polls the window's listing until no control carries the start button's label, for at most 10
    // s.
    return launcherelements::waitForNoLabel(m_inspectSocket, kStartButton, 10s);
}

std::optional<QImage> LauncherXvfbTest::shot(const char* name)
{
    // Saved under m_shots as "name.png"; the image is returned too, with no value when the capture
    // failed.
    return testx::screenshot(m_xvfb.display(), QDir(m_shots).filePath(QLatin1String(name) + QStringLiteral(".png")));
}

std::optional<QImage> LauncherXvfbTest::shotWhen(const char* name, const std::function<bool(const QImage&)>& shown,
                                                std::chrono::milliseconds limit)
{
    std::optional<QImage> image;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            image = testx::screenshot(m_xvfb.display(), QString());
            return image && shown(*image);
        },
        int(limit.count())));
    // Each try captures anew and only the last capture is saved, after the wait, so on a timeout
    // the file shows the screen as last seen, not a matching one.
    if (image) {
        image->save(QDir(m_shots).filePath(QLatin1String(name) + QStringLiteral(".png")));
    }
    return image;
}

bool LauncherXvfbTest::click(int x, int y, int button)
{
    // Pointer move and click in one xdotool run; true only when the tool finished and exited 0, so
    // a tool that timed out counts as a failed click.
    const testx::ToolResult result =
        testx::runTool(m_xvfb.display(), QStringLiteral("xdotool"),
                       {QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"),
                        QString::number(button)});
    return result.finished && result.exitCode == 0;
}

bool LauncherXvfbTest::clickControl(std::string_view label, std::chrono::milliseconds timeout, int button)
{
    std::string why;
    const std::optional<QPoint> at = launcherelements::waitForControl(m_inspectSocket, label, timeout, why);
    if (!at) {
        ADD_FAILURE() << why;
        return false;
    }
    // The same window-to-screen translation as in signIn.
    const bool clicked = click(m_window.x + at->x(), m_window.y + at->y(), button);
    EXPECT_TRUE(clicked) << "xdotool click on \"" << label << "\"";
    return clicked;
}

bool LauncherXvfbTest::type(const QString& text)
{
    // 40 ms between keystrokes: the fifteen characters of "tester-password" take about 0.6 s.
    const testx::ToolResult result = testx::runTool(
        m_xvfb.display(), QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
    return result.finished && result.exitCode == 0;
}

bool LauncherXvfbTest::key(const QString& name)
{
    // Goes to the launcher's window by its id, whereas click lands wherever the pointer is.
    return testx::pressKey(m_xvfb.display(), m_window.id, name);
}

int LauncherXvfbTest::dialogCardPixels()
{
    const std::optional<QImage> image = testx::screenshot(m_xvfb.display(), QString());
    // -1 is below kCardShown, so a failed capture reads as no dialog shown.
    if (!image) {
        return -1;
    }
    // The middle half across and third down: an 800 by 600 window at (0,0) gives x 200 to 600 and
    // y 200 to 400, a 400 by 200 area of 80 000 pixels, of which more than kCardShown near the
    // card colour mean a dialog.
    const QRect middle(m_window.x + m_window.width / 4, m_window.y + m_window.height / 3, m_window.width / 2,
                       m_window.height / 3);
    return testx::countNear(*image, middle, kDialogCard, 6);
}

int LauncherXvfbTest::requestCount(const char* method, const char* path) const
{
    // Counts what the fake service has recorded so far for this method and path.
    return int(m_service.requests(QLatin1String(method), QLatin1String(path)).size());
}

QStringList LauncherXvfbTest::streamingHostOptions() const
{
    // The stream size comes from the same constants writeStreamSettings stores, so host and
    // launcher agree on 640x360; the pin file is the path the service relays in
    // openTheAssignedPcForStreams.
    return {QStringLiteral("--pin-file"), QDir(m_workDir).filePath(QStringLiteral("pin")), QStringLiteral("--stream"),
            QStringLiteral("--stream-size"), QStringLiteral("%1x%2").arg(kVideoWidth).arg(kVideoHeight)};
}

void LauncherXvfbTest::openTheAssignedPcForStreams(const FakeHost& host)
{
    // Same pin path the host is given by streamingHostOptions.
    m_service.relayPins(QDir(m_workDir).filePath(QStringLiteral("pin")));
    scriptQueueThenAssignment(host);
    // Settings and the SDL variables are put in place before startLauncher copies m_env into the
    // process.
    writeStreamSettings();
    m_env.insert(QStringLiteral("SDL_VIDEODRIVER"), QStringLiteral("x11"));
    m_env.insert(QStringLiteral("SDL_RENDER_DRIVER"), QStringLiteral("software"));
    ASSERT_NO_FATAL_FAILURE(startLauncher());
    ASSERT_TRUE(signIn());
    ASSERT_NO_FATAL_FAILURE(queueThenOpenTheAssignedPc());
}

void LauncherXvfbTest::writeStreamSettings()
{
    QSettings settings(m_settingsFile, QSettings::IniFormat);
    settings.setValue(QStringLiteral("width"), kVideoWidth);
    settings.setValue(QStringLiteral("height"), kVideoHeight);
    settings.setValue(QStringLiteral("fps"), 60);
    settings.setValue(QStringLiteral("bitrate"), 4000);
    settings.setValue(QStringLiteral("videocfg"), 1);
    settings.setValue(QStringLiteral("windowmode"), 2);
    settings.setValue(QStringLiteral("mouseacceleration"), false);
}

bool LauncherXvfbTest::isStreamWindow(const testx::WindowInfo& window, unsigned long launcherId)
{
    // With the constants, at least 320 by 180; the launcher's own window is excluded by its id
    // however large it is.
    return window.mapped && window.id != launcherId && window.width >= kVideoWidth / 2
           && window.height >= kVideoHeight / 2;
}

int LauncherXvfbTest::waitForColourBars(const testx::WindowInfo& stream)
{
    // Stops as soon as all seven bars show; otherwise, after 60 s, returns the count of the last
    // look for the caller to check.
    int bars = 0;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const std::optional<QImage> screen = testx::screenshot(m_xvfb.display(), QString());
            bars = screen ? testx::smpteBarsShown(*screen, stream, kVideoWidth, kVideoHeight) : 0;
            return bars == 7;
        },
        60000));
    return bars;
}

void LauncherXvfbTest::quitTheStream(const FakeHost& host, const testx::WindowInfo& stream, unsigned long launcherId,
                                     const char* shotName, std::optional<QPoint> rest)
{
    // Without a window manager the keyboard goes to the window under the
    // pointer; with one, to the stream's window, which it focused.
    const QPoint at = rest.value_or(QPoint(stream.x + stream.width / 2, stream.y + stream.height / 2));
    // The pointer is moved first, so without a window manager the quit keys reach the window under
    // it.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+q")}));
    EXPECT_TRUE(host.waitForEvent(QStringLiteral("control-disconnect"), 15000));
    // After the host reports the disconnect, the stream's window must be unmapped or gone, and the
    // launcher's window mapped again.
    EXPECT_TRUE(m_x->waitForNoWindow([&](const testx::WindowInfo& w) { return w.id == stream.id && w.mapped; }, 15s))
        << m_x->describeWindows();
    const std::optional<testx::WindowInfo> back =
        m_x->waitForWindow([&](const testx::WindowInfo& w) { return w.id == launcherId && w.mapped; }, 15s);
    ASSERT_TRUE(back.has_value()) << m_x->describeWindows();
    // launcherId need not be m_window's id; m_window is refreshed only when it is, so later clicks
    // use where that window came back.
    if (back->id == m_window.id) {
        m_window = *back;
    }
    // A fixed half second lets the returned window be drawn before the shot and the card count.
    QTest::qWait(500);
    shot(shotName);
    EXPECT_LE(dialogCardPixels(), kCardShown) << streamLogTail().toStdString();
    // Quitting a stream must end only the stream, never the launcher.
    EXPECT_EQ(m_launcher.state(), QProcess::Running);
}

bool LauncherXvfbTest::xdotool(const QStringList& arguments)
{
    const testx::ToolResult result = testx::runTool(m_xvfb.display(), QStringLiteral("xdotool"), arguments);
    return result.finished && result.exitCode == 0;
}

QStringList LauncherXvfbTest::logFiles() const
{
    QStringList files {QDir(m_workDir).filePath(QStringLiteral("launcher-output.log"))};
    // QDir::Hidden takes dot files too; in the start test a subclass declares its own logFiles
    // with a name filter, which hides this one there.
    QDirIterator it(m_tmpDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files << it.next();
    }
    return files;
}

QString LauncherXvfbTest::streamLogTail() const
{
    QString tail;
    for (const QString& path : logFiles()) {
        // Only files whose name starts "KiVo-stream-"; each adds its last 3000 bytes, joined in
        // the iterator's order with no separator.
        if (QFileInfo(path).fileName().startsWith(QLatin1String("KiVo-stream-"))) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) {
                tail += QString::fromUtf8(file.readAll().right(3000));
            }
        }
    }
    return tail;
}

}
