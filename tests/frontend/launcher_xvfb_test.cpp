// The real program without arguments on a private Xvfb server: it opens the
// launcher window; clicks answer the start-up dialog and move between the
// pages; each page is checked on a screenshot as a user sees it; a close
// request from the window manager leaves the window open.

#include "frontend/launcherelements.h"
#include "support/xvfb.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr QRgb kBackground = qRgb(0x10, 0x16, 0x25);
constexpr QRgb kCard = qRgb(0x20, 0x2A, 0x40);
constexpr QRgb kSettingCard = qRgb(0x1B, 0x24, 0x39);
constexpr QRgb kAccent = qRgb(0x9B, 0xAC, 0xFF);
constexpr QRgb kText = qRgb(0xF2, 0xF5, 0xFD);

class IgnoreBrokenPipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

const auto* const kIgnoreBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

class LauncherProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testx::startDisplay(server, x);
        ASSERT_TRUE(missing.empty()) << missing;
        ASSERT_TRUE(dir.isValid());
        // Portable mode: settings, logs and caches stay in the run directory.
        QFile(dir.filePath(QStringLiteral("portable.dat"))).open(QIODevice::WriteOnly);
        {
            QSettings settings(dir.filePath(QStringLiteral("KiVO Quorel Inc./KiVO 카노비.ini")), QSettings::IniFormat);
            // Nothing leaves the machine: the service refuses on loopback.
            settings.setValue(QStringLiteral("service/baseUrl"), QStringLiteral("http://127.0.0.1:9"));
            settings.setValue(QStringLiteral("endpoints/rentalServiceBase"), QStringLiteral("http://127.0.0.1:9"));
            settings.setValue(QStringLiteral("endpoints/dataServerBase"), QStringLiteral("http://127.0.0.1:9"));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), server.display());
        env.insert(QStringLiteral("KIVO_TEST_ALLOW_PLAIN_SERVICE"), QStringLiteral("1"));
        // The launcher lists its window's items here for the clicks.
        inspectSocket = dir.filePath(QStringLiteral("window-items"));
        env.insert(QStringLiteral("KIVO_TEST_INSPECT_SOCKET"), inspectSocket);
        env.remove(QStringLiteral("SLINT_BACKEND"));
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(dir.path());
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(KIVO_EXECUTABLE), {});
        ASSERT_TRUE(program.waitForStarted(10000));
        // The pointer off the window, so nothing is drawn hovered.
        testx::runTool(server.display(), QStringLiteral("xdotool"),
                       {QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("1010")});
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
        if (HasFailure()) {
            std::cerr << "program output:\n" << program.readAll().toStdString() << std::endl;
        }
    }

    std::optional<testx::WindowInfo> launcherWindow()
    {
        return x->waitForWindow([](const testx::WindowInfo& w) { return w.title.startsWith(QStringLiteral("Ki:VO")); },
                                60s);
    }

    // Clicks the middle of the enabled control labelled `label` once the
    // window shows it (bounded).
    void clickControl(std::string_view label)
    {
        std::string why;
        const std::optional<QPoint> at = launcherelements::waitForControl(inspectSocket, label, 20s, why);
        ASSERT_TRUE(at) << why;
        click(at->x(), at->y());
    }

    void click(int px, int py)
    {
        const testx::ToolResult result =
            testx::runTool(server.display(), QStringLiteral("xdotool"),
                           {QStringLiteral("mousemove"), QString::number(window.x + px), QString::number(window.y + py),
                            QStringLiteral("click"), QStringLiteral("1"), QStringLiteral("mousemove"),
                            QStringLiteral("1270"), QStringLiteral("1010")});
        ASSERT_TRUE(result.finished && result.exitCode == 0) << result.output.toStdString();
    }

    // A key to the window, which gets the keyboard focus first.
    void key(const QString& name)
    {
        const testx::ToolResult result = testx::runTool(
            server.display(), QStringLiteral("xdotool"),
            {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window.id),
             QStringLiteral("key"), QStringLiteral("--clearmodifiers"), name});
        ASSERT_TRUE(result.finished && result.exitCode == 0) << result.output.toStdString();
    }

    // The window's part of the screen once `ready` holds for it (bounded),
    // saved as screenshots/launcher-<name>.png.
    QImage shot(const char* name, const std::function<bool(const QImage&)>& ready)
    {
        QImage last;
        for (int attempt = 0; attempt < 60; attempt++) {
            const QString path = QStringLiteral(KIVO_SCREENSHOT_DIR "/launcher-%1.png").arg(QLatin1String(name));
            QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
            const std::optional<QImage> screen = testx::screenshot(server.display(), QString());
            if (screen) {
                last = screen->copy(window.x, window.y, window.width, window.height);
                if (ready(last)) {
                    last.save(path);
                    return last;
                }
            }
            QThread::msleep(250);
        }
        ADD_FAILURE() << "the window never showed " << name;
        if (!last.isNull()) {
            last.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/launcher-%1-failed.png").arg(QLatin1String(name)));
        }
        return {};
    }

    // The home page: the logo's blue-violet shield in the middle, the
    // sign-in button lit where the window lists it.
    bool logoShown(const QImage& image)
    {
        const QColor shield = image.pixelColor(330, 260);
        if (!(shield.blue() > shield.red() + 40 && shield.blue() > 150)) {
            return false;
        }
        const std::vector<kivo_ui_test::Element> elements = launcherelements::list(inspectSocket);
        const kivo_ui_test::Element* signIn = kivo_ui_test::controlByLabel(elements, "로그인");
        return signIn &&
               count(image, QRect(int(signIn->x), int(signIn->y), int(signIn->width), int(signIn->height)), kAccent,
                     4) > signIn->width * signIn->height / 3;
    }

    static int count(const QImage& image, const QRect& area, QRgb colour, int tolerance = 6)
    {
        return testx::countNear(image, area, colour, tolerance);
    }

    testx::XvfbServer server;
    std::unique_ptr<testx::XClient> x;
    QTemporaryDir dir;
    QProcess program;
    testx::WindowInfo window;
    QString inspectSocket;
};

TEST_F(LauncherProgramTest, OpensTheLauncherAndMovesBetweenPages)
{
    const std::optional<testx::WindowInfo> info = launcherWindow();
    ASSERT_TRUE(info) << x->describeWindows();
    window = *info;
    ASSERT_EQ(window.width, 800);
    ASSERT_EQ(window.height, 600);

    // No hardware decoder is found here: the start-up warning comes first,
    // a card over the dimmed page.
    const auto dialogShown = [](const QImage& i) { return count(i, QRect(160, 200, 480, 200), kCard) > 20000; };
    const QImage dialog = shot("startup-dialog", dialogShown);
    ASSERT_FALSE(dialog.isNull());
    EXPECT_GT(count(dialog, QRect(160, 200, 480, 60), kText, 40), 200) << "the dialog's Korean title";
    EXPECT_EQ(count(dialog, QRect(0, 70, 800, 100), kBackground, 3), 0) << "the page is dimmed";

    // Return answers it, as its accept button ("확인") does: the home page
    // with the sign-in button in the header.
    key(QStringLiteral("Return"));
    const QImage home = shot("home", [this](const QImage& i) {
        return count(i, QRect(160, 200, 480, 200), kCard) < 1000 && logoShown(i);
    });
    ASSERT_FALSE(home.isNull());

    // The gear (found by its label, as every control clicked here) opens the
    // settings page: setting cards in two columns.
    ASSERT_NO_FATAL_FAILURE(clickControl("설정"));
    const QImage settings = shot("settings", [](const QImage& i) {
        return count(i, QRect(10, 110, 380, 400), kSettingCard) > 20000 &&
               count(i, QRect(410, 110, 380, 400), kSettingCard) > 20000;
    });
    ASSERT_FALSE(settings.isNull());
    EXPECT_GT(count(settings, QRect(600, 15, 140, 30), kText, 60), 30) << "the version line";

    // Its back arrow returns home.
    ASSERT_NO_FATAL_FAILURE(clickControl("뒤로"));
    ASSERT_FALSE(shot("home-again", [this](const QImage& i) { return logoShown(i); }).isNull());

    // The sign-in button opens the sign-in sheet over the page.
    ASSERT_NO_FATAL_FAILURE(clickControl("로그인"));
    ASSERT_FALSE(shot("sign-in", [](const QImage& i) { return count(i, QRect(160, 120, 480, 300), kCard) > 20000; })
                     .isNull());

    // A close request of the window manager does not close the launcher.
    ASSERT_TRUE(x->sendCloseRequest(window.id));
    QThread::msleep(1000);
    EXPECT_TRUE(launcherWindow().has_value());
    EXPECT_EQ(program.state(), QProcess::Running);
}

}
