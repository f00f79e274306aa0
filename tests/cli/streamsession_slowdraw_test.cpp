// Local input while the stream's renderer is slower than the video: every
// frame takes longer to draw than a frame interval (a weak GPU, a software
// rasterizer on a busy machine), and the host's video stalls now and then
// and comes back in a burst, as it does over a real network. Keys and
// pointer moves typed through X, each while a draw is in progress (the
// slowed renderer holds that draw until the event is out), must still reach
// the host one by one, once each and in order, each handled with at most one
// draw between its arrival in the window's queue and its handling, and no
// key may be let go by the stuck-key probe. The renderer draws on the
// window's thread throughout.

#include "streamsessionfixture.h"

#include "slowsdlrenderer.h"
#include "streaming/input/inputservices.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "support/sdllogcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace stream_session_test;

// Each draw takes this long at least: 2.4 frame intervals of the 60 fps stream.
constexpr int kDrawMs = 40;
// How long the typist waits for a draw to begin: the video stalls for 120 ms
// at a time, and a draw under the thread checker on a busy machine may take
// a good part of a second.
constexpr auto kDrawWaitLimit = 5s;

// One key or pointer event, on its way in (`draws`: draws started when the
// server had sent it) or as handled by the loop (draws started by then).
struct InputMark {
    uint32_t type = 0;
    SDL_Keycode key = 0;
    int x = 0;
    int y = 0;
    int draws = 0;
};

// The system's input handler, noting every key and motion event the loop
// hands it (on the loop's thread).
class NotingInputHandler : public IStreamInputHandler {
public:
    NotingInputHandler(std::unique_ptr<IStreamInputHandler> inner, const DrawCounter* draws,
                       std::vector<InputMark>* handled)
        : m_inner(std::move(inner)), m_draws(draws), m_handled(handled)
    {
    }

    void processEvent(const SDL_Event& event) override
    {
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
            m_handled->push_back({event.type, event.key.keysym.sym, 0, 0, m_draws->started.load()});
        }
        else if (event.type == SDL_MOUSEMOTION) {
            m_handled->push_back({event.type, 0, event.motion.x, event.motion.y, m_draws->started.load()});
        }
        m_inner->processEvent(event);
    }

    void setWindow(SDL_Window* window) override { m_inner->setWindow(window); }
    int attachedGamepadMask() override { return m_inner->attachedGamepadMask(); }
    bool hasPressedInput() override { return m_inner->hasPressedInput(); }
    bool isCaptureActive() override { return m_inner->isCaptureActive(); }
    void setMouseCaptured(bool captured) override { m_inner->setMouseCaptured(captured); }
    void releaseAllKeys() override { m_inner->releaseAllKeys(); }
    void releaseStuckKeys() override { m_inner->releaseStuckKeys(); }
    void releaseStuckMouseButtons() override { m_inner->releaseStuckMouseButtons(); }
    void notifyFocusGained() override { m_inner->notifyFocusGained(); }
    void notifyFocusLost() override { m_inner->notifyFocusLost(); }
    void notifyMouseLeave() override { m_inner->notifyMouseLeave(); }
    void setKeyboardHookActive(bool active) override { m_inner->setKeyboardHookActive(active); }
    void updateKeyboardGrab() override { m_inner->updateKeyboardGrab(); }
    void applyPointerConfinement() override { m_inner->applyPointerConfinement(); }
    void runKeyCombo(int id) override { m_inner->runKeyCombo(id); }

private:
    std::unique_ptr<IStreamInputHandler> m_inner;
    const DrawCounter* m_draws;
    std::vector<InputMark>* m_handled;
};

QString keyPacket(char letter, bool down)
{
    return QStringLiteral("key %1 code=0x80%2 mods=0x00 flags=0x00")
        .arg(down ? QStringLiteral("down") : QStringLiteral("up"))
        .arg(int(QChar::fromLatin1(letter).toUpper().toLatin1()), 2, 16, QLatin1Char('0'));
}

TEST_F(StreamSessionTest, InputIsHandledWithinOneDrawWhileDrawingIsSlowerThanTheVideo)
{
    static const char kLetters[] = "abcdefghijklmnop";
    constexpr int kKeys = sizeof(kLetters) - 1;
    // The pointer moves after every third key.
    constexpr int kKeysPerMove = 3;

    // Absolute pointer mode: each position reaches the host as itself.
    prefs.absoluteMouseMode = true;
    DrawCounter draws;
    draws.drawMs = kDrawMs;
    std::vector<InputMark> handled;
    Session::setInputHandlerFactory([&](StreamingPreferences* p, int w, int h) -> std::unique_ptr<IStreamInputHandler> {
        return std::make_unique<NotingInputHandler>(input::systemInputHandlerFactory()(p, w, h), &draws, &handled);
    });
    Session::setRendererFactoriesMaker([&](Overlay::OverlayController* overlay) {
        RendererFactories factories = defaultRendererFactories(overlay);
        factories.makePlVk = []() -> IFFmpegRenderer* { return nullptr; };
        factories.makeSdl = [overlay, &draws]() -> IFFmpegRenderer* { return new SlowSdlRenderer(overlay, &draws); };
        return factories;
    });
    const struct ResetRenderers {
        ~ResetRenderers() { Session::setRendererFactoriesMaker({}); }
    } resetRenderers;
    testsupport::SdlLogCapture log;
    std::unique_ptr<Session> session = newSession();
    ASSERT_NE(session, nullptr);
    QueuedSignalSpy deletable(session.get(), &Session::readyForDeletion);
    draws.windowThread = SDL_ThreadID();

    const auto packets = [&](const QString& prefix) {
        QStringList found;
        for (const QJsonObject& event : fake->events(QStringLiteral("input"))) {
            const QString packet = event.value(QStringLiteral("packet")).toString();
            if (packet.startsWith(prefix)) {
                found.append(packet);
            }
        }
        return found;
    };
    const auto xdotool = [&](const QStringList& arguments) {
        const testx::ToolResult result = testx::runTool(xvfb.display(), QStringLiteral("xdotool"), arguments);
        return result.finished && result.exitCode == 0;
    };

    // The typist: an X connection and a thread of its own, as a keyboard and
    // a mouse are not paced by the program. The connection is opened here
    // (Xlib's error handler is process-wide) and used by the typist alone.
    testx::XClient keyboard(xvfb.display());
    ASSERT_TRUE(keyboard.connected());
    std::vector<InputMark> sent;
    bool typing = false;
    std::atomic<bool> typed{false};
    std::atomic<bool> typistFailed{false};
    std::atomic<bool> noDraw{false};
    std::thread typist;
    std::optional<WindowInfo> window;
    const auto type = [&] {
        // Each event goes out while a draw of its own is in progress: the
        // renderer holds that draw until the event is out.
        const auto sendDuringADraw = [&](const std::function<bool()>& send, InputMark mark) {
            const int draw = draws.waitForDrawInProgress(kDrawWaitLimit);
            if (draw == 0) {
                noDraw = true;
                return false;
            }
            const bool done = send();
            draws.endHeldDraw(draw);
            if (!done) {
                typistFailed = true;
                return false;
            }
            mark.draws = draw;
            sent.push_back(mark);
            return true;
        };
        for (int i = 0; i < kKeys; i++) {
            const char name[2] = {kLetters[i], 0};
            const SDL_Keycode key = SDL_Keycode(kLetters[i]);
            if (!sendDuringADraw([&] { return keyboard.fakeKey(name, true); }, {SDL_KEYDOWN, key}) ||
                !sendDuringADraw([&] { return keyboard.fakeKey(name, false); }, {SDL_KEYUP, key})) {
                break;
            }
            if (i % kKeysPerMove == kKeysPerMove - 1) {
                const int x = 100 + 30 * (i / kKeysPerMove);
                const int y = 120 + 10 * (i / kKeysPerMove);
                if (!sendDuringADraw([&] { return keyboard.fakePointerMotion(window->x + x, window->y + y); },
                                     {SDL_MOUSEMOTION, 0, x, y})) {
                    break;
                }
            }
        }
        typed = true;
    };

    bool ended = false;
    int drawsAtStart = 0;
    qint64 typedAt = -1;
    qint64 nextPauseMs = 0;
    qint64 nextLookMs = 0;
    play(*session, 1, [&](qint64 playedMs) {
        if (ended || playedMs < kPlayMs) {
            return;
        }
        if (!typing) {
            window = streamWindow();
            const QString id = window ? QString::number(window->id) : QString();
            if (!window || !xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}) ||
                !xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), id, QStringLiteral("60"),
                          QStringLiteral("60")})) {
                ended = fake->command(endCommand("graceful"));
                return;
            }
            drawsAtStart = draws.started.load();
            typing = true;
            typist = std::thread(type);
            return;
        }
        // The video stalls for 120 ms every 700 ms while the keys are typed:
        // the frames that come after a stall find the renderer idle.
        if (!typed && playedMs >= nextPauseMs) {
            fake->command(QJsonObject{{QStringLiteral("op"), QStringLiteral("pause-video")},
                                      {QStringLiteral("ms"), 120}});
            nextPauseMs = playedMs + 700;
        }
        if (typed && typedAt < 0) {
            typedAt = playedMs;
        }
        // The host's log is read at most every 100 ms: this runs on the loop's thread.
        if (typedAt < 0 || playedMs < nextLookMs) {
            return;
        }
        nextLookMs = playedMs + 100;
        const bool allThere = packets(QStringLiteral("key ")).size() >= 2 * kKeys &&
                              packets(QStringLiteral("move abs ")).size() >= kKeys / kKeysPerMove;
        if (allThere || playedMs - typedAt >= 10000) {
            ended = fake->command(endCommand("graceful"));
        }
    });
    if (typist.joinable()) {
        typist.join();
    }
    ASSERT_TRUE(window.has_value()) << x->describeWindows();
    ASSERT_TRUE(typing) << "xdotool failed";
    ASSERT_FALSE(typistFailed) << "the XTEST extension did not take an event";
    ASSERT_FALSE(noDraw) << "no draw began within " << kDrawWaitLimit.count() << " s while typing, after "
                         << sent.size() << " events";
    EXPECT_EQ(draws.offWindowThread.load(), 0) << "a frame was drawn off the window's thread";

    // Every key once, in order, and no key let go by the stuck-key probe.
    QStringList expectedKeys;
    for (int i = 0; i < kKeys; i++) {
        expectedKeys << keyPacket(kLetters[i], true) << keyPacket(kLetters[i], false);
    }
    EXPECT_EQ(packets(QStringLiteral("key ")), expectedKeys);
    EXPECT_FALSE(log.contains(QStringLiteral("Releasing key"))) << log.all().toStdString();

    // Each event handled with at most one draw begun since it was sent; and
    // every position reached the host.
    const QStringList moves = packets(QStringLiteral("move abs "));
    size_t nextHandled = 0;
    int worst = 0;
    for (const InputMark& event : sent) {
        SCOPED_TRACE(testing::Message() << "event " << (&event - sent.data()) << " type 0x" << std::hex
                                        << event.type << std::dec << " key " << event.key << " at " << event.x
                                        << "," << event.y);
        // Keys are looked for in order; a move from where the last key was found.
        size_t found = nextHandled;
        while (found < handled.size() && !(handled[found].type == event.type && handled[found].key == event.key &&
                                           handled[found].x == event.x && handled[found].y == event.y)) {
            found++;
        }
        ASSERT_LT(found, handled.size()) << "never handled";
        if (event.type != SDL_MOUSEMOTION) {
            nextHandled = found + 1;
        }
        else {
            EXPECT_TRUE(std::any_of(moves.begin(), moves.end(), [&](const QString& move) {
                return move.startsWith(QStringLiteral("move abs %1 %2 ").arg(event.x).arg(event.y));
            })) << "not at the host: " << moves.join(QStringLiteral("; ")).toStdString();
        }
        const int between = handled[found].draws - event.draws;
        worst = std::max(worst, between);
        EXPECT_LE(between, 1) << "draws begun between its arrival and its handling";
    }
    std::printf("draws while typing %d, most draws before an event was handled %d\n",
                draws.started.load() - drawsAtStart, worst);
    ASSERT_TRUE(deletable.size() == 1 || deletable.wait(kEndLimitMs));
}

} // namespace
