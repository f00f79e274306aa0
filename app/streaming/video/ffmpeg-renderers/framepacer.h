#pragma once

// Stands between the decoding thread and the frontend renderer: keeps at most
// a few decoded frames waiting and renders them, on its own "PacerRender"
// thread when the renderer allows, else on the main thread. The main thread
// is woken with the SDL user event 0, at most one of them pending at a time:
// a draw takes the newest frame, so events for the frames it skips would
// only stand in the window's queue ahead of its input. With pacing on and a
// vertical-blank source, a "PacerVsync" thread releases one frame per
// vertical blank. Old frames are thrown away whenever the queue depths show
// that frames pile up.

#include "streaming/video/ffmpeg-renderers/decodestats.h"
#include "streaming/video/ffmpeg-renderers/renderer.h"
#include "streaming/video/ffmpeg-renderers/vsyncsource.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

class FramePacer {
public:
    static constexpr size_t kMaxQueuedFrames = 4;

    // What tests and benchmarks replace: the vertical-blank source (null
    // when the platform offers none), the display's refresh rate (0: ask
    // SDL) and the main-thread wake (default: push SDL user event 0; false
    // when the event could not be queued, and the next frame tries again).
    struct Hooks {
        std::function<IVsyncSource*(FramePacer*)> makeVsyncSource;
        int displayHz = 0;
        std::function<bool()> wakeMainThread;
    };

    FramePacer(IFFmpegRenderer* renderer, SharedDecodeStats* stats);
    FramePacer(IFFmpegRenderer* renderer, SharedDecodeStats* stats, Hooks hooks);
    // Stops both threads and frees every queued frame.
    ~FramePacer();
    FramePacer(const FramePacer&) = delete;
    FramePacer& operator=(const FramePacer&) = delete;

    // True whether or not the threads could be created; false only when the
    // window cannot be inspected for pacing.
    bool initialize(SDL_Window* window, int videoFps, bool enablePacing);
    // "FFDecoder" thread: takes ownership of the frame.
    void enqueueFrame(AVFrame* frame);
    // Main thread, for the wake above: renders the newest waiting frame when
    // there is no render thread; the older ones are dropped (and counted).
    // Frames handed over from here on wake the main thread again.
    void drawOnMainThread();

    // How long the vsync thread waits for a late frame after a blank, in ms.
    static int lateFrameWaitMs(int displayHz);

    bool hasVsyncSource() const { return m_vsyncSource != nullptr; }
    bool hasRenderThread() const { return m_renderWorker != nullptr; }
    int displayHz() const { return m_displayHz; }
    size_t readyDepth();
    size_t pacedDepth();

private:
    static int renderThreadMain(void* self);
    static int vsyncThreadMain(void* self);
    void pacerRenderThread();
    void pacerVsyncThread();
    void handOverToRenderer(AVFrame* frame, std::unique_lock<std::mutex>& lock);
    void renderAndTrim(AVFrame* frame);
    // Frees the oldest frame of `queue` with the mutex released; counts a drop.
    void dropOldest(std::deque<AVFrame*>& queue, std::unique_lock<std::mutex>& lock);

    std::deque<AVFrame*> m_readyFrames;
    std::deque<AVFrame*> m_pacedFrames;
    std::deque<int> m_readyDepthLog;
    std::deque<int> m_pacedDepthLog;
    std::mutex m_queueMutex;
    std::condition_variable m_readyCondition;
    std::condition_variable m_pacedCondition;
    std::condition_variable m_vblankCondition;
    SDL_Thread* m_renderWorker = nullptr;
    SDL_Thread* m_vsyncWorker = nullptr;
    bool m_shuttingDown = false;
    // A main-thread wake is queued and its draw has not taken a frame yet.
    bool m_wakePending = false;
    std::unique_ptr<IVsyncSource> m_vsyncSource;
    IFFmpegRenderer* m_renderer;
    int m_videoFps = 0;
    int m_displayHz = 0;
    SharedDecodeStats* m_stats;
    int m_rendererAttributes = 0;
    Hooks m_hooks;
};
