// The launcher window and the bridge's thread and window hooks with the
// windowing backend on a private Xvfb server: what a user sees (screenshots
// probed for the window's colours and for drawn Korean text), work posted
// from other threads, and the answer to a window manager's close request.

#include "elementtree.h"
#include "support/xvfb.h"
#include "ui/bridge/kivoui.h"
#include "ui/launcher/kivowindow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The backend keeps its X connection until the process ends, after each
// test has stopped its server: writes to it must fail, not kill the test.
class IgnoreBrokenPipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

const auto* const kIgnoreBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

using kivo_ui::Status;

class LauncherOnScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string missing = testx::startDisplay(server, x);
        ASSERT_TRUE(missing.empty()) << missing;
        setenv("DISPLAY", server.display().toLocal8Bit().constData(), 1);
        unsetenv("SLINT_BACKEND");
        Status error;
        window = kivo_launcher::KiVoWindow::create(&error);
        ASSERT_TRUE(window) << error.message();
        // A page on the plain window background (home has a picture of its
        // own), so the probes see the window's colours.
        window->set_page("gamepad");
    }

    // Runs the event loop until `done` says so (checked every 50 ms), at
    // most 20 s.
    void runUntil(const std::function<bool()>& done)
    {
        kivo_ui::Timer poll;
        ASSERT_TRUE(poll.start(true, 50,
                               [&] {
                                   if (done()) {
                                       kivo_ui::quitEventLoop();
                                   }
                               })
                        .ok());
        kivo_ui::Timer guard;
        ASSERT_TRUE(guard.start(false, 20000, [] { kivo_ui::quitEventLoop(); }).ok());
        ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    }

    std::optional<testx::WindowInfo> launcherWindow()
    {
        return x->waitForWindow([](const testx::WindowInfo& w) { return w.title == QStringLiteral("Ki:VO"); },
                                std::chrono::milliseconds(0));
    }

    // A screenshot of the screen taken from inside the event loop once the
    // window has been mapped and had `settleMs` to draw.
    QImage shoot(const QString& file, int settleMs = 400)
    {
        QImage image;
        std::optional<std::chrono::steady_clock::time_point> mappedAt;
        runUntil([&] {
            if (!mappedAt) {
                if (launcherWindow()) {
                    mappedAt = std::chrono::steady_clock::now();
                }
                return false;
            }
            if (std::chrono::steady_clock::now() - *mappedAt < std::chrono::milliseconds(settleMs)) {
                return false;
            }
            QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
            std::optional<QImage> shot =
                testx::screenshot(server.display(), QStringLiteral(KIVO_SCREENSHOT_DIR "/") + file);
            if (shot) {
                image = *shot;
            }
            return true;
        });
        return image;
    }

    testx::XvfbServer server;
    std::unique_ptr<testx::XClient> x;
    std::shared_ptr<kivo_launcher::KiVoWindow> window;
};

// The launcher window at the scale a desktop's scaling of 125 % gives it
// (SLINT_SCALE_FACTOR, read when the window is made).
class LauncherOnScreenScaled : public LauncherOnScreen {
protected:
    void SetUp() override
    {
        setenv("SLINT_SCALE_FACTOR", "1.25", 1);
        LauncherOnScreen::SetUp();
    }
    void TearDown() override { unsetenv("SLINT_SCALE_FACTOR"); }
};

// Pixels of `image` inside `area` near `colour`.
int count(const QImage& image, const QRect& area, QRgb colour, int tolerance = 24)
{
    return testx::countNear(image, area, colour, tolerance);
}

// The pixels of `area` as bytes, to compare two renderings.
QByteArray region(const QImage& image, const QRect& area)
{
    QImage part = image.copy(area).convertToFormat(QImage::Format_RGB32);
    return QByteArray(reinterpret_cast<const char*>(part.constBits()), int(part.sizeInBytes()));
}

} // namespace

TEST_F(LauncherOnScreen, OpensAt800By600WithItsHeaderAndBackground)
{
    ASSERT_TRUE(window->show().ok());
    QImage image = shoot(QStringLiteral("launcher-window.png"));
    ASSERT_FALSE(image.isNull());
    std::optional<testx::WindowInfo> shown = launcherWindow();
    ASSERT_TRUE(shown) << x->describeWindows();
    EXPECT_EQ(shown->width, 800);
    EXPECT_EQ(shown->height, 600);
    std::optional<testx::SizeHints> hints = x->sizeHints(shown->id);
    ASSERT_TRUE(hints);
    EXPECT_EQ(hints->minWidth, 620);
    EXPECT_EQ(hints->minHeight, 420);

    const QRect header(shown->x, shown->y, shown->width, 59);
    const QRect content(shown->x, shown->y + 61, shown->width, shown->height - 61);
    EXPECT_GT(count(image, header, qRgb(0x15, 0x1D, 0x30), 2), header.width() * header.height() * 8 / 10);
    EXPECT_GT(count(image, content, qRgb(0x10, 0x16, 0x25), 2), content.width() * content.height() * 9 / 10);
    // The settings gear, white, at the right end of the header.
    const QRect gear(shown->x + shown->width - 54, shown->y + 4, 44, 52);
    EXPECT_GT(count(image, gear, qRgb(0xFF, 0xFF, 0xFF), 40), 30);
}

TEST_F(LauncherOnScreen, DialogDrawsKoreanGlyphs)
{
    ASSERT_TRUE(window->show().ok());
    window->set_dialog_title("가가가가 가가가가");
    window->set_dialog_message("연결이 끊어졌습니다. 다시 연결하시겠습니까?");
    window->set_dialog_cancel_text("취소");
    window->set_dialog_key("message:1");
    QImage first = shoot(QStringLiteral("launcher-dialog.png"));
    ASSERT_FALSE(first.isNull());
    std::optional<testx::WindowInfo> shown = launcherWindow();
    ASSERT_TRUE(shown);

    // The card, centred, 485 px wide, on the dimmed window.
    const int cardX = shown->x + (shown->width - 485) / 2;
    const QRect card(cardX + 10, shown->y + 200, 465, 200);
    EXPECT_GT(count(first, card, qRgb(0x20, 0x2A, 0x40), 2), 1000);
    EXPECT_GT(count(first, QRect(shown->x + 5, shown->y + 450, 40, 40), qRgb(10, 16, 29), 3), 1500);

    // Title and message glyphs: light pixels on the card.
    const QRect text(cardX + 20, shown->y + 100, 445, 400);
    EXPECT_GT(count(first, text, qRgb(0xF2, 0xF5, 0xFD), 40), 100) << "no title drawn";
    EXPECT_GT(count(first, text, qRgb(0xC0, 0xCB, 0xE1), 40), 100) << "no message drawn";

    // Missing glyphs would all draw as the same box: another title of the
    // same length must look different where the title stands.
    window->set_dialog_title("힣힣힣힣 힣힣힣힣");
    window->set_dialog_key("message:2");
    QImage second = shoot(QStringLiteral("launcher-dialog-2.png"));
    ASSERT_FALSE(second.isNull());
    const int titleTop = [&] {
        for (int y = text.top(); y < text.bottom(); y++) {
            if (count(first, QRect(text.left(), y, text.width(), 1), qRgb(0xF2, 0xF5, 0xFD), 40) > 0) {
                return y;
            }
        }
        return -1;
    }();
    ASSERT_GE(titleTop, 0);
    const QRect titleBand(text.left(), titleTop, text.width(), 26);
    EXPECT_NE(region(first, titleBand), region(second, titleBand)) << "Korean glyphs are drawn as boxes";
}

TEST_F(LauncherOnScreen, WorkPostedFromOtherThreadsRunsOnTheUiThread)
{
    ASSERT_TRUE(window->show().ok());
    const std::thread::id uiThread = std::this_thread::get_id();
    std::atomic<int> ran{0};
    std::atomic<int> offThread{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; i++) {
            ASSERT_TRUE(kivo_ui::post([&] {
                            if (std::this_thread::get_id() != uiThread) {
                                offThread++;
                            }
                            ran++;
                        })
                            .ok());
        }
    });
    runUntil([&] { return ran.load() == 100; });
    poster.join();
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(offThread.load(), 0);
}

TEST_F(LauncherOnScreen, CloseRequestsAskTheHook)
{
    ASSERT_TRUE(window->show().ok());
    int asked = 0;
    bool keep = true;
    ASSERT_TRUE(window->window()
                    .onCloseRequested([&] {
                        asked++;
                        return keep;
                    })
                    .ok());
    bool sent = false;
    runUntil([&] {
        std::optional<testx::WindowInfo> shown = launcherWindow();
        if (shown && !sent) {
            sent = x->sendCloseRequest(shown->id);
        }
        return asked == 1;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(window->window().isVisible());

    // Now the hook lets it go: the window hides.
    keep = false;
    sent = false;
    runUntil([&] {
        std::optional<testx::WindowInfo> shown = launcherWindow();
        if (shown && !sent) {
            sent = x->sendCloseRequest(shown->id);
        }
        return asked == 2 && !window->window().isVisible();
    });
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(window->window().isVisible());
}

// At scale 1.25 the app tiles' edges fall on fractions of a pixel: each
// tile's four corners still show the window's background in the outermost
// pixels of the tile, along both edges, with no line of the picture under
// the tile's veil there.
TEST_F(LauncherOnScreenScaled, AppTilesKeepTheirRoundCorners)
{
    kivo_launcher::ItemRow plain;
    plain.id = "0";
    plain.title = "원격하기";
    plain.value = "Desktop";
    plain.action = "launch-app";
    plain.enabled = true;
    kivo_launcher::ItemRow usb = plain;
    usb.id = "1";
    usb.title = "가상 키보드 마우스로\n원격하기";
    usb.virtualUsb = true;
    window->set_logged_in(true);
    window->set_item_rows({plain, usb});
    window->set_page("apps");
    ASSERT_TRUE(window->show().ok());
    const QImage image = shoot(QStringLiteral("launcher-apps-scale-1.25.png"));
    ASSERT_FALSE(image.isNull());
    const std::optional<testx::WindowInfo> shown = launcherWindow();
    ASSERT_TRUE(shown);
    constexpr double kScale = 1.25;
    ASSERT_EQ(shown->width, int(800 * kScale)) << "the scale was not taken";

    const std::vector<kivo_ui_test::Element> elements = kivo_ui_test::elementsOf(window->window());
    const QRgb background = qRgb(0x10, 0x16, 0x25);
    for (const std::string& title : {plain.title, usb.title}) {
        const std::vector<const kivo_ui_test::Element*> tiles = kivo_ui_test::findByLabel(elements, title, "rectangle");
        ASSERT_EQ(tiles.size(), 1u) << title;
        const kivo_ui_test::Element& tile = *tiles[0];
        // The outermost pixels the tile reaches into, on the screen.
        const int left = shown->x + int(std::floor(tile.x * kScale));
        const int top = shown->y + int(std::floor(tile.y * kScale));
        const int right = shown->x + int(std::ceil(tile.right() * kScale)) - 1;
        const int bottom = shown->y + int(std::ceil(tile.bottom() * kScale)) - 1;
        const auto whole = [](double v) { return v == std::floor(v); };
        ASSERT_FALSE(whole(tile.x * kScale) && whole(tile.bottom() * kScale)) << "the tile's edges fall on whole pixels";
        std::vector<std::string> grey;
        for (const auto& [x, y, dx, dy] : {std::tuple {left, top, 1, 1}, {right, top, -1, 1}, {left, bottom, 1, -1},
                                            {right, bottom, -1, -1}}) {
            for (int step = 0; step < 3; step++) {
                for (const QPoint& p : {QPoint(x + dx * step, y), QPoint(x, y + dy * step)}) {
                    if (!testx::nearColour(image.pixel(p), background, 6)) {
                        grey.push_back(std::to_string(p.x()) + "," + std::to_string(p.y()) + " " +
                                       QString::number(image.pixel(p) & 0xFFFFFF, 16).toStdString());
                    }
                }
            }
        }
        EXPECT_TRUE(grey.empty()) << title << ": corner pixels that are not the window's background: "
                                  << grey.size() << ", the first " << (grey.empty() ? "" : grey.front());
    }
}
