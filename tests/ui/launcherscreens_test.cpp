// The launcher's pages drawn by the windowing backend on a private Xvfb
// server and read back from the screen: home, computers, apps, USB devices
// and the sign-in sheet, each checked by its pixels (Korean text included).

#include "support/xvfb.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using kivo_launcher::ItemRow;
using kivo_launcher::KiVoWindow;
using kivo_ui::Status;

class IgnoreBrokenPipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

const auto* const kIgnoreBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

constexpr QRgb kText = qRgb(0xF2, 0xF5, 0xFD);
constexpr QRgb kAccent = qRgb(0x9B, 0xAC, 0xFF);
constexpr QRgb kBackground = qRgb(0x10, 0x16, 0x25);

// One server for the whole program: the backend keeps its connection to
// the first display it opened.
class LauncherScreensTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server = new testx::XvfbServer;
        const std::string missing = testx::startDisplay(*server, x);
        if (!missing.empty()) {
            setupError = new std::string(missing);
            return;
        }
        setenv("DISPLAY", server->display().toLocal8Bit().constData(), 1);
        unsetenv("SLINT_BACKEND");
        // The pointer off the window, so nothing is drawn hovered.
        testx::runTool(server->display(), QStringLiteral("xdotool"),
                       {QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("1010")});
    }

    void SetUp() override
    {
        ASSERT_EQ(setupError, nullptr) << *setupError;
        Status error;
        window = KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.message();
        ASSERT_TRUE(window->window().setPhysicalSize(800, 600).ok());
    }

    void TearDown() override
    {
        if (window) {
            window->window().hide();
            runFor(50);
        }
    }

    static void runFor(uint64_t ms)
    {
        kivo_ui::Timer quit;
        ASSERT_TRUE(quit.start(false, ms, []() { kivo_ui::quitEventLoop(); }).ok());
        ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    }

    // Shows the window and returns its part of the screen once `ready` holds
    // for it (the first frames may still be missing), or a null image.
    QImage shot(const std::string& name, const std::function<bool(const QImage&)>& ready)
    {
        EXPECT_TRUE(window->show().ok());
        for (int attempt = 0; attempt < 40; attempt++) {
            runFor(250);
            const std::optional<testx::WindowInfo> info = x->waitForWindow(
                [](const testx::WindowInfo& w) { return w.title.startsWith(QStringLiteral("Ki:VO")); }, 2s);
            if (!info) {
                continue;
            }
            const char* folder = std::getenv("KIVO_TEST_SNAPSHOTS");
            const std::optional<QImage> screen = testx::screenshot(
                server->display(), folder ? QString::fromStdString(std::string(folder) + "/" + name + ".png") : QString());
            if (!screen) {
                continue;
            }
            const QImage image = screen->copy(info->x, info->y, info->width, info->height);
            if (image.width() == 800 && image.height() == 600 && ready(image)) {
                return image;
            }
        }
        ADD_FAILURE() << "the window never showed " << name << "; windows:\n" << x->describeWindows();
        return {};
    }

    static bool at(const QImage& image, int x, int y, QRgb colour, int tolerance = 4)
    {
        return testx::nearColour(image.pixel(x, y), colour, tolerance);
    }

    // Pixels of `area` within `tolerance` of `colour`.
    static int count(const QImage& image, const QRect& area, QRgb colour, int tolerance = 10)
    {
        return testx::countNear(image, area, colour, tolerance);
    }

    static testx::XvfbServer* server;
    static std::unique_ptr<testx::XClient> x;
    static std::string* setupError;
    std::shared_ptr<KiVoWindow> window;
};

testx::XvfbServer* LauncherScreensTest::server = nullptr;
std::unique_ptr<testx::XClient> LauncherScreensTest::x;
std::string* LauncherScreensTest::setupError = nullptr;

TEST_F(LauncherScreensTest, Home)
{
    window->set_page("home");
    const QImage image = shot("home", [](const QImage& i) { return i.pixelColor(330, 260).blue() > 150; });
    ASSERT_FALSE(image.isNull());
    // Header: the log-in pill with its Korean label, and "홈페이지" in text
    // colour left of it.
    EXPECT_GT(count(image, QRect(560, 12, 240, 36), kAccent, 4), 300);
    EXPECT_GT(count(image, QRect(560, 18, 110, 24), kText, 40), 30);
    // The logo's shield (blue-violet) in the middle of the page, over the
    // top-to-bottom gradient.
    const QColor shield = image.pixelColor(330, 260);
    EXPECT_GT(shield.blue(), shield.red() + 40) << shield.name().toStdString();
    EXPECT_GT(shield.blue(), 150);
    const QColor top = image.pixelColor(20, 70);
    const QColor lower = image.pixelColor(20, 400);
    EXPECT_GT(top.blue(), lower.blue()) << "the page's gradient runs dark downwards";
}

TEST_F(LauncherScreensTest, Computers)
{
    window->set_page("computers");
    window->set_item_rows({ItemRow{"a", "사무실 PC", "온라인", "", "open-computer", true},
                           ItemRow{"b", "집 PC", "오프라인", "", "open-computer", true}});
    // Two tiles centred in two 310 px columns, their row centred in the
    // tile area: tiles at x 95 and 405, y 193.
    const QImage image = shot("computers", [](const QImage& i) { return at(i, 95 + 67, 193 + 88, qRgb(255, 255, 255), 40); });
    ASSERT_FALSE(image.isNull());
    for (int tileX : {95, 405}) {
        EXPECT_TRUE(at(image, tileX + 67, 193 + 88, qRgb(255, 255, 255), 40)) << tileX;
        EXPECT_TRUE(at(image, tileX + 150, 193 + 88, kBackground)) << tileX;
        // The Korean title under the icon.
        EXPECT_GT(count(image, QRect(tileX, 193 + 207, 300, 45), kText, 40), 40) << tileX;
    }
    // The add-PC button at the top left.
    EXPECT_GT(count(image, QRect(10, 70, 100, 36), qRgb(0x26, 0x35, 0x53), 3), 500);
}

TEST_F(LauncherScreensTest, AppsShowTheirPictures)
{
    window->set_page("apps");
    window->set_item_rows({ItemRow{"0", "원격하기", "", "Desktop", "launch-app", true},
                           ItemRow{"1", "가상 키보드 마우스로\n원격하기", "", "Desktop", "launch-app", true, false, true}});
    // Three 240 px columns from x 40; tiles 230 x 310.
    // The tile's top: the first row under the header where the first tile's
    // column stops being the window background.
    const auto tileTop = [](const QImage& i) {
        for (int y = 61; y < 600; y++) {
            if (!at(i, 45 + 20, y, kBackground, 8)) {
                return y;
            }
        }
        return -1;
    };
    // The picture shows through the veil: its light upper-left field is
    // brighter than its dark disc at the lower right, on both tiles.
    const auto pictureShows = [&tileTop](const QImage& i) {
        const int top = tileTop(i);
        if (top < 61 || top + 310 > 600) {
            return false;
        }
        for (int tileX : {45, 285}) {
            const QColor light = i.pixelColor(tileX + 12, top + 12);
            const QColor dark = i.pixelColor(tileX + 230 - 12, top + 310 - 12);
            if (light.blue() < dark.blue() + 4 || light.green() < dark.green() + 4) {
                return false;
            }
        }
        return true;
    };
    const QImage image = shot("apps", pictureShows);
    ASSERT_FALSE(image.isNull());
    const int top = tileTop(image);
    for (int tileX : {45, 285}) {
        // Bold Korean title across the middle.
        EXPECT_GT(count(image, QRect(tileX + 12, top + 100, 206, 110), kText, 40), 60) << tileX;
    }
    // Blue veil on the plain app, green on the virtual-USB one.
    const QColor blue = image.pixelColor(45 + 12, top + 12);
    const QColor green = image.pixelColor(285 + 12, top + 12);
    EXPECT_GT(blue.blue(), blue.green() + 20);
    EXPECT_GT(green.green(), green.blue() - 10);
    EXPECT_GT(green.green(), blue.green());
    // The help panel's links below the tiles.
    EXPECT_GT(count(image, QRect(0, top + 310, 800, 600 - top - 310), kAccent, 20), 50);
}

TEST_F(LauncherScreensTest, UsbDevices)
{
    window->set_page("usb");
    window->set_item_rows({ItemRow{"1-1", "키보드", "버스 ID: 1-1 · 연결됨", "1-1", "usb-toggle", true, true}});
    const QImage image = shot("usb", [](const QImage& i) { return at(i, 400, 560, kAccent, 255) && at(i, 20, 140, kAccent, 8); });
    ASSERT_FALSE(image.isNull());
    // Heading "USB 장치" at the top left, 26 px.
    EXPECT_GT(count(image, QRect(20, 76, 160, 40), kText, 40), 80);
    // The connected device's card: accent border, card fill, its primary
    // button at the right.
    EXPECT_TRUE(at(image, 20, 140, kAccent, 8));
    EXPECT_TRUE(at(image, 400, 128, qRgb(0x1B, 0x24, 0x39), 3));
    EXPECT_GT(count(image, QRect(600, 124, 170, 50), kAccent, 4), 500);
    // The toolbar's primary button at the bottom right.
    EXPECT_GT(count(image, QRect(660, 544, 120, 36), kAccent, 4), 1500);
}

TEST_F(LauncherScreensTest, SignIn)
{
    window->set_saved_accounts({"홍길동"});
    const QImage home = shot("signin-before", [](const QImage& i) { return i.pixelColor(330, 260).blue() > 150; });
    ASSERT_FALSE(home.isNull());
    window->set_login_open(true);
    const QImage image = shot("signin", [](const QImage& i) { return at(i, 235, 300, qRgb(0x20, 0x2A, 0x40), 3); });
    ASSERT_FALSE(image.isNull());
    // The form's panel, 344 px wide and centred; the window around it dimmed
    // (the home page's gradient under #080D1A at 176 of 255).
    EXPECT_TRUE(at(image, 565, 300, qRgb(0x20, 0x2A, 0x40), 3));
    for (const QPoint p : {QPoint(20, 300), QPoint(400, 90), QPoint(700, 560)}) {
        const QColor before = home.pixelColor(p);
        const QColor after = image.pixelColor(p);
        // 31 % of the page plus 69 % of #080D1A.
        EXPECT_NEAR(after.red(), before.red() * 0.31 + 8 * 0.69, 3) << p.x() << "," << p.y();
        EXPECT_NEAR(after.green(), before.green() * 0.31 + 13 * 0.69, 3) << p.x() << "," << p.y();
        EXPECT_NEAR(after.blue(), before.blue() * 0.31 + 26 * 0.69, 3) << p.x() << "," << p.y();
    }
    // The prompt in bold Korean at the panel's top.
    int panelTop = -1;
    for (int y = 0; y < 300 && panelTop < 0; y++) {
        if (at(image, 235, y, qRgb(0x20, 0x2A, 0x40), 3)) {
            panelTop = y;
        }
    }
    ASSERT_GT(panelTop, 0);
    EXPECT_GT(count(image, QRect(250, panelTop + 20, 220, 22), kText, 40), 60);
    // The log-in button (disabled while the fields are empty) and the two
    // default buttons of the button row.
    EXPECT_GT(count(image, QRect(228, 300, 344, 300 - panelTop), qRgb(0x26, 0x35, 0x53), 3), 1000);
}

} // namespace
