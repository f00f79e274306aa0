// The stream window resized and switched in and out of full screen a few
// hundred times while the host's video plays through SDL's OpenGL renderer:
// SDL handles a size change inside its event pump (it rewrites the
// renderer's viewport there), so every call into the renderer must come from
// the thread that runs the window's loop; and the picture still moves
// afterwards, with the toolbar drawn over it. The renderer's calls are recorded on their way to SDL.

#include "streamsessionfixture.h"

#include "streaming/input/inputservices.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every thread that called into an SDL renderer, with its count of calls.
std::mutex g_rendererCallsLock;
std::map<std::thread::id, int> g_rendererCalls;
std::atomic<int> g_presents{0};
std::atomic<int> g_fullScreenSwitches{0};

void noteRendererCall()
{
    std::lock_guard<std::mutex> guard(g_rendererCallsLock);
    g_rendererCalls[std::this_thread::get_id()]++;
}

std::map<std::thread::id, int> rendererCalls()
{
    std::lock_guard<std::mutex> guard(g_rendererCallsLock);
    return g_rendererCalls;
}

void forgetRendererCalls()
{
    std::lock_guard<std::mutex> guard(g_rendererCallsLock);
    g_rendererCalls.clear();
    g_presents = 0;
    g_fullScreenSwitches = 0;
}

template <typename F>
F realSdl(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}

// The renderer's SDL calls, noted and passed on. The program's calls are
// linked to these definitions; SDL's calls inside its own library are not.
extern "C" SDL_Renderer* SDL_CreateRenderer(SDL_Window* window, int index, Uint32 flags)
{
    static const auto real = realSdl<SDL_Renderer* (*)(SDL_Window*, int, Uint32)>("SDL_CreateRenderer");
    noteRendererCall();
    return real(window, index, flags);
}

extern "C" void SDL_DestroyRenderer(SDL_Renderer* renderer)
{
    static const auto real = realSdl<void (*)(SDL_Renderer*)>("SDL_DestroyRenderer");
    noteRendererCall();
    real(renderer);
}

extern "C" SDL_Texture* SDL_CreateTexture(SDL_Renderer* renderer, Uint32 format, int access, int w, int h)
{
    static const auto real = realSdl<SDL_Texture* (*)(SDL_Renderer*, Uint32, int, int, int)>("SDL_CreateTexture");
    noteRendererCall();
    return real(renderer, format, access, w, h);
}

extern "C" SDL_Texture* SDL_CreateTextureFromSurface(SDL_Renderer* renderer, SDL_Surface* surface)
{
    static const auto real =
        realSdl<SDL_Texture* (*)(SDL_Renderer*, SDL_Surface*)>("SDL_CreateTextureFromSurface");
    noteRendererCall();
    return real(renderer, surface);
}

extern "C" void SDL_DestroyTexture(SDL_Texture* texture)
{
    static const auto real = realSdl<void (*)(SDL_Texture*)>("SDL_DestroyTexture");
    noteRendererCall();
    real(texture);
}

extern "C" int SDL_UpdateYUVTexture(SDL_Texture* texture, const SDL_Rect* rect, const Uint8* y, int yPitch,
                                    const Uint8* u, int uPitch, const Uint8* v, int vPitch)
{
    static const auto real =
        realSdl<int (*)(SDL_Texture*, const SDL_Rect*, const Uint8*, int, const Uint8*, int, const Uint8*, int)>(
            "SDL_UpdateYUVTexture");
    noteRendererCall();
    return real(texture, rect, y, yPitch, u, uPitch, v, vPitch);
}

extern "C" int SDL_GetRendererOutputSize(SDL_Renderer* renderer, int* w, int* h)
{
    static const auto real = realSdl<int (*)(SDL_Renderer*, int*, int*)>("SDL_GetRendererOutputSize");
    noteRendererCall();
    return real(renderer, w, h);
}

extern "C" int SDL_RenderClear(SDL_Renderer* renderer)
{
    static const auto real = realSdl<int (*)(SDL_Renderer*)>("SDL_RenderClear");
    noteRendererCall();
    return real(renderer);
}

extern "C" int SDL_RenderSetViewport(SDL_Renderer* renderer, const SDL_Rect* rect)
{
    static const auto real = realSdl<int (*)(SDL_Renderer*, const SDL_Rect*)>("SDL_RenderSetViewport");
    noteRendererCall();
    return real(renderer, rect);
}

extern "C" int SDL_RenderCopy(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* source,
                              const SDL_Rect* target)
{
    static const auto real =
        realSdl<int (*)(SDL_Renderer*, SDL_Texture*, const SDL_Rect*, const SDL_Rect*)>("SDL_RenderCopy");
    noteRendererCall();
    return real(renderer, texture, source, target);
}

extern "C" void SDL_RenderPresent(SDL_Renderer* renderer)
{
    static const auto real = realSdl<void (*)(SDL_Renderer*)>("SDL_RenderPresent");
    noteRendererCall();
    real(renderer);
    g_presents++;
}

extern "C" int SDL_SetWindowFullscreen(SDL_Window* window, Uint32 flags)
{
    static const auto real = realSdl<int (*)(SDL_Window*, Uint32)>("SDL_SetWindowFullscreen");
    g_fullScreenSwitches++;
    return real(window, flags);
}

namespace {

using namespace stream_session_test;

// How much of `area` differs between two screenshots, and how much of it is
// lit (brighter than near-black) in the second.
struct PictureLook {
    int changed = 0;
    int lit = 0;
    int pixels = 0;
};

PictureLook lookAt(const QImage& before, const QImage& after, const QRect& area)
{
    PictureLook look;
    const QRect inside = area.intersected(after.rect()).intersected(before.rect());
    for (int y = inside.top(); y <= inside.bottom(); y += 2) {
        for (int x = inside.left(); x <= inside.right(); x += 2) {
            const QRgb a = before.pixel(x, y);
            const QRgb b = after.pixel(x, y);
            look.pixels++;
            look.changed += testx::nearColour(a, b, 24) ? 0 : 1;
            look.lit += (qRed(b) > 40 || qGreen(b) > 40 || qBlue(b) > 40) ? 1 : 0;
        }
    }
    return look;
}

TEST_F(StreamSessionTest, ResizesAndFullScreenSwitchesDuringTheStreamKeepTheRendererOnTheWindowsThread)
{
    // SDL's OpenGL backend (Mesa's software rasterizer on this server), and a
    // picture that changes with every frame.
    qputenv("SDL_RENDER_DRIVER", "opengl");
    fake = std::make_unique<FakeHost>(
        QStringList{QStringLiteral("--stream"), QStringLiteral("--stream-size"),
                    QStringLiteral("%1x%2").arg(kVideoWidth).arg(kVideoHeight), QStringLiteral("--stream-pattern"),
                    QStringLiteral("testsrc")},
        true);
    PinnedCertificates::store(kFakeUuid, fake->certificate());
    // The full-screen key combination goes through the system's input handler.
    Session::setInputHandlerFactory(input::systemInputHandlerFactory());
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
    forgetRendererCalls();

    // Every third step switches full screen (Ctrl+Alt+Shift+X typed into the
    // window), the others resize the window through X, a step every 10 ms.
    // Every 15 steps, after a resize (which makes the session set up a new
    // renderer for the new size), the storm waits until frames are presented
    // again. (With no window manager on this server a switch alone changes
    // no size: the session sets up its renderer again at the next resize.)
#if defined(__SANITIZE_THREAD__)
    // The thread checker keeps at most 64 locks held by a thread, and Mesa's
    // GL driver leaves it, every few renderers it sets up, one it sees taken
    // and never given back: this build runs a fifth of the storm.
    constexpr int kSteps = 60;
#else
    constexpr int kSteps = 300;
#endif
    constexpr int kStepPauseMs = 10;
    constexpr int kCheckEvery = 15;
    constexpr int kPresentsAtCheck = 10;
    const QSize sizes[] = {{800, 450}, {500, 400}, {1000, 600}, {320, 240}, {700, 700}, {640, 360}};
    std::atomic<bool> stormDone{false};
    std::atomic<bool> stormFailed{false};
    std::atomic<int> switchesTyped{0};
    std::atomic<int> switchesHandled{0};
    std::atomic<int> resizes{0};
    // Per check: whether the frames came.
    std::vector<bool> drawnAtCheck;
    std::optional<PictureLook> picture;
    // Pixels of the toolbar handle's accent strip after the last resize.
    const QRgb kStripColour = qRgb(0x9b, 0xac, 0xff);
    int toolbarStrip = 0;
    std::optional<WindowInfo> window;
    std::thread storm;
    bool ended = false;
    const QString display = xvfb.display();
    const auto xdotool = [display](const QStringList& arguments) {
        const testx::ToolResult result = testx::runTool(display, QStringLiteral("xdotool"), arguments);
        return result.finished && result.exitCode == 0;
    };
    const auto runStorm = [&](unsigned long id) {
        testx::XClient own(display);
        const int switchesBefore = g_fullScreenSwitches.load();
        for (int step = 0; step < kSteps && own.connected(); step++) {
            if (step % 3 == 2) {
                if (!xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(id),
                              QStringLiteral("key"), QStringLiteral("ctrl+alt+shift+x")})) {
                    stormFailed = true;
                    break;
                }
                switchesTyped++;
            }
            else {
                const QSize& size = sizes[resizes++ % std::size(sizes)];
                own.resizeWindow(id, size.width(), size.height());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kStepPauseMs));
            if (step % kCheckEvery == kCheckEvery - 2) {
                const int from = g_presents.load();
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (g_presents.load() < from + kPresentsAtCheck && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(5ms);
                }
                drawnAtCheck.push_back(g_presents.load() >= from + kPresentsAtCheck);
            }
        }
        // Every switch typed has been handled (each a full-screen call), then
        // the window, windowed again, gets the video's size.
        const auto handledBy = std::chrono::steady_clock::now() + 20s;
        while (g_fullScreenSwitches.load() - switchesBefore < switchesTyped.load() &&
               std::chrono::steady_clock::now() < handledBy) {
            std::this_thread::sleep_for(20ms);
        }
        switchesHandled = g_fullScreenSwitches.load() - switchesBefore;
        own.resizeWindow(id, kVideoWidth, kVideoHeight);
        // The picture moves: two looks at the window, once it has presented
        // frames at its last size, differ.
        const int settledFrom = g_presents.load();
        const auto settledBy = std::chrono::steady_clock::now() + 10s;
        while (g_presents.load() < settledFrom + 30 && std::chrono::steady_clock::now() < settledBy) {
            std::this_thread::sleep_for(20ms);
        }
        std::optional<QImage> first = testx::screenshot(display, QString());
        for (int look = 0; look < 10 && first; look++) {
            std::optional<WindowInfo> now;
            for (const WindowInfo& w : own.topLevelWindows()) {
                if (w.id == id) {
                    now = w;
                }
            }
            const std::optional<QImage> next = testx::screenshot(
                display, look == 0 ? QStringLiteral(KIVO_SCREENSHOT_DIR "/stream_after_resizes.png") : QString());
            if (!now || !next) {
                break;
            }
            picture = lookAt(*first, *next, QRect(now->x, now->y, now->width, now->height));
            if (picture->changed > picture->pixels / 20) {
                break;
            }
        }
        // The toolbar is drawn by the renderer set up for the last size (its
        // picture did not change with the size, so nothing new was handed
        // over): its handle's accent strip (2 pixels high along its lower
        // edge) in the window's top-left corner, where the handle was placed
        // at 2 % of the window's size when it was shown.
        const auto toolbarBy = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            std::optional<WindowInfo> now;
            for (const WindowInfo& w : own.topLevelWindows()) {
                if (w.id == id) {
                    now = w;
                }
            }
            const std::optional<QImage> shot = testx::screenshot(display, QString());
            if (now && shot) {
                toolbarStrip = testx::countNear(*shot, QRect(now->x, now->y, 160, 160), kStripColour, 6);
            }
            if (toolbarStrip >= 16 || std::chrono::steady_clock::now() >= toolbarBy) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        stormDone = true;
    };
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
            storm = std::thread(runStorm, window->id);
            return;
        }
        if (stormDone) {
            ended = fake->command(endCommand("graceful"));
        }
    });
    if (storm.joinable()) {
        storm.join();
    }
    ASSERT_TRUE(window.has_value()) << x->describeWindows();
    ASSERT_FALSE(stormFailed) << "xdotool failed";
    EXPECT_EQ(resizes.load(), kSteps - kSteps / 3);
    EXPECT_EQ(switchesTyped.load(), kSteps / 3);
    EXPECT_EQ(switchesHandled.load(), switchesTyped.load()) << "full-screen switches handled";

    // One thread, the one that ran the window's loop, called the renderer.
    const std::map<std::thread::id, int> calls = rendererCalls();
    int offLoopThread = 0;
    for (const auto& [thread, count] : calls) {
        offLoopThread += thread == std::this_thread::get_id() ? 0 : count;
    }
    EXPECT_EQ(calls.size(), 1u) << "the renderer was called from " << calls.size() << " threads";
    EXPECT_EQ(offLoopThread, 0) << "renderer calls off the window's thread";
    EXPECT_GT(g_presents.load(), 0);

    // Frames were drawn all through the storm, and the picture still moves.
    EXPECT_EQ(drawnAtCheck, std::vector<bool>(kSteps / kCheckEvery, true)) << "checks without frames drawn";
    ASSERT_TRUE(picture.has_value()) << "no look at the picture";
    EXPECT_GT(picture->changed, picture->pixels / 20) << "the picture stands still";
    EXPECT_GT(picture->lit, picture->pixels / 2) << "the window is mostly dark";
    EXPECT_GE(toolbarStrip, 16) << "the toolbar is not drawn after the last resize";
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
}

} // namespace
