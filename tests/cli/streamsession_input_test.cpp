// Local input in the whole-session tests: keys and the mouse typed through
// X into the stream window reach the host, and a key let go while another
// window held the keyboard is released on the host.

#include "streamsessionfixture.h"

#include <gtest/gtest.h>

namespace {

using namespace stream_session_test;

// Local input in the session's own stream window: xdotool types a key and
// moves the mouse through X as a keyboard and mouse would, the input handler
// the stream action installs turns them into input packets, and the host
// decodes them from its control stream.
TEST_F(StreamSessionTest, KeysAndMouseInTheStreamWindowReachTheHost)
{
    Session::setInputHandlerFactory(input::systemInputHandlerFactory());
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);

    const auto received = [&](const QString& packet) {
        for (const QJsonObject& event : fake->events(QStringLiteral("input"))) {
            if (event.value(QStringLiteral("packet")).toString() == packet) {
                return true;
            }
        }
        return false;
    };
    // The pointer's move reaches the host as a mouse packet of some form
    // (absolute or relative, by the mouse mode).
    const auto moveReceived = [&] {
        for (const QJsonObject& event : fake->events(QStringLiteral("input"))) {
            if (event.value(QStringLiteral("packet")).toString().startsWith(QStringLiteral("move "))) {
                return true;
            }
        }
        return false;
    };
    const auto xdotool = [&](const QStringList& arguments) {
        const testx::ToolResult result = testx::runTool(xvfb.display(), QStringLiteral("xdotool"), arguments);
        return result.finished && result.exitCode == 0;
    };
    const QString keyDown = QStringLiteral("key down code=0x8041 mods=0x00 flags=0x00");
    const QString keyUp = QStringLiteral("key up code=0x8041 mods=0x00 flags=0x00");
    std::optional<WindowInfo> window;
    bool typed = false;
    bool ended = false;
    qint64 typedAt = 0;
    play(*session, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs) {
            return;
        }
        if (!window) {
            window = streamWindow();
            if (!window) {
                ended = fake->command(endCommand("graceful"));
                return;
            }
        }
        if (!typed) {
            const QString id = QString::number(window->id);
            typed = xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}) &&
                    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), id, QStringLiteral("100"),
                             QStringLiteral("100")}) &&
                    xdotool({QStringLiteral("key"), QStringLiteral("a")}) &&
                    xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("--"), QStringLiteral("40"),
                             QStringLiteral("30")});
            typedAt = playedMs;
            if (!typed) {
                ended = fake->command(endCommand("graceful"));
            }
            return;
        }
        if ((received(keyDown) && received(keyUp) && moveReceived()) || playedMs - typedAt >= 10000) {
            ended = fake->command(endCommand("graceful"));
        }
    });
    ASSERT_TRUE(window.has_value()) << x->describeWindows();
    ASSERT_TRUE(typed) << "xdotool failed";
    EXPECT_TRUE(received(keyDown));
    EXPECT_TRUE(received(keyUp));
    EXPECT_TRUE(moveReceived());
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
}

// A key let go while another window held the keyboard: the stream window
// never sees the release (SDL still counts the key down), but the X server
// reports it up, so the host gets the key-up while the focus is still away.
TEST_F(StreamSessionTest, AKeyReleasedWhileAnotherWindowHeldTheKeyboardIsReleasedOnTheHost)
{
    Session::setInputHandlerFactory(input::systemInputHandlerFactory());
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);

    const auto received = [&](const QString& packet) {
        int count = 0;
        for (const QJsonObject& event : fake->events(QStringLiteral("input"))) {
            count += event.value(QStringLiteral("packet")).toString() == packet ? 1 : 0;
        }
        return count;
    };
    const auto xdotool = [&](const QStringList& arguments) {
        const testx::ToolResult result = testx::runTool(xvfb.display(), QStringLiteral("xdotool"), arguments);
        return result.finished && result.exitCode == 0;
    };
    const QString keyDown = QStringLiteral("key down code=0x8041 mods=0x00 flags=0x00");
    const QString keyUp = QStringLiteral("key up code=0x8041 mods=0x00 flags=0x00");
    enum class Step { Press, AwaitDown, TakeFocus, AwaitUp, Done };
    Step step = Step::Press;
    bool grabbed = false;
    bool releasedAway = false;
    bool upWhileAway = false;
    bool ended = false;
    qint64 stepStartedMs = 0;
    const auto finish = [&] {
        x->releaseKeyboardGrab();
        step = Step::Done;
        ended = fake->command(endCommand("graceful"));
    };
    play(*session, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs) {
            return;
        }
        switch (step) {
        case Step::Press: {
            const std::optional<WindowInfo> window = streamWindow();
            const QString id = window ? QString::number(window->id) : QString();
            if (!window || !xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}) ||
                !xdotool({QStringLiteral("keydown"), QStringLiteral("a")})) {
                finish();
                return;
            }
            step = Step::AwaitDown;
            stepStartedMs = playedMs;
            return;
        }
        case Step::AwaitDown:
            if (received(keyDown) > 0) {
                step = Step::TakeFocus;
            }
            else if (playedMs - stepStartedMs >= 10000) {
                finish();
            }
            return;
        case Step::TakeFocus:
            grabbed = x->grabKeyboardElsewhere();
            releasedAway = grabbed && xdotool({QStringLiteral("keyup"), QStringLiteral("a")});
            if (!releasedAway) {
                finish();
                return;
            }
            step = Step::AwaitUp;
            stepStartedMs = playedMs;
            return;
        case Step::AwaitUp:
            if (received(keyUp) > 0) {
                upWhileAway = true;
                finish();
            }
            else if (playedMs - stepStartedMs >= 5000) {
                finish();
            }
            return;
        case Step::Done:
            return;
        }
    });
    ASSERT_TRUE(ended);
    EXPECT_EQ(received(keyDown), 1);
    ASSERT_TRUE(grabbed) << "the server refused the keyboard grab";
    ASSERT_TRUE(releasedAway) << "xdotool failed";
    EXPECT_TRUE(upWhileAway) << "no key-up reached the host while the keyboard was away";
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
}

} // namespace
