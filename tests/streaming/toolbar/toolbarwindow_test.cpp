// Clicks on the toolbar in a real X window: an SDL window on a private Xvfb
// server shows the toolbar's overlay picture over a plain "video" and hands
// its pointer events to the presenter, as the stream window does; xdotool
// moves and clicks the pointer through XTEST. A preset chosen on the menu is
// sent over a control stream to the fake host the way the session changes
// the bitrate live.

#include "streaming/toolbar/streamingtoolbar.h"
#include "streaming/toolbar/toolbaroverlay.h"

#include "core/controlstream.h"
#include "core/controltestutil.h"
#include "core/fakecontrolhost.h"
#include "support/xvfb.h"
#include "toolbartestsupport.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using stream_toolbar::StreamingToolbar;
using stream_toolbar::ToolbarPresenter;

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr QRgb kVideo = qRgb(0x20, 0x60, 0x30);

class ToolbarWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = testx::startDisplay(server, x);
        ASSERT_TRUE(missing.empty()) << missing;
        setenv("DISPLAY", server.display().toLocal8Bit().constData(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        // Plain X drawing: a GL framebuffer would add nothing to what the
        // test looks at.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        // The first click also gives the window its focus; it must count.
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window = SDL_CreateWindow("toolbar test", 0, 0, kWidth, kHeight, SDL_WINDOW_SHOWN);
        ASSERT_NE(window, nullptr) << SDL_GetError();
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
        ASSERT_NE(renderer, nullptr) << SDL_GetError();

        toolbar.setRebootAvailable(false);
        presenter.refresh({kWidth, kHeight, 1.0f, 30});
        toolbar.x = 100;
        toolbar.y = 80;
        presenter.refresh();
        ASSERT_TRUE(pumpUntil([&] { return windowOrigin().has_value(); }, 10s)) << x->describeWindows();
    }

    void TearDown() override
    {
        if (renderer != nullptr) {
            SDL_DestroyRenderer(renderer);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    // The window's top-left corner on the screen, once it is mapped.
    std::optional<QPoint> windowOrigin()
    {
        const auto info = x->waitForWindow([](const testx::WindowInfo& w) { return w.title == "toolbar test"; }, 0ms);
        if (!info) {
            return std::nullopt;
        }
        int wx = 0;
        int wy = 0;
        SDL_GetWindowPosition(window, &wx, &wy);
        return QPoint(wx, wy);
    }

    // One turn of the stream window's loop: pointer events to the toolbar,
    // then the video with the toolbar's overlay on top.
    void loopOnce()
    {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_MOUSEBUTTONDOWN: {
                const auto result = presenter.press(event.button.x, event.button.y, event.button.button);
                if (result.action) {
                    actions.push_back(*result.action);
                    perform(*result.action);
                }
                break;
            }
            case SDL_MOUSEBUTTONUP:
                presenter.release(event.button.x, event.button.y);
                break;
            case SDL_MOUSEMOTION:
                presenter.motion(event.motion.x, event.motion.y);
                break;
            default:
                break;
            }
        }
        SDL_SetRenderDrawColor(renderer, qRed(kVideo), qGreen(kVideo), qBlue(kVideo), 255);
        SDL_RenderClear(renderer);
        if (sink.current && sink.position) {
            SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, sink.current.get());
            if (texture != nullptr) {
                SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
                const SDL_Rect target{sink.position->first, sink.position->second, sink.current->w, sink.current->h};
                SDL_RenderCopy(renderer, texture, nullptr, &target);
                SDL_DestroyTexture(texture);
            }
        }
        SDL_RenderPresent(renderer);
    }

    // What the session does with a preset when the host already streams its
    // frame rate: ask for the bitrate at once (reason 2, an increase).
    void perform(int action)
    {
        const auto preset = stream_toolbar::toolbarPreset(action);
        if (preset && controlStarted) {
            sent.push_back(sendBitrateRequest(static_cast<uint32_t>(preset->bitrateKbps), 2, 0, 0));
        }
    }

    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            loopOnce();
            if (done()) {
                return true;
            }
            SDL_Delay(5);
        }
        return false;
    }

    // Runs xdotool while the loop keeps turning (the clicks arrive as X
    // events the loop must read); true when it exits with 0 in time.
    bool xdotool(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all{"xdotool"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0) {
            return false;
        }
        int status = -1;
        const bool finished = pumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10s);
        if (!finished) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    bool clickAt(int wx, int wy)
    {
        const QPoint origin = windowOrigin().value_or(QPoint());
        return xdotool({"mousemove", std::to_string(origin.x() + wx), std::to_string(origin.y() + wy), "click", "1"});
    }

    testx::XvfbServer server;
    std::unique_ptr<testx::XClient> x;
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    StreamingToolbar toolbar;
    toolbartest::RecordingSink sink;
    ToolbarPresenter presenter{toolbar, sink};
    std::vector<int> actions;
    std::vector<int> sent; // results of the bitrate requests
    bool controlStarted = false;
};

TEST_F(ToolbarWindowTest, ClickOpensTheMenuAndAPresetGoesToTheHost)
{
    // A running control stream to the fake host, with the product's
    // bitrate messages negotiated (feature 0x4).
    ControlConnection connection;
    connection.features = 0x04;
    FakeControlHost host({"--transport", "udp", "--bind", connection.hostIp, "--key", keyHex(connection),
                          "--encrypted", "--extended-iv"});
    connection.controlPort = static_cast<uint16_t>(host.port());
    ControlStages stages;
    ASSERT_EQ(stages.connect(connection), 0);
    controlStarted = true;

    ASSERT_TRUE(clickAt(126, 106)) << "xdotool click on the handle";
    ASSERT_TRUE(pumpUntil([&] { return toolbar.menuOpen(); }, 5s)) << "the click did not reach the toolbar";
    ASSERT_TRUE(sink.current);
    EXPECT_EQ(sink.current->h, 52 + 14 * 38);
    for (int i = 0; i < 5; ++i) {
        loopOnce();
    }

    // The menu is on the screen: its accent strip under the handle and a row
    // background, over the video.
    const auto shot = testx::screenshot(server.display(), QString());
    ASSERT_TRUE(shot.has_value());
    const QPoint origin = windowOrigin().value_or(QPoint());
    const auto at = [&](int wx, int wy) { return shot->pixel(origin.x() + wx, origin.y() + wy); };
    EXPECT_TRUE(testx::nearColour(at(200, 80 + 52), qRgb(0x9b, 0xac, 0xff), 3));
    EXPECT_TRUE(testx::nearColour(at(100 + 234, 80 + 52 + 3 * 38 + 19), qRgb(0x1b, 0x24, 0x39), 3));
    EXPECT_TRUE(testx::nearColour(at(500, 300), kVideo, 3)) << "the video around the toolbar";

    // The medium preset is row 2.
    ASSERT_TRUE(clickAt(100 + 120, 80 + 52 + 2 * 38 + 19));
    ASSERT_TRUE(pumpUntil([&] { return !actions.empty(); }, 5s)) << "the row click did not reach the toolbar";
    EXPECT_EQ(actions, std::vector<int>{stream_toolbar::ToolbarAction::kPresetMedium});
    EXPECT_EQ(toolbar.hoveredRow, 2) << "the pointer moved over the row first";
    EXPECT_EQ(sent, std::vector<int>{0});
    ASSERT_TRUE(host.waitForMessages(0x5505, 1, 5000)) << "no bitrate request reached the host";
    // 10000 kbps, reason 2, no loss, no round-trip time.
    EXPECT_EQ(hexOf(host.messagesOfType(0x5505)[0].payload), "0000271002000000");
}

TEST_F(ToolbarWindowTest, ClicksBesideTheToolbarGoToTheVideo)
{
    ASSERT_TRUE(clickAt(400, 400));
    for (int i = 0; i < 20; ++i) {
        loopOnce();
    }
    EXPECT_FALSE(toolbar.menuOpen());
    EXPECT_TRUE(actions.empty());
    // The same pointer does reach the handle.
    ASSERT_TRUE(clickAt(110, 90));
    EXPECT_TRUE(pumpUntil([&] { return toolbar.menuOpen(); }, 5s));
}

}
