// Two measurements of a whole stream at 1080p60 H.264 against the fake host
// on loopback.
//
// (1) The real program: `kivo stream` started as a user starts it, in a
// process of its own under a private home, measured from outside: its peak
// resident size (VmHWM of /proc/<pid>/status, read every 20 ms while it
// runs), its private and shared memory (smaps_rollup) after ten seconds of
// video, what of the shared part the software rasterizer's mappings (the GL
// driver and the X server's shared-memory images) are, how much of the
// private part the GL driver's and the Vulkan drivers' libraries hold, and
// the CPU time of the control stream's threads (ControlRecv, LossStats,
// ReqIdrFrame, CtrlAsyncCb, InvRefFrames, read from each thread's
// schedstat) as a share of one core. Rounds alternate between SDL on a
// private PulseAudio daemon (null sink) and SDL's dummy audio driver; a round
// counts only when the program rendered at least half the host's frame rate
// over the session and exited normally when the host ended the stream.
//
// (2) The latency in this process: from the moment the host sends the last
// datagram of a frame to the moment the session's renderer has presented
// that frame. Everything in between is the real client: the streaming
// core's receive, FEC and reassembly, the decode queue, software decoding
// and the SDL renderer in the stream window. The host
// (tests/fakes/gamestream_host, "--stream") logs the send time of every
// frame's last datagram on the monotonic clock; the renderer notes its
// present on the same clock. On loopback the datagram is in the client's
// socket within microseconds of its send.
//
// Needs an X display and the ffmpeg tool (the host encodes its fixture);
// see CMakeLists.txt for the command.

#include "backend/computermanager.h"
#include "backend/fakehost.h"
#include "backend/pinnedcertificates.h"
#include "cli/launchertestutil.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"
#include "streaming/video/ffmpeg-renderers/ffmpegvideodecoder.h"
#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"
#include "sessionbench.h"
#include "streamprocessrounds.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <QThreadPool>

extern "C" {
#include <libavutil/frame.h>
}

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace {

using sessionbench::percentile;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 60;
// Played for this long; the first second is left out as warm-up.
constexpr int kPlayMs = 12000;
constexpr int kWarmUpFrames = kFps;

std::mutex presentedMutex;
// Frame number -> monotonic microseconds of its present.
std::map<int64_t, double> presented;

double nowMicros()
{
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()) /
           1000.0;
}

// The SDL renderer, noting when each frame was presented. The frame's pts is
// its RTP time in milliseconds; the host stamps frame n with n / 60 s.
class TimedSdlRenderer : public SdlRenderer {
public:
    explicit TimedSdlRenderer(Overlay::OverlayController* overlay) : SdlRenderer(overlay) {}
    void renderFrame(AVFrame* frame) override
    {
        SdlRenderer::renderFrame(frame);
        const double end = nowMicros();
        const int64_t number = (frame->pts * kFps + 500) / 1000;
        std::lock_guard<std::mutex> lock(presentedMutex);
        presented.emplace(number, end);
    }
};

}

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1) {
        fprintf(stderr, "usage: %s [rounds]\n", argv[0]);
        return 2;
    }
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) {
        return 2;
    }
    sessionbench::prepareProcess(settingsDir, QStringLiteral("streamsession"));
    QGuiApplication app(argc, argv);
    if (!sessionbench::haveDisplay()) {
        return 2;
    }

    const int processFailed = measureStreamProcess(QStringLiteral(KIVO_EXECUTABLE), rounds);

    FakeHost fake({QStringLiteral("--stream"), QStringLiteral("--stream-size"),
                   QStringLiteral("%1x%2").arg(kWidth).arg(kHeight), QStringLiteral("--stream-fps"),
                   QString::number(kFps), QStringLiteral("--stream-frames"), QStringLiteral("120"),
                   QStringLiteral("--stream-pattern"), QStringLiteral("testsrc2"), QStringLiteral("--stream-bitrate"),
                   QStringLiteral("20M"), QStringLiteral("--stream-log-frames")},
                  true);
    PinnedCertificates::store(QStringLiteral("0123456789ABCDEF"), fake.certificate());

    StreamingPreferences prefs;
    sessionbench::softwareStreamPreferences(prefs, kWidth, kHeight, kFps, 20000);
    prefs.absoluteMouseMode = false;
    ComputerManager manager(&prefs);

    Session::setRendererFactoriesMaker([](Overlay::OverlayController* overlay) {
        RendererFactories factories = defaultRendererFactories(overlay);
        factories.makePlVk = []() -> IFFmpegRenderer* { return nullptr; };
        factories.makeSdl = [overlay]() -> IFFmpegRenderer* { return new TimedSdlRenderer(overlay); };
        return factories;
    });

    Outcome outcome = runLauncher(fake, QStringLiteral("Desktop"), &prefs, manager);
    if (outcome.session == nullptr) {
        fprintf(stderr, "no session: %s\n", qPrintable(outcome.failure));
        return 1;
    }
    QElapsedTimer sinceVideo;
    bool ended = false;
    outcome.session->execWithEventPump(nullptr, [&] {
        if (!sinceVideo.isValid() && !fake.events(QStringLiteral("video-start")).isEmpty()) {
            sinceVideo.start();
        }
        if (!ended && sinceVideo.isValid() && sinceVideo.elapsed() >= kPlayMs) {
            ended = fake.command(QJsonObject{{QStringLiteral("op"), QStringLiteral("end")},
                                             {QStringLiteral("how"), QStringLiteral("graceful")}});
        }
    });
    QThreadPool::globalInstance()->waitForDone(30000);
    outcome.session.reset();

    std::vector<double> latencies;
    int sent = 0;
    for (const QJsonObject& frame : fake.events(QStringLiteral("video-frame"))) {
        const int64_t number = frame.value(QStringLiteral("frame")).toInteger();
        const double lastSent = frame.value(QStringLiteral("last_sent")).toDouble() * 1e6;
        sent++;
        std::lock_guard<std::mutex> lock(presentedMutex);
        const auto it = presented.find(number);
        if (number > kWarmUpFrames && it != presented.end()) {
            latencies.push_back(it->second - lastSent);
        }
    }
    printf("stream session %dx%d@%d H.264, software decoding, SDL renderer, loopback\n", kWidth, kHeight, kFps);
    printf("frames sent %d, presented %zu, measured (after warm-up) %zu\n", sent, presented.size(), latencies.size());
    printf("last datagram sent -> frame presented: median %.0f us, p99 %.0f us, max %.0f us\n",
           percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0));
    return latencies.empty() || processFailed != 0 ? 1 : 0;
}
