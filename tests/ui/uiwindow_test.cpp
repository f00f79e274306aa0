// The UI bridge with the windowing backend (winit, software renderer) on a
// private Xvfb server: the event loop and its timers.

#include "support/xvfb.h"
#include "ui/bridge/kivoui.h"

#include <gtest/gtest.h>

#include <QImage>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace {

// The backend keeps its X connection until the process ends, after each
// test has stopped its server: writes to it must fail, not kill the test.
class IgnoreBrokenPipes : public ::testing::Environment {
public:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

const auto* const kIgnoreBrokenPipes = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipes);

using kivo_ui::Component;
using kivo_ui::Definition;
using kivo_ui::Status;

// Starts a private Xvfb server as the display of the windows made next (the
// backend connects to it when the first window exists).
void useNewDisplay(testx::XvfbServer& server)
{
    ASSERT_TRUE(testx::toolAvailable(QStringLiteral("Xvfb"))) << "Xvfb is missing; run scripts/setup";
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    setenv("DISPLAY", server.display().toLocal8Bit().constData(), 1);
    unsetenv("SLINT_BACKEND");
}

// Compiles `source`, whose window component is `name`, and makes a window
// of it.
void makeWindow(const char* source, const char* name, Definition& definition, Component& window)
{
    const Status compiled = Definition::compile(source, "tests/w.slint", name, definition);
    ASSERT_TRUE(compiled.ok()) << compiled.message();
    ASSERT_TRUE(definition.create(window).ok());
}

class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(useNewDisplay(server));
        const Status compiled = Definition::compile(
            "export component W inherits Window { title: \"loop\"; width: 120px; height: 60px; }", "tests/w.slint",
            "W", definition);
        ASSERT_TRUE(compiled.ok()) << compiled.message();
        const Status created = definition.create(window);
        ASSERT_TRUE(created.ok()) << created.message();
        ASSERT_TRUE(window.show().ok());
    }

    testx::XvfbServer server;
    Definition definition;
    Component window;
};

TEST_F(EventLoopTest, RepeatingTimerRunsUntilTheLoopIsQuit)
{
    int ticks = 0;
    kivo_ui::Timer timer;
    ASSERT_TRUE(timer
                    .start(true, 10,
                           [&ticks]() {
                               if (++ticks == 3) {
                                   kivo_ui::quitEventLoop();
                               }
                           })
                    .ok());
    EXPECT_TRUE(timer.running());
    kivo_ui::Timer guard;
    ASSERT_TRUE(guard.start(false, 20000, []() { kivo_ui::quitEventLoop(); }).ok());

    const Status status = kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(timer.running());
    timer.stop();
    EXPECT_FALSE(timer.running());
    EXPECT_TRUE(window.isVisible());
}

// A program that puts its window up before the rest of its start-up: the
// call returns with the window's first frame on the screen (read back from
// the server through a connection of the test's own), and the event loop
// runs again afterwards as usual.
TEST(FirstFrameTest, ShowUntilDrawnReturnsWithTheFirstFrameOnTheScreen)
{
    testx::XvfbServer server;
    ASSERT_NO_FATAL_FAILURE(useNewDisplay(server));
    Definition definition;
    ASSERT_TRUE(Definition::compile("export component W inherits Window { title: \"first frame\"; width: 200px; "
                                    "height: 100px; background: #2a6f3c; }",
                                    "tests/w.slint", "W", definition)
                    .ok());
    Component window;
    ASSERT_TRUE(definition.create(window).ok());

    const Status shown = window.showUntilDrawn(20000);
    ASSERT_TRUE(shown.ok()) << shown.message();
    EXPECT_TRUE(window.isVisible());

    testx::XClient client(server.display());
    std::optional<testx::WindowInfo> found;
    for (const testx::WindowInfo& info : client.topLevelWindows()) {
        if (info.title == QLatin1String("first frame")) {
            found = info;
        }
    }
    ASSERT_TRUE(found.has_value()) << client.describeWindows();
    const std::optional<QImage> screen = testx::screenshot(server.display(), QString());
    ASSERT_TRUE(screen.has_value());
    const QRect area(found->x, found->y, found->width, found->height);
    ASSERT_GT(area.width() * area.height(), 0);
    EXPECT_GT(testx::countNear(*screen, area, qRgb(0x2a, 0x6f, 0x3c), 8), area.width() * area.height() * 9 / 10);

    bool ran = false;
    kivo_ui::Timer again;
    ASSERT_TRUE(again.start(false, 10, [&ran]() {
                         ran = true;
                         kivo_ui::quitEventLoop();
                     }).ok());
    kivo_ui::Timer guard;
    ASSERT_TRUE(guard.start(false, 20000, []() { kivo_ui::quitEventLoop(); }).ok());
    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    EXPECT_TRUE(ran);
}

using testx::Desktop;

class PointerTest : public ::testing::TestWithParam<Desktop> {};

INSTANTIATE_TEST_SUITE_P(Desktops, PointerTest, ::testing::Values(Desktop::BareX, Desktop::WindowManager),
                         [](const ::testing::TestParamInfo<Desktop>& info) { return testx::desktopName(info.param); });

// A window shown again under a pointer that rests elsewhere than where the
// window last saw it move (another window took its place and the keys
// meanwhile, as a stream's window does): after a jump of the pointer back to
// that old spot, the window's pointer sync shows the pointer over what is
// there, and a click there acts on it, not on what is where the window was
// entered.
TEST_P(PointerTest, AfterTheWindowCameBackUnderThePointerItShowsAndClicksWhereThePointerIs)
{
    ASSERT_TRUE(testx::toolAvailable(QStringLiteral("xdotool"))) << "xdotool is missing; run scripts/setup";
    testx::XvfbServer server;
    ASSERT_NO_FATAL_FAILURE(useNewDisplay(server));
    testx::XClient client(server.display());
    testx::WindowManager windowManager;
    if (GetParam() == Desktop::WindowManager) {
        std::string error;
        ASSERT_TRUE(windowManager.start(client, server.display(), error)) << error;
    }
    Definition definition;
    Component window;
    ASSERT_NO_FATAL_FAILURE(makeWindow("export component W inherits Window { title: \"pointer\"; width: 200px; "
                                       "height: 100px; callback clicked(int); out property <bool> left-hover: "
                                       "left.has-hover; HorizontalLayout { "
                                       "left := TouchArea { clicked => { root.clicked(1); } } "
                                       "TouchArea { clicked => { root.clicked(2); } } } }",
                                       "W", definition, window));
    std::vector<int> clicks;
    ASSERT_TRUE(window
                    .on("clicked",
                        [&clicks](std::span<const kivo_ui::Value> args) {
                            clicks.push_back(int(args[0].toNumber().value_or(0)));
                            return kivo_ui::Value();
                        })
                    .ok());
    ASSERT_TRUE(window.setPosition(0, 0).ok());
    ASSERT_TRUE(window.show().ok());
    // Another window, where the stream's shows, takes the window's place.
    Definition otherDefinition;
    Component other;
    ASSERT_NO_FATAL_FAILURE(makeWindow("export component O inherits Window { title: \"other\"; width: 200px; "
                                       "height: 100px; }",
                                       "O", otherDefinition, other));
    ASSERT_TRUE(other.setPosition(0, 0).ok());

    const auto xdotool = [&server](const QStringList& arguments) {
        const testx::ToolResult result = testx::runTool(server.display(), QStringLiteral("xdotool"), arguments);
        EXPECT_TRUE(result.finished && result.exitCode == 0) << arguments.join(QLatin1Char(' ')).toStdString();
    };
    // Where the window shows on the screen (a window manager frames it).
    std::vector<testx::WindowInfo> placed;
    const auto locate = [&] {
        const std::optional<testx::WindowInfo> found =
            client.waitForWindow([](const testx::WindowInfo& w) { return w.title == QLatin1String("pointer"); },
                                 std::chrono::seconds(5));
        ASSERT_TRUE(found.has_value()) << client.describeWindows();
        placed.push_back(*found);
    };
    // A move to (x, y) of the window where it was first placed.
    const auto moveTo = [&](int x, int y) {
        return placed.empty() ? QStringList()
                              : QStringList {QStringLiteral("mousemove"), QString::number(placed.front().x + x),
                                             QString::number(placed.front().y + y)};
    };
    const QStringList click {QStringLiteral("click"), QStringLiteral("1")};
    bool leftHover = false;
    // One step per tick of the loop, so that the window sees each step's
    // events before the next.
    const std::vector<std::function<void()>> steps = {
        [&] { locate(); },
        [&] { xdotool(moveTo(50, 50) + click); },
        [&] {
            window.hide();
            EXPECT_TRUE(other.show().ok());
        },
        [&] { xdotool(moveTo(150, 50)); },
        [&] {
            EXPECT_TRUE(other.hide().ok());
            EXPECT_TRUE(window.show().ok());
        },
        [&] { locate(); },
        [&] { xdotool(moveTo(50, 50)); },
        [&] {
            EXPECT_TRUE(window.syncPointer().ok());
            kivo_ui::Value hover;
            ASSERT_TRUE(window.get("left-hover", hover).ok());
            leftHover = hover.toBool().value_or(false);
        },
        [&] { xdotool(click); },
        [] {},
        [] { kivo_ui::quitEventLoop(); },
    };
    size_t next = 0;
    kivo_ui::Timer stepper;
    ASSERT_TRUE(stepper.start(true, 300, [&] {
                           if (next < steps.size()) {
                               steps[next++]();
                           }
                       }).ok());
    kivo_ui::Timer guard;
    ASSERT_TRUE(guard.start(false, 20000, []() { kivo_ui::quitEventLoop(); }).ok());
    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilQuit).ok());
    stepper.stop();
    EXPECT_EQ(next, steps.size());
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_TRUE(placed[0].x == placed[1].x && placed[0].y == placed[1].y)
        << "the window came back elsewhere: " << placed[1].x << "," << placed[1].y;
    EXPECT_TRUE(leftHover) << "the window shows the pointer where it was entered";
    EXPECT_EQ(clicks, (std::vector<int> {1, 1})) << "the second click went where the window was entered";
    window.hide();
}

TEST_F(EventLoopTest, HidingTheLastWindowEndsTheLoopInThatMode)
{
    bool hidden = false;
    kivo_ui::Timer hide;
    ASSERT_TRUE(hide.start(false, 50,
                           [this, &hidden]() {
                               hidden = true;
                               window.hide();
                           })
                    .ok());
    kivo_ui::Timer guard;
    ASSERT_TRUE(guard.start(false, 20000, []() { kivo_ui::quitEventLoop(); }).ok());

    ASSERT_TRUE(kivo_ui::runEventLoop(kivo_ui::LoopMode::UntilLastWindowClosed).ok());
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(window.isVisible());
}

}
