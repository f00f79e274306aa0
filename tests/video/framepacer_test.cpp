// The frame pacer with a scripted renderer and a vertical-blank source the
// test steps by hand: queue caps, trimming, the waits and teardown; and the
// vsync source's monitor handling with a recording display kernel.

#include "streaming/video/ffmpeg-renderers/dxvsyncsource.h"
#include "streaming/video/ffmpeg-renderers/framepacer.h"

#include "videotestutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

using namespace videotest;

namespace {

// A vertical-blank source stepped by the test: tick() releases one blank
// and returns once the vsync thread waits for the next one.
class SteppedVsyncSource : public IVsyncSource {
public:
    bool initialize(SDL_Window*, int) override { return m_initializeResult; }
    bool hasOwnVsyncThread() override { return false; }

    void blockUntilVblank() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released > 0 || m_closed; });
        if (m_released > 0) {
            m_released--;
        }
        m_waiting = false;
    }

    // Releases one blank; returns when the thread is back waiting.
    bool tick()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_waiting; })) {
            return false;
        }
        m_released++;
        m_changed.notify_all();
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_released == 0 && m_waiting; });
    }

    // Lets the vsync thread run free (before the pacer is destroyed).
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    bool m_initializeResult = true;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_waiting = false;
    bool m_closed = false;
    int m_released = 0;
};

AVFrame* numberedFrame(int64_t number)
{
    AVFrame* frame = av_frame_alloc();
    frame->pts = number;
    frame->pkt_dts = SDL_GetTicks();
    return frame;
}

class PacerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (source != nullptr) {
            source->close();
        }
        pacer.reset();
    }

    // Pacing with the stepped source; the main thread renders (no render thread).
    void startPaced(int videoFps, int displayHz)
    {
        script.offMainThread = false;
        renderer = std::make_unique<ScriptedRenderer>(script, log);
        renderer->onRender = [this](AVFrame* frame) { renderedPts.push_back(frame->pts); };
        FramePacer::Hooks hooks;
        hooks.displayHz = displayHz;
        hooks.wakeMainThread = [this] {
            wakes++;
            return wakeQueued.load();
        };
        hooks.makeVsyncSource = [this](FramePacer*) {
            source = new SteppedVsyncSource();
            return source;
        };
        pacer = std::make_unique<FramePacer>(renderer.get(), &stats, hooks);
        ASSERT_TRUE(pacer->initialize(nullptr, videoFps, true));
        ASSERT_TRUE(pacer->hasVsyncSource());
        ASSERT_FALSE(pacer->hasRenderThread());
    }

    // No pacing; frames are rendered by a render thread or on the main thread.
    void startUnpaced(bool renderThread, int videoFps = 60)
    {
        script.offMainThread = renderThread;
        renderer = std::make_unique<ScriptedRenderer>(script, log);
        renderer->onRender = [this](AVFrame* frame) {
            renderedPts.push_back(frame->pts);
            if (gate) {
                gate();
            }
            if (arrivalsDuringDraw > 0) {
                enqueue(std::exchange(arrivalsDuringDraw, 0));
            }
        };
        FramePacer::Hooks hooks;
        hooks.displayHz = 60;
        hooks.wakeMainThread = [this] {
            wakes++;
            return wakeQueued.load();
        };
        pacer = std::make_unique<FramePacer>(renderer.get(), &stats, hooks);
        ASSERT_TRUE(pacer->initialize(nullptr, videoFps, false));
        ASSERT_EQ(pacer->hasRenderThread(), renderThread);
    }

    uint32_t dropped()
    {
        std::lock_guard<std::mutex> lock(stats.lock);
        return stats.window.framesDroppedByPacer;
    }

    uint32_t rendered()
    {
        std::lock_guard<std::mutex> lock(stats.lock);
        return stats.window.framesRendered;
    }

    void enqueue(int count)
    {
        for (int i = 0; i < count; i++) {
            pacer->enqueueFrame(numberedFrame(++nextPts));
        }
    }

    // The next draw finds `count` more frames handed over while it renders.
    void arriveDuringNextDraw(int count) { arrivalsDuringDraw = count; }

    bool waitFor(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    RendererScript script;
    std::shared_ptr<RendererLog> log = std::make_shared<RendererLog>();
    std::unique_ptr<ScriptedRenderer> renderer;
    SharedDecodeStats stats;
    std::unique_ptr<FramePacer> pacer;
    SteppedVsyncSource* source = nullptr;
    std::atomic<int> wakes{0};
    std::atomic<bool> wakeQueued{true};
    std::vector<int64_t> renderedPts;
    std::function<void()> gate;
    int arrivalsDuringDraw = 0;
    int64_t nextPts = 0;
};

TEST_F(PacerTest, FullQueuePushesOutTheOldestWithoutCountingADrop)
{
    startPaced(60, 60);
    enqueue(5);
    EXPECT_EQ(pacer->pacedDepth(), FramePacer::kMaxQueuedFrames);
    EXPECT_EQ(dropped(), 0u);

    // One blank: the backlog of 4 is cut to 1 (3 counted drops), the newest goes on.
    ASSERT_TRUE(source->tick());
    EXPECT_EQ(dropped(), 3u);
    EXPECT_EQ(pacer->pacedDepth(), 0u);
    EXPECT_EQ(wakes.load(), 1);
    pacer->drawOnMainThread();
    EXPECT_EQ(renderedPts, std::vector<int64_t>{5});
}

TEST_F(PacerTest, FastStreamKeepsOnePacedFrameUnlessTheQueueRanDry)
{
    startPaced(120, 60);

    enqueue(4);
    ASSERT_TRUE(source->tick());
    EXPECT_EQ(dropped(), 3u) << "a steady backlog is cut to one frame";

    // A blank with nothing queued: the queue ran dry, so a backlog of 3 is allowed.
    ASSERT_TRUE(source->tick());
    enqueue(4);
    ASSERT_TRUE(source->tick());
    EXPECT_EQ(dropped(), 4u);
    EXPECT_EQ(pacer->pacedDepth(), 2u);

    // Thirty blanks later (the half-second log at 60 Hz) the dry blank is forgotten.
    for (int i = 0; i < 30; i++) {
        enqueue(4);
        ASSERT_TRUE(source->tick());
    }
    const uint32_t before = dropped();
    enqueue(4);
    ASSERT_TRUE(source->tick());
    EXPECT_EQ(dropped() - before, 3u);
    EXPECT_EQ(pacer->pacedDepth(), 0u);
}

// At equal rates one frame per blank is the normal depth: a burst after it is
// a backlog, cut at once to the newest frame; only a blank that found the
// queue empty earns a backlog of up to three.
TEST_F(PacerTest, EqualRateStreamKeepsABacklogOnlyAfterTheQueueRanDry)
{
    startPaced(60, 60);
    for (int i = 0; i < 31; i++) {
        enqueue(1);
        ASSERT_TRUE(source->tick());
        pacer->drawOnMainThread();
    }
    ASSERT_EQ(dropped(), 0u);

    enqueue(2);
    ASSERT_TRUE(source->tick());
    pacer->drawOnMainThread();
    EXPECT_EQ(dropped(), 1u) << "the older frame of the burst would be shown a blank late";
    EXPECT_EQ(pacer->pacedDepth(), 0u);
    EXPECT_EQ(renderedPts.back(), 33);

    // A blank with nothing queued: now a backlog may build.
    ASSERT_TRUE(source->tick());
    enqueue(3);
    ASSERT_TRUE(source->tick());
    EXPECT_EQ(dropped(), 1u);
    EXPECT_EQ(pacer->pacedDepth(), 2u);
}

TEST_F(PacerTest, SlowStreamIsCutToOneFrameAtEveryBlank)
{
    startPaced(30, 60);
    for (int round = 0; round < 3; round++) {
        enqueue(3);
        ASSERT_TRUE(source->tick());
        EXPECT_EQ(dropped(), 2u * (round + 1)) << "round " << round;
        // An empty blank does not earn a backlog when the stream is slower than the display.
        ASSERT_TRUE(source->tick());
    }
}

// Frames handed to the main thread wake it once until a draw takes one; the
// draw takes the newest and counts the older ones as dropped, so neither
// wakes nor stale frames pile up ahead of the window's input.
TEST_F(PacerTest, MainThreadIsWokenOnceAndDrawsTheNewestFrame)
{
    startUnpaced(false);
    enqueue(3);
    EXPECT_EQ(wakes.load(), 1) << "one wake while a draw is pending";
    pacer->drawOnMainThread();
    EXPECT_EQ(renderedPts, (std::vector<int64_t>{3}));
    EXPECT_EQ(dropped(), 2u);
    EXPECT_EQ(pacer->readyDepth(), 0u);

    enqueue(2);
    EXPECT_EQ(wakes.load(), 2) << "the draw took its frame: the next frame wakes again";
    pacer->drawOnMainThread();
    EXPECT_EQ(renderedPts, (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(dropped(), 3u);

    // A draw that finds nothing still ends the pending wake.
    enqueue(1);
    pacer->drawOnMainThread();
    pacer->drawOnMainThread();
    enqueue(1);
    EXPECT_EQ(wakes.load(), 4);
    pacer->drawOnMainThread();

    // A wake that could not be queued is tried again by the next frame.
    wakeQueued = false;
    enqueue(1);
    wakeQueued = true;
    enqueue(1);
    EXPECT_EQ(wakes.load(), 6);
    pacer->drawOnMainThread();
    EXPECT_EQ(renderedPts.back(), 9);
    EXPECT_EQ(rendered() + dropped(), 9u) << "every frame is drawn or counted";
}

// Frames that arrive during a draw: the newest waits for the next draw, and
// the frame that arrived first in the draw wakes the main thread once.
TEST_F(PacerTest, KeepOneQueuedRendererKeepsExactlyOneWaitingFrame)
{
    script.attributes = ATTR_KEEP_ONE_QUEUED;
    startUnpaced(false);
    arriveDuringNextDraw(3);
    enqueue(1);
    pacer->drawOnMainThread();
    EXPECT_EQ(renderedPts, (std::vector<int64_t>{1}));
    EXPECT_EQ(pacer->readyDepth(), 1u);
    EXPECT_EQ(dropped(), 2u);
    EXPECT_EQ(wakes.load(), 2);
    pacer->drawOnMainThread();
    EXPECT_EQ(renderedPts, (std::vector<int64_t>{1, 4}));
}

TEST_F(PacerTest, RenderBacklogIsAllowedOnlyAfterTheQueueRanEmpty)
{
    startUnpaced(false);
    enqueue(1);
    pacer->drawOnMainThread(); // records a depth of 0
    arriveDuringNextDraw(4);
    enqueue(1);
    pacer->drawOnMainThread();
    EXPECT_EQ(dropped(), 2u) << "the queue ran empty in the last half second: two may wait";
    EXPECT_EQ(pacer->readyDepth(), 2u);

    // Without an empty render in the log the backlog is cut to nothing.
    PacerTest::TearDown();
    stats.window = DECODE_STATS_WINDOW{};
    startUnpaced(false);
    arriveDuringNextDraw(4);
    enqueue(1);
    pacer->drawOnMainThread();
    EXPECT_EQ(dropped(), 4u);
    EXPECT_EQ(pacer->readyDepth(), 0u);
}

TEST_F(PacerTest, RenderThreadTrimsWhatPiledUpWhileItRendered)
{
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inRender = false, open = false;
    gate = [&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        inRender = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    startUnpaced(true);
    enqueue(1);
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(5), [&] { return inRender; }));
    }
    enqueue(4);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
        gateChanged.notify_all();
    }
    ASSERT_TRUE(waitFor([&] { return rendered() + dropped() == 5; }));
    EXPECT_EQ(rendered(), 1u);
    EXPECT_EQ(dropped(), 4u);
    EXPECT_EQ(wakes.load(), 0) << "a render thread needs no main-thread wake";
    pacer->drawOnMainThread();
    EXPECT_EQ(rendered(), 1u) << "the main thread draws nothing while a render thread runs";
}

TEST_F(PacerTest, TeardownPresentsExactlyOnceAndReturnsPromptly)
{
    for (bool renderThread : {true, false}) {
        SCOPED_TRACE(renderThread ? "render thread" : "main thread");
        for (int round = 0; round < 25; round++) {
            log = std::make_shared<RendererLog>();
            startUnpaced(renderThread);
            if (round % 2 == 1) {
                enqueue(2);
            }
            const auto started = std::chrono::steady_clock::now();
            pacer.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            EXPECT_EQ(log->presentedRendered.load(), 1);
        }
    }
}

TEST_F(PacerTest, PacedTeardownStopsBothThreads)
{
    script.offMainThread = true;
    renderer = std::make_unique<ScriptedRenderer>(script, log);
    FramePacer::Hooks hooks;
    hooks.displayHz = 60;
    hooks.makeVsyncSource = [this](FramePacer*) {
        source = new SteppedVsyncSource();
        return source;
    };
    pacer = std::make_unique<FramePacer>(renderer.get(), &stats, hooks);
    ASSERT_TRUE(pacer->initialize(nullptr, 60, true));
    enqueue(2);
    ASSERT_TRUE(source->tick());
    ASSERT_TRUE(waitFor([&] { return rendered() == 1; }));
    source->close();
    pacer.reset();
    source = nullptr;
    EXPECT_EQ(log->presentedRendered.load(), 1);
}

TEST_F(PacerTest, FailingVsyncSourceLeavesFramesUnpaced)
{
    script.offMainThread = false;
    renderer = std::make_unique<ScriptedRenderer>(script, log);
    FramePacer::Hooks hooks;
    hooks.displayHz = 60;
    hooks.wakeMainThread = [this] {
        wakes++;
        return wakeQueued.load();
    };
    hooks.makeVsyncSource = [](FramePacer*) {
        auto* failing = new SteppedVsyncSource();
        failing->m_initializeResult = false;
        return failing;
    };
    SdlLogCapture capture;
    pacer = std::make_unique<FramePacer>(renderer.get(), &stats, hooks);
    ASSERT_TRUE(pacer->initialize(nullptr, 60, true));
    EXPECT_FALSE(pacer->hasVsyncSource());
    EXPECT_TRUE(capture.contains("Vsync source failed to initialize. Frame pacing will not be available!"));
    enqueue(1);
    EXPECT_EQ(wakes.load(), 1);
}

TEST(PacerWaits, LateFrameWaitFollowsTheRefreshRate)
{
    const std::pair<int, int> cases[] = {{60, 13}, {120, 5}, {144, 3}, {250, 1}, {251, 0}, {360, 0}, {0, 997}};
    for (const auto& [hz, wait] : cases) {
        EXPECT_EQ(FramePacer::lateFrameWaitMs(hz), wait) << hz << " Hz";
    }
}

// A display kernel that records the calls of the vsync source.
class RecordingKernel : public platform::DisplayKernel {
public:
    uintptr_t monitorForWindow(SDL_Window*) override { return monitor; }
    bool describeMonitor(uintptr_t m, platform::MonitorDescription* out, int* error) override
    {
        calls.push_back("describe " + std::to_string(m));
        if (failDescribe) {
            *error = 87;
            return false;
        }
        out->deviceName = "DISPLAY" + std::to_string(m);
        out->refreshHz = 60 * (int)m;
        return true;
    }
    uint32_t openAdapter(const std::string& name, platform::VblankAdapter* out) override
    {
        calls.push_back("open " + name);
        out->handle = ++nextHandle;
        return 0;
    }
    uint32_t closeAdapter(const platform::VblankAdapter& adapter) override
    {
        calls.push_back("close " + std::to_string(adapter.handle));
        return 0;
    }
    uint32_t waitForVerticalBlank(const platform::VblankAdapter& adapter) override
    {
        calls.push_back("wait " + std::to_string(adapter.handle));
        return 0;
    }

    uintptr_t monitor = 1;
    bool failDescribe = false;
    uint32_t nextHandle = 0;
    std::vector<std::string> calls;
};

TEST(DxVsyncSourceTest, FollowsTheWindowFromMonitorToMonitor)
{
    auto owned = std::make_unique<RecordingKernel>();
    RecordingKernel* kernel = owned.get();
    SdlLogCapture log;
    {
        DxVsyncSource source(nullptr, std::move(owned));
        ASSERT_TRUE(source.initialize(nullptr, 60));
        source.blockUntilVblank();
        source.blockUntilVblank();
        kernel->monitor = 2;
        source.blockUntilVblank();

        // A monitor that cannot be described: no wait, and retried next time.
        kernel->monitor = 3;
        kernel->failDescribe = true;
        source.blockUntilVblank();
        kernel->failDescribe = false;
        source.blockUntilVblank();
        EXPECT_EQ(kernel->calls, (std::vector<std::string>{
                                     "describe 1", "open DISPLAY1", "wait 1", "wait 1", "describe 2", "close 1",
                                     "open DISPLAY2", "wait 2", "describe 3", "describe 3", "close 2",
                                     "open DISPLAY3", "wait 3"}));
        kernel->calls.clear();
    }
    EXPECT_EQ(log.count("Monitor changed: DISPLAY1 60 Hz"), 1);
    EXPECT_EQ(log.count("Monitor changed: DISPLAY2 120 Hz"), 1);
    EXPECT_TRUE(log.contains("GetMonitorInfo() failed: 87"));
}

TEST(DxVsyncSourceTest, PlatformKernelIsOffUntilSwitchedOn)
{
    platform::setDisplayKernelEmulation(false);
    SdlLogCapture log;
    DxVsyncSource source(nullptr);
    EXPECT_FALSE(source.initialize(nullptr, 60));
    EXPECT_TRUE(log.contains("Failed to load gdi32.dll"));
}

}
