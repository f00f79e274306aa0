// The settings page with the controller's rows, drawn by the windowing
// backend on a private Xvfb server and checked on a screenshot.

#include "frontend/settingspagemodel.h"
#include "settings/streamingpreferences.h"
#include "support/xvfb.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>

namespace {

// The backend keeps its X connection until the process ends, after the
// server has stopped: writes to it must fail, not kill the test.
class IgnoreBrokenPipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

const auto* const kIgnoreBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

using kivo_launcher::KiVoWindow;
using kivo_ui::Status;

class SettingsScreenshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testx::startDisplay(server, x);
        ASSERT_TRUE(missing.empty()) << missing;
        setenv("DISPLAY", server.display().toLocal8Bit().constData(), 1);
        unsetenv("SLINT_BACKEND");
        ASSERT_TRUE(m_dir.isValid());
        QCoreApplication::setOrganizationName(QStringLiteral("KivoTest"));
        QCoreApplication::setApplicationName(QStringLiteral("SettingsScreenshot"));
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    }

    testx::XvfbServer server;
    std::unique_ptr<testx::XClient> x;
    QTemporaryDir m_dir;
};

TEST_F(SettingsScreenshotTest, PageShowsTheControllersRowsInTwoColumns)
{
    StreamingPreferences prefs;
    prefs.reload();
    Status error;
    std::shared_ptr<KiVoWindow> window = KiVoWindow::create(&error);
    ASSERT_TRUE(window) << error.message();
    ASSERT_TRUE(window->set_page("settings").ok());
    ASSERT_TRUE(window->set_version_text("버전 6.5.27").ok());
    kivo_frontend::SettingsPageModel(prefs).refreshSettings(*window);
    ASSERT_TRUE(window->show().ok());

    std::optional<testx::WindowInfo> shown;
    std::optional<QImage> image;
    const QString path = QStringLiteral(KIVO_SCREENSHOT_DIR "/settings-page.png");
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    kivo_ui::Timer shot;
    ASSERT_TRUE(shot.start(false, 1000,
                           [&]() {
                               shown = x->waitForWindow([](const testx::WindowInfo& w) { return w.title == "Ki:VO"; },
                                                        std::chrono::seconds(10));
                               if (shown) {
                                   image = testx::screenshot(server.display(), path);
                               }
                               kivo_ui::quitEventLoop();
                           })
                    .ok());
    kivo_ui::Timer guard;
    ASSERT_TRUE(guard.start(false, 30000, []() { kivo_ui::quitEventLoop(); }).ok());
    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    ASSERT_TRUE(shown.has_value()) << x->describeWindows();
    ASSERT_TRUE(image.has_value());
    ASSERT_GE(shown->width, 700);

    const int left = shown->x;
    const int top = shown->y;
    const int width = shown->width;
    const int column = (width - 35) / 2;
    auto at = [&](int px, int py) { return image->pixel(left + px, top + py); };
    const QRgb headingCard = qRgb(0x20, 0x2A, 0x40);
    const QRgb settingCard = qRgb(0x1B, 0x24, 0x39);

    // Both columns open with a section title card below the 60 px header,
    // 10 px in; the 15 px gap between them shows the window.
    EXPECT_TRUE(testx::nearColour(at(10 + column / 2, 60 + 10 + 6), headingCard, 2));
    EXPECT_TRUE(testx::nearColour(at(10 + column + 15 + column / 2, 60 + 10 + 6), headingCard, 2));
    EXPECT_TRUE(testx::nearColour(at(10 + column + 7, 60 + 10 + 6), qRgb(0x10, 0x16, 0x25), 2));
    EXPECT_TRUE(testx::nearColour(at(4, 60 + 10 + 6), qRgb(0x10, 0x16, 0x25), 2));
    // Card border.
    EXPECT_TRUE(testx::nearColour(at(10 + column / 2, 60 + 10), qRgb(0x35, 0x45, 0x63), 8));

    // The section titles in #9BACFF, then a setting card under each.
    for (const int columnLeft : {10, 10 + column + 15}) {
        EXPECT_GT(testx::countNear(*image, QRect(left + columnLeft + 12, top + 60 + 10 + 8, 120, 22),
                                   qRgb(0x9B, 0xAC, 0xFF), 40),
                  15)
            << "column at " << columnLeft;
        int firstSetting = -1;
        for (int y = 60 + 10; y < 400 && firstSetting < 0; y++) {
            if (testx::nearColour(at(columnLeft + column / 2, y), settingCard, 2)) {
                firstSetting = y;
            }
        }
        EXPECT_GT(firstSetting, 60 + 10 + 30) << "column at " << columnLeft;
        // Its label in #F2F5FD.
        EXPECT_GT(testx::countNear(*image, QRect(left + columnLeft + 12, top + firstSetting + 6, 150, 24),
                                   qRgb(0xF2, 0xF5, 0xFD), 40),
                  15)
            << "column at " << columnLeft;
    }

    // The version line in the header, left of the settings button.
    EXPECT_GT(testx::countNear(*image, QRect(left + width - 260, top + 10, 200, 40), qRgb(0xC0, 0xCB, 0xE1), 40), 15);
}

}
