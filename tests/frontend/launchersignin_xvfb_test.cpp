// The real launcher on a private Xvfb server against the fake rental service
// and the fake GameStream host: signs in by typed keys, is offered the queue,
// and on the next start gets the assigned PC, pairs with the PIN the service
// relays and shows the PC's apps. What the window shows is read from
// screenshots (the header's accent buttons, the dialog card); what went out
// from the service's request log.

#include "backend/fakehost.h"
#include "service/fakeservice.h"
#include "support/qt_printers.h"
#include "support/xvfb.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

// The header's accent buttons (log-in, start) and the dialog card.
constexpr QRgb kAccent = 0xFF9BACFF;
constexpr QRgb kDialogCard = 0xFF202A40;
// The app tiles of the assigned PC: the plain start and the virtual-USB one.
constexpr QRgb kAppTile = 0xFF3D5386;
constexpr QRgb kVirtualUsbTile = 0xFF346F69;
// Rows through the accent buttons: 60 px header signed out, 84 px signed in.
constexpr int kPillRowShort = 16;
constexpr int kPillRowTall = 30;
// Card pixels in the middle of the window above which a dialog is shown.
constexpr int kCardShown = 5000;

// Runs of at least `minimum` pixels near `colour` along row `y` of the
// window's area; returns the centre x of the first, or -1.
int firstRunCentre(const QImage& image, const testx::WindowInfo& window, int y, QRgb colour, int minimum)
{
    int start = -1;
    for (int x = window.x; x < window.x + window.width && x < image.width(); x++) {
        const bool near = testx::nearColour(image.pixel(x, window.y + y), colour, 12);
        if (near && start < 0) {
            start = x;
        }
        if (!near && start >= 0) {
            if (x - start >= minimum) {
                return (start + x) / 2;
            }
            start = -1;
        }
    }
    return -1;
}

QJsonObject object(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

class LauncherSignInXvfb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        const std::string missing = testx::startDisplay(m_xvfb, m_x);
        ASSERT_TRUE(missing.empty()) << missing;
        QDir dir(m_root.path());
        for (const char* sub : {"home", "config", "data", "cache", "runtime", "tmp", "work"}) {
            ASSERT_TRUE(dir.mkdir(QLatin1String(sub)));
        }
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        m_env.insert(QStringLiteral("TMPDIR"), dir.filePath(QStringLiteral("tmp")));
        m_env.insert(QStringLiteral("DISPLAY"), m_xvfb.display());
        m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // No session bus: no secret store, and nothing is remembered anyway.
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_env.remove(QStringLiteral("KIVO_ENABLE_HOST_POLLING"));
        m_env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        m_env.insert(QStringLiteral("KIVO_STUN_SERVER"), QStringLiteral("127.0.0.1"));
        m_env.insert(QStringLiteral("KIVO_CONNECTION_TEST_SERVER"), QStringLiteral("127.0.0.1"));
        m_env.insert(QStringLiteral("KIVO_TEST_ALLOW_PLAIN_SERVICE"), QStringLiteral("1"));
        // The launcher's settings store: the fake service as its base URL.
        QSettings settings(dir.filePath(QStringLiteral("config/Ki:VO Quorel Inc./Ki:VO 카노비.conf")),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("service/baseUrl"), m_service.baseUrl());
        settings.sync();
        m_workDir = dir.filePath(QStringLiteral("work"));
        m_shots = qEnvironmentVariable("KIVO_SCREENSHOT_DIR", dir.filePath(QStringLiteral("work")));
    }

    void TearDown() override
    {
        if (m_launcher.state() != QProcess::NotRunning) {
            m_launcher.kill();
            m_launcher.waitForFinished(5000);
        }
    }

    std::optional<QImage> shot(const char* name)
    {
        return testx::screenshot(m_xvfb.display(), QDir(m_shots).filePath(QLatin1String(name) + QStringLiteral(".png")));
    }

    bool click(int x, int y)
    {
        const testx::ToolResult result = testx::runTool(
            m_xvfb.display(), QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"),
             QStringLiteral("1")});
        return result.finished && result.exitCode == 0;
    }

    bool type(const QString& text)
    {
        const testx::ToolResult result =
            testx::runTool(m_xvfb.display(), QStringLiteral("xdotool"),
                           {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text});
        return result.finished && result.exitCode == 0;
    }

    bool key(const QString& name)
    {
        return testx::pressKey(m_xvfb.display(), m_window.id, name);
    }

    // Waits until the screen shows an accent button on `row` of the header.
    int waitForAccent(int row, std::chrono::milliseconds timeout)
    {
        int centre = -1;
        QTest::qWaitFor(
            [&] {
                const std::optional<QImage> image = testx::screenshot(m_xvfb.display(), QString());
                centre = image ? firstRunCentre(*image, m_window, row, kAccent, 20) : -1;
                return centre >= 0;
            },
            int(timeout.count()));
        return centre;
    }

    // Pixels of the dialog card in the middle of the window.
    int dialogCardPixels()
    {
        const std::optional<QImage> image = testx::screenshot(m_xvfb.display(), QString());
        if (!image) {
            return -1;
        }
        const QRect middle(m_window.x + m_window.width / 4, m_window.y + m_window.height / 3, m_window.width / 2,
                           m_window.height / 3);
        return testx::countNear(*image, middle, kDialogCard, 6);
    }

    int requestCount(const char* method, const char* path) const
    {
        return int(m_service.requests(QLatin1String(method), QLatin1String(path)).size());
    }

    QTemporaryDir m_root;
    testx::XvfbServer m_xvfb;
    std::unique_ptr<testx::XClient> m_x;
    FakeService m_service;
    QProcessEnvironment m_env;
    QString m_workDir;
    QString m_shots;
    QProcess m_launcher;
    testx::WindowInfo m_window;
};

TEST_F(LauncherSignInXvfb, SignsInByKeysSeesTheQueueThenTheAssignedPc)
{
    const QString pinFile = QDir(m_workDir).filePath(QStringLiteral("pin"));
    FakeHost host({QStringLiteral("--pin-file"), pinFile});
    m_service.relayPins(pinFile);
    m_service.script(
        QStringLiteral("GET"), QStringLiteral("/api/shops/computers/remain"),
        {FakeService::json(200, object(R"({"result":false,"data":{"count":3,"position":2}})")),
         FakeService::json(200, QJsonObject {{QStringLiteral("result"), true},
                                             {QStringLiteral("data"),
                                              QJsonObject {{QStringLiteral("id"), 42},
                                                           {QStringLiteral("publicIP"),
                                                            QStringLiteral("127.0.0.1:%1").arg(host.httpPort())}}}})});

    m_launcher.setProcessEnvironment(m_env);
    m_launcher.setWorkingDirectory(m_workDir);
    m_launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_launcher.start(QStringLiteral(KIVO_EXECUTABLE), {});
    ASSERT_TRUE(m_launcher.waitForStarted(10000));
    const std::optional<testx::WindowInfo> window = m_x->waitForWindow(
        [](const testx::WindowInfo& info) { return info.mapped && info.width >= 400 && info.height >= 300; }, 30s);
    ASSERT_TRUE(window.has_value()) << m_x->describeWindows();
    m_window = *window;

    // The start-up notices of this machine (no hardware video decoder here)
    // come first; Return accepts each.
    QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 5000);
    for (int i = 0; i < 5 && dialogCardPixels() > kCardShown; i++) {
        ASSERT_TRUE(key(QStringLiteral("Return")));
        QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 2000);
    }
    ASSERT_LE(dialogCardPixels(), kCardShown);

    // Signed out: one accent button in the short header, the log-in button.
    const int login = waitForAccent(kPillRowShort, 20s);
    shot("1-signed-out");
    ASSERT_GE(login, 0) << m_x->describeWindows();
    ASSERT_TRUE(click(login, m_window.y + kPillRowShort));
    QTest::qWait(500);
    ASSERT_TRUE(type(QStringLiteral("tester")));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(type(QStringLiteral("tester-password")));
    ASSERT_TRUE(key(QStringLiteral("Return")));

    // Signed in: the start button in the tall header.
    const int start = waitForAccent(kPillRowTall, 20s);
    ASSERT_GE(start, 0) << "not signed in; log-in requests: " << requestCount("POST", "/api/auth/users/login");
    EXPECT_EQ(requestCount("POST", "/api/auth/users/login"), 1);
    const QJsonObject sent = QJsonDocument::fromJson(m_service.requests(QStringLiteral("POST"),
                                                                        QStringLiteral("/api/auth/users/login"))
                                                         .first()
                                                         .value(QStringLiteral("body"))
                                                         .toString()
                                                         .toUtf8())
                                 .object();
    EXPECT_EQ(sent.value(QStringLiteral("username")).toString(), QStringLiteral("tester"));
    const std::optional<QImage> home = shot("2-signed-in");
    ASSERT_TRUE(home.has_value());
    const QRect page(m_window.x, m_window.y + 90, m_window.width, m_window.height - 90);
    EXPECT_LT(testx::countNear(*home, page, kAppTile, 8), 1000);

    // Start, confirm: the queue is offered in a dialog.
    ASSERT_TRUE(click(start, m_window.y + kPillRowTall));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return requestCount("GET", "/api/shops/computers/remain") == 1; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    shot("3-queue");
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() <= kCardShown; }, 10000));
    EXPECT_EQ(requestCount("POST", "/api/users/queue/auto-connect"), 0);

    // Start again: the PC is assigned, paired and its apps open; the start
    // button leaves the header with the home page.
    ASSERT_TRUE(click(start, m_window.y + kPillRowTall));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return requestCount("POST", "/api/shops/computers/connect-complete") == 1; }, 40000))
        << "PINs sent: " << requestCount("POST", "/api/shops/computers/connect2");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::optional<QImage> image = testx::screenshot(m_xvfb.display(), QString());
            return image && firstRunCentre(*image, m_window, kPillRowTall, kAccent, 20) < 0;
        },
        10000));
    const std::optional<QImage> apps = shot("4-assigned-pc");
    ASSERT_TRUE(apps.has_value());
    EXPECT_LE(dialogCardPixels(), kCardShown);
    // The host's box art covers most of each tile; the tile's own colour
    // still shows under the tinted picture.
    EXPECT_GT(testx::countNear(*apps, page, kAppTile, 8), 8000);
    EXPECT_GT(testx::countNear(*apps, page, kVirtualUsbTile, 8), 8000);
    EXPECT_EQ(requestCount("GET", "/api/shops/computers/remain"), 2);
    EXPECT_EQ(host.requests(QStringLiteral("pair")).size(), 5);
}

}
