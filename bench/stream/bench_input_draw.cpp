// Key and pointer latency through a whole stream while the window's thread
// draws, with SDL's renderer slowed to 30 ms per draw (slower than the 60 fps
// video: a weak GPU, a software rasterizer on a busy machine) beside the
// same renderer at its own pace, in the same run.
//
// The path is the one a user's keyboard and mouse take: an event sent
// through the X server's XTEST extension (as xdotool sends it) to the stream
// window, SDL's queue, the session's loop (which also draws the frames the
// pacer hands it), the input handler, the streaming core's control stream
// and loopback to the fake host (tests/fakes/gamestream_host, "--stream"),
// which notes on the monotonic clock when its reliable-UDP library handed
// each input message over. A sample runs from the moment the event is sent
// to the X server to that moment at the host.
//
// Each run plays a 640x360 60 fps H.264 stream and types `keys` keys (held
// 20-60 ms, 30-80 ms apart), a pointer move to a new position 10-30 ms after
// each key, then a burst of 50 characters at 500 a second. A run fails when
// a key reaches the host lost, twice or out of order, or the stuck-key probe
// lets a key go; positions the core merged into a later one (it sends only
// the newest of those that came while one waited) are counted. Rounds
// alternate which renderer goes first; the summary pools the rounds: p50,
// p90 and max per renderer, their ratio slow/fast, and the load average.
//
// Needs an X display, xdotool and the ffmpeg tool (the host encodes its
// fixture):
//   scripts/build bench && xvfb-run -a -s "-screen 0 1920x1080x24" build/bench/bench/stream/bench_input_draw [rounds] [keys]

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "backend/pinnedcertificates.h"
#include "cli/launchertestutil.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputservices.h"
#include "streaming/session.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
// After the preferences: the decoder's selection macros would rename their enumerators.
#include "cli/slowsdlrenderer.h"
#include "support/sdllogcapture.h"
#include "support/xvfb.h"

#include "sessionbench.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

namespace {

using sessionbench::percentile;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 60;
constexpr int kSlowDrawMs = 30;
constexpr int kBurstKeys = 50;
constexpr auto kBurstGap = std::chrono::microseconds(1000); // down and up: 500 characters a second
// The stream plays this long before the typing starts.
constexpr qint64 kSettleMs = 1500;
constexpr qint64 kArrivalLimitMs = 10000;

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double loadAverage()
{
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

QString keyPacket(char letter, bool down)
{
    return QStringLiteral("key %1 code=0x80%2 mods=0x00 flags=0x00")
        .arg(down ? QStringLiteral("down") : QStringLiteral("up"))
        .arg(int(QChar::fromLatin1(letter).toUpper().toLatin1()), 2, 16, QLatin1Char('0'));
}

// A position in a window of the video's shape, where the picture fills the
// window: the host gets it as it is, against the window's size.
QString movePacket(const testx::WindowInfo& window, int x, int y)
{
    return QStringLiteral("move abs %1 %2 ref %3 %4").arg(x).arg(y).arg(window.width).arg(window.height);
}

// What the typist sent, with the moment it asked the server to take it.
struct Sent {
    QString packet;
    double at = 0;
    bool burst = false;
};

struct Series {
    std::vector<double> keyMs;
    std::vector<double> moveMs;
    std::vector<double> burstMs;
    int mergedMoves = 0;
};

struct Run {
    Series latency;
    QString failure;
    double load = 0;
    double drawsPerSecond = 0;
};

// Sends the keys and moves through `x`, a connection of the typist's thread
// alone.
void type(testx::XClient& x, const testx::WindowInfo& window, int keys, unsigned seed, std::vector<Sent>* sent,
          QString* failure)
{
    std::mt19937 random(seed);
    const auto between = [&](int low, int high) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
    };
    const auto key = [&](char letter, bool down, bool burst) {
        const char name[2] = {letter, 0};
        const double at = monotonicSeconds();
        if (!x.fakeKey(name, down)) {
            *failure = QStringLiteral("the XTEST extension did not take a key");
            return false;
        }
        sent->push_back({keyPacket(letter, down), at, burst});
        return true;
    };
    for (int i = 0; i < keys; i++) {
        const char letter = char('a' + i % 26);
        if (!key(letter, true, false)) {
            return;
        }
        std::this_thread::sleep_for(between(20, 60));
        if (!key(letter, false, false)) {
            return;
        }
        std::this_thread::sleep_for(between(10, 30));
        // A new position each time, away from the toolbar in the top left
        // corner (it takes the pointer's moves over it) and from the centre,
        // where the pointer was when the window took it.
        const int px = window.width / 4 + (i * 37) % (window.width / 2);
        const int py = window.height / 4 + (i * 23) % (window.height / 2 - 2) + (i % 2);
        const double at = monotonicSeconds();
        if (!x.fakePointerMotion(window.x + px, window.y + py)) {
            *failure = QStringLiteral("the XTEST extension did not take a move");
            return;
        }
        sent->push_back({movePacket(window, px, py), at, false});
        std::this_thread::sleep_for(between(30, 80));
    }
    for (int i = 0; i < kBurstKeys; i++) {
        const char letter = char('a' + i % 26);
        if (!key(letter, true, true)) {
            return;
        }
        std::this_thread::sleep_for(kBurstGap);
        if (!key(letter, false, true)) {
            return;
        }
        std::this_thread::sleep_for(kBurstGap);
    }
}

// Matches what the host received with what was sent: keys one for one in
// order; each position by its first arrival, those that never came counted.
QString collect(const std::vector<Sent>& sent, const QList<QJsonObject>& inputs, Series* latency)
{
    std::vector<std::pair<QString, double>> keys;
    std::map<QString, double> moves;
    for (const QJsonObject& input : inputs) {
        const QString packet = input.value(QStringLiteral("packet")).toString();
        const double received = input.value(QStringLiteral("received")).toDouble();
        if (packet.startsWith(QStringLiteral("key "))) {
            keys.emplace_back(packet, received);
        }
        else if (packet.startsWith(QStringLiteral("move abs "))) {
            moves.emplace(packet, received);
        }
    }
    size_t nextKey = 0;
    for (const Sent& s : sent) {
        if (s.packet.startsWith(QStringLiteral("move "))) {
            const auto it = moves.find(s.packet);
            if (it == moves.end()) {
                // The core sends the newest position of those that came
                // while one waited to be sent: a stalled sending thread
                // merges them.
                latency->mergedMoves++;
                continue;
            }
            latency->moveMs.push_back((it->second - s.at) * 1000);
            continue;
        }
        if (nextKey >= keys.size()) {
            return QStringLiteral("key event %1 (\"%2\") never reached the host").arg(nextKey).arg(s.packet);
        }
        if (keys[nextKey].first != s.packet) {
            return QStringLiteral("key packet %1 is \"%2\", sent was \"%3\"")
                .arg(nextKey)
                .arg(keys[nextKey].first, s.packet);
        }
        (s.burst ? latency->burstMs : latency->keyMs).push_back((keys[nextKey].second - s.at) * 1000);
        nextKey++;
    }
    if (nextKey != keys.size()) {
        return QStringLiteral("%1 more key packets than key events").arg(keys.size() - nextKey);
    }
    return {};
}

Run runSession(FakeHost& fake, StreamingPreferences& prefs, ComputerManager& manager, testx::XClient& x,
               DrawCounter& draws, int drawMs, int keys, unsigned seed)
{
    Run run;
    run.load = loadAverage();
    draws.drawMs = drawMs;
    draws.started = 0;
    draws.offWindowThread = 0;
    draws.windowThread = SDL_ThreadID();
    testsupport::SdlLogCapture log;
    Outcome outcome = runLauncher(fake, QStringLiteral("Desktop"), &prefs, manager);
    if (outcome.session == nullptr) {
        run.failure = QStringLiteral("no session: ") + outcome.failure;
        return run;
    }
    const int inputsBefore = fake.events(QStringLiteral("input")).size();
    const int startsBefore = fake.events(QStringLiteral("video-start")).size();

    // Opened here: Xlib's error handler is process-wide.
    testx::XClient keyboard(qEnvironmentVariable("DISPLAY"));
    std::vector<Sent> sent;
    QString typistFailure;
    std::thread typist;
    std::atomic<bool> typed{false};
    QElapsedTimer sinceVideo;
    QElapsedTimer typing;
    int drawsAtStart = 0;
    qint64 typedAtMs = -1;
    qint64 allArrivedAtMs = -1;
    qint64 nextLookMs = 0;
    bool ended = false;
    const auto end = [&](const QString& why) {
        if (run.failure.isEmpty()) {
            run.failure = why;
        }
        ended = fake.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("end")},
                                         {QStringLiteral("how"), QStringLiteral("graceful")}});
    };
    outcome.session->execWithEventPump(nullptr, [&] {
        if (ended) {
            return;
        }
        if (!sinceVideo.isValid() && fake.events(QStringLiteral("video-start")).size() > startsBefore) {
            sinceVideo.start();
        }
        if (!sinceVideo.isValid() || sinceVideo.elapsed() < kSettleMs) {
            return;
        }
        if (!typist.joinable()) {
            const std::optional<testx::WindowInfo> window = x.waitForWindow(
                [](const testx::WindowInfo& w) { return w.width >= kWidth / 2 && w.height >= 100; },
                std::chrono::seconds(5));
            if (!window) {
                end(QStringLiteral("no stream window"));
                return;
            }
            if (window->width * kHeight != window->height * kWidth) {
                end(QStringLiteral("the window is %1x%2, not of the video's shape").arg(window->width).arg(window->height));
                return;
            }
            const QString id = QString::number(window->id);
            const testx::ToolResult focused = testx::runTool(
                qEnvironmentVariable("DISPLAY"), QStringLiteral("xdotool"),
                {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
            if (!focused.finished || focused.exitCode != 0) {
                end(QStringLiteral("xdotool could not focus the stream window"));
                return;
            }
            drawsAtStart = draws.started.load();
            typing.start();
            typist = std::thread([&, window = *window] {
                type(keyboard, window, keys, seed, &sent, &typistFailure);
                typed = true;
            });
            return;
        }
        if (!typed) {
            return;
        }
        if (typedAtMs < 0) {
            typedAtMs = typing.elapsed();
            run.drawsPerSecond = (draws.started.load() - drawsAtStart) * 1000.0 / double(std::max<qint64>(typedAtMs, 1));
        }
        // The host's log is read at most every 100 ms: this runs on the loop's thread.
        if (typing.elapsed() < nextLookMs) {
            return;
        }
        nextLookMs = typing.elapsed() + 100;
        const auto isKey = [](const QString& packet) { return packet.startsWith(QStringLiteral("key ")); };
        const int keysSent = int(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return isKey(s.packet); }));
        const QList<QJsonObject> inputs = fake.events(QStringLiteral("input"));
        int keysArrived = 0;
        for (int i = inputsBefore; i < inputs.size(); i++) {
            keysArrived += isKey(inputs[i].value(QStringLiteral("packet")).toString()) ? 1 : 0;
        }
        if (keysArrived >= keysSent) {
            // An extra packet would come within a few draws.
            if (allArrivedAtMs < 0) {
                allArrivedAtMs = typing.elapsed();
            }
            if (typing.elapsed() - allArrivedAtMs >= 300) {
                end({});
            }
        }
        else if (typing.elapsed() - typedAtMs > kArrivalLimitMs) {
            end(QStringLiteral("%1 of %2 key events reached the host").arg(keysArrived).arg(keysSent));
        }
    });
    if (typist.joinable()) {
        typist.join();
    }
    QThreadPool::globalInstance()->waitForDone(30000);
    outcome.session.reset();

    if (run.failure.isEmpty() && !typistFailure.isEmpty()) {
        run.failure = typistFailure;
    }
    if (run.failure.isEmpty() && draws.offWindowThread.load() != 0) {
        run.failure = QStringLiteral("frames drawn off the window's thread");
    }
    if (run.failure.isEmpty() && log.contains(QStringLiteral("Releasing key"))) {
        run.failure = QStringLiteral("the stuck-key probe let a key go");
    }
    if (run.failure.isEmpty()) {
        const QList<QJsonObject> inputs = fake.events(QStringLiteral("input")).mid(inputsBefore);
        run.failure = collect(sent, inputs, &run.latency);
    }
    return run;
}

void printLine(const char* what, const std::vector<double>& slow, const std::vector<double>& fast)
{
    const double s50 = percentile(slow, 0.5), s90 = percentile(slow, 0.9), sMax = percentile(slow, 1.0);
    const double f50 = percentile(fast, 0.5), f90 = percentile(fast, 0.9), fMax = percentile(fast, 1.0);
    printf("%-13s fast p50 %6.1f p90 %6.1f max %6.1f ms | slow p50 %6.1f p90 %6.1f max %6.1f ms | "
           "slow/fast %.2f %.2f %.2f (%zu samples each)\n",
           what, f50, f90, fMax, s50, s90, sMax, f50 > 0 ? s50 / f50 : 0, f90 > 0 ? s90 / f90 : 0,
           fMax > 0 ? sMax / fMax : 0, std::min(slow.size(), fast.size()));
}

}

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 3;
    const int keys = argc > 2 ? atoi(argv[2]) : 60;
    if (rounds < 1 || keys < 10) {
        fprintf(stderr, "usage: %s [rounds >= 1] [keys >= 10]\n", argv[0]);
        return 2;
    }
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) {
        return 2;
    }
    sessionbench::prepareProcess(settingsDir, QStringLiteral("inputdraw"));
    QGuiApplication app(argc, argv);
    if (!sessionbench::haveDisplay()) {
        return 2;
    }
    testx::XClient x(qEnvironmentVariable("DISPLAY"));
    if (!x.connected()) {
        fprintf(stderr, "cannot connect to the X display\n");
        return 2;
    }

    FakeHost fake({QStringLiteral("--stream"), QStringLiteral("--stream-size"),
                   QStringLiteral("%1x%2").arg(kWidth).arg(kHeight), QStringLiteral("--stream-fps"),
                   QString::number(kFps)},
                  true);
    PinnedCertificates::store(QStringLiteral("0123456789ABCDEF"), fake.certificate());
    const ShortSessionWaits shortWaits;

    StreamingPreferences prefs;
    sessionbench::softwareStreamPreferences(prefs, kWidth, kHeight, kFps, 4000);
    // Each position reaches the host as itself.
    prefs.absoluteMouseMode = true;
    ComputerManager manager(&prefs);

    DrawCounter draws;
    Session::setInputHandlerFactory(input::systemInputHandlerFactory());
    Session::setRendererFactoriesMaker([&draws](Overlay::OverlayController* overlay) {
        RendererFactories factories = defaultRendererFactories(overlay);
        factories.makePlVk = []() -> IFFmpegRenderer* { return nullptr; };
        factories.makeSdl = [overlay, &draws]() -> IFFmpegRenderer* { return new SlowSdlRenderer(overlay, &draws); };
        return factories;
    });

    printf("XTEST event -> stream window's loop -> input packet at the fake host, %dx%d@%d H.264 stream,\n"
           "%d keys with a pointer move after each, then %d characters at 500 a second; %d rounds\n",
           kWidth, kHeight, kFps, keys, kBurstKeys, rounds);
    Series fast;
    Series slow;
    int failed = 0;
    for (int round = 1; round <= rounds; round++) {
        for (int turn = 0; turn < 2; turn++) {
            const bool slowTurn = (round + turn) % 2 == 0;
            Run run = runSession(fake, prefs, manager, x, draws, slowTurn ? kSlowDrawMs : 0, keys,
                                 unsigned(round * 2 + turn));
            const char* name = slowTurn ? "slow (30 ms)" : "fast";
            if (!run.failure.isEmpty()) {
                printf("round %d %-12s load %5.2f FAILED: %s\n", round, name, run.load, qPrintable(run.failure));
                failed++;
                continue;
            }
            printf("round %d %-12s load %5.2f draws %4.1f/s  key p50 %6.1f p90 %6.1f max %6.1f ms  move p50 %6.1f "
                   "p90 %6.1f max %6.1f ms (%d merged)  burst max %6.1f ms\n",
                   round, name, run.load, run.drawsPerSecond, percentile(run.latency.keyMs, 0.5),
                   percentile(run.latency.keyMs, 0.9), percentile(run.latency.keyMs, 1.0),
                   percentile(run.latency.moveMs, 0.5), percentile(run.latency.moveMs, 0.9),
                   percentile(run.latency.moveMs, 1.0), run.latency.mergedMoves, percentile(run.latency.burstMs, 1.0));
            Series& pooled = slowTurn ? slow : fast;
            pooled.keyMs.insert(pooled.keyMs.end(), run.latency.keyMs.begin(), run.latency.keyMs.end());
            pooled.moveMs.insert(pooled.moveMs.end(), run.latency.moveMs.begin(), run.latency.moveMs.end());
            pooled.burstMs.insert(pooled.burstMs.end(), run.latency.burstMs.begin(), run.latency.burstMs.end());
            pooled.mergedMoves += run.latency.mergedMoves;
        }
    }
    Session::setRendererFactoriesMaker({});
    Session::setInputHandlerFactory({});
    printf("pooled over the rounds, load average now %.2f:\n", loadAverage());
    printLine("key", slow.keyMs, fast.keyMs);
    printLine("pointer move", slow.moveMs, fast.moveMs);
    printf("%-13s fast %d, slow %d merged into a later one by the core\n", "", fast.mergedMoves, slow.mergedMoves);
    printLine("burst key", slow.burstMs, fast.burstMs);
    return failed == 0 && !fast.keyMs.empty() && !slow.keyMs.empty() ? 0 : 1;
}
