// The hand-run demo (scripts/demo) kept working: its services module starts
// the fake rental service and the fake GameStream host with its own scripted
// replies and runs the real launcher under them, as the script does, here on
// a private Xvfb server. Signed in as the demo's user, the home page shows the
// service's notices, and the start button leads through the assignment and
// the pairing with the relayed PIN to the PC's apps. Closing the launcher
// ends the use and the demo stops its services.

#include "frontend/launcherxvfbfixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace std::chrono_literals;
using namespace launcherxvfb;

// The notice card of the home page.
constexpr QRgb kNoticeCard = 0xFF1B2439;

class DemoXvfb : public LauncherXvfbTest {
protected:
    void SetUp() override
    {
        LauncherXvfbTest::SetUp();
        m_demoDir = QDir(m_root.path()).filePath(QStringLiteral("demo"));
        ASSERT_TRUE(QDir().mkpath(m_demoDir));
        m_env.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(KIVO_FAKES_DIR));
    }

    void TearDown() override
    {
        // The demo's own children (its two services and the launcher) go
        // with it when the test ends early.
        if (m_launcher.state() != QProcess::NotRunning) {
            const qint64 pid = m_launcher.processId();
            QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
            if (children.open(QIODevice::ReadOnly)) {
                for (const QByteArray& child : children.readAll().split(' ')) {
                    if (child.toInt() > 0) {
                        ::kill(child.toInt(), SIGKILL);
                    }
                }
            }
        }
        LauncherXvfbTest::TearDown();
    }

    // Requests of the demo's service, from the log it keeps in its folder.
    int demoRequests(const char* method, const char* path) const
    {
        QFile log(QDir(m_demoDir).filePath(QStringLiteral("service-requests.jsonl")));
        if (!log.open(QIODevice::ReadOnly)) {
            return 0;
        }
        int count = 0;
        for (const QByteArray& line : log.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            count += record.value(QStringLiteral("method")).toString() == QLatin1String(method)
                && record.value(QStringLiteral("path")).toString() == QLatin1String(path);
        }
        return count;
    }

    // The widest run of notice-card pixels on any row of the window.
    int widestNoticeRow()
    {
        const std::optional<QImage> image = testx::screenshot(m_xvfb.display(), QString());
        int widest = 0;
        for (int y = m_window.y; image && y < m_window.y + m_window.height && y < image->height(); y++) {
            int run = 0;
            for (int x = m_window.x; x < m_window.x + m_window.width && x < image->width(); x++) {
                run = testx::nearColour(image->pixel(x, y), kNoticeCard, 2) ? run + 1 : 0;
                widest = std::max(widest, run);
            }
        }
        return widest;
    }

    QString m_demoDir;
};

TEST_F(DemoXvfb, SignInNoticesStartAndTheAppsOfTheAssignedPc)
{
    // As scripts/demo runs it, with this build's launcher.
    m_workDir = m_demoDir;
    ASSERT_NO_FATAL_FAILURE(startProgram(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-m"), QStringLiteral("demo_services"), QStringLiteral("--workdir"), m_demoDir,
         QStringLiteral("--"), QStringLiteral(KIVO_EXECUTABLE)}));
    ASSERT_TRUE(signIn());

    // The service's notices fill a card across most of the home page.
    ASSERT_TRUE(QTest::qWaitFor([&] { return demoRequests("GET", "/api/public/posts") >= 1; }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return widestNoticeRow() > m_window.width / 2; }, 10000))
        << "widest notice row: " << widestNoticeRow();
    shot("demo-1-notices");

    // Start, confirm: the demo's PC is assigned, paired with the PIN the
    // service relays, and its apps open (the start button leaves the header).
    ASSERT_TRUE(clickControl(kStartButton));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return demoRequests("POST", "/api/shops/computers/connect-complete") == 1; }, 40000))
        << "assignment requests: " << demoRequests("GET", "/api/shops/computers/remain")
        << ", PINs sent: " << demoRequests("POST", "/api/shops/computers/connect2");
    ASSERT_TRUE(waitForStartToLeave());
    const QRect page(m_window.x, m_window.y + 90, m_window.width, m_window.height - 90);
    const std::optional<QImage> apps = shotWhen(
        "demo-2-apps", [&](const QImage& image) { return testx::countNear(image, page, kAppTile, 8) > 2000; });
    ASSERT_TRUE(apps.has_value());
    EXPECT_GT(testx::countNear(*apps, page, kAppTile, 8), 2000);
    EXPECT_LE(dialogCardPixels(), kCardShown);

    // Closing asks whether to end the use; accepting ends it and the demo
    // stops its services with the launcher's exit code.
    ASSERT_TRUE(m_x->sendCloseRequest(m_window.id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogCardPixels() > kCardShown; }, 10000));
    ASSERT_TRUE(key(QStringLiteral("Return")));
    ASSERT_TRUE(m_launcher.waitForFinished(40000));
    EXPECT_EQ(m_launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_launcher.exitCode(), 0);
    EXPECT_EQ(demoRequests("POST", "/api/shops/computers/client-session/end"), 1);
}

}
