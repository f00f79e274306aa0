/*
 * Passes decoded frames from the decoder to the renderer through two short queues under
 * m_queueMutex. With a vertical-blank source, enqueueFrame fills m_pacedFrames and the vsync
 * thread moves one frame per blank into m_readyFrames; without one, enqueueFrame hands frames
 * straight to m_readyFrames. Ready frames are drawn by the render thread, or by drawOnMainThread
 * after a wake event. Logs of recent queue depths decide how many frames may wait before the
 * oldest are dropped and counted in the shared decode stats. The destructor joins the vsync thread
 * before the render thread.
 */
#include "streaming/video/ffmpeg-renderers/framepacer.h"

#include "platform/vblank.h"
#include "platform/windowevents.h"
#include "streaming/streamutils.h"
#include "streaming/video/ffmpeg-renderers/dxvsyncsource.h"

#include <SDL_syswm.h>

#include <algorithm>
#include <chrono>

namespace {

IVsyncSource* platformVsyncSource(FramePacer* pacer)
{
    // The display kernel's vertical-blank wait exists from Windows 8 on (or
    // where the platform layer stands in for it).
    if (!platform::displayKernelAvailable()) {
        // Returning null leaves the pacer without a source, so enqueueFrame hands frames to the
        // renderer directly.
        return nullptr;
    }
    return new DxVsyncSource(pacer);
}

bool pushRenderEvent()
{
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_USEREVENT;
    event.user.code = 0;
    // The wake counts as sent only when the push returns 1; any other result makes
    // handOverToRenderer clear m_wakePending so the next frame tries again.
    return platform::pushWindowEvent(&event) == 1;
}

}

FramePacer::FramePacer(IFFmpegRenderer* renderer, SharedDecodeStats* stats) : FramePacer(renderer, stats, Hooks{}) {}

FramePacer::FramePacer(IFFmpegRenderer* renderer, SharedDecodeStats* stats, Hooks hooks)
    : m_renderer(renderer), m_stats(stats), m_hooks(std::move(hooks))
{
    // Empty hooks fall back to the platform source and the SDL event wake, so tests set only what
    // they replace.
    if (!m_hooks.makeVsyncSource) {
        m_hooks.makeVsyncSource = platformVsyncSource;
    }
    if (!m_hooks.wakeMainThread) {
        m_hooks.wakeMainThread = pushRenderEvent;
    }
}

FramePacer::~FramePacer()
{
    {
        // Set under the mutex so a thread between its check and its wait
        // cannot miss the wake-up below.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_shuttingDown = true;
    }

    // The vsync thread is joined before m_vsyncSource is destroyed, since that thread calls into
    // it; both conditions are notified so neither of its waits has to run out its timeout.
    if (m_vsyncWorker != nullptr) {
        m_pacedCondition.notify_all();
        m_vblankCondition.notify_all();
        SDL_WaitThread(m_vsyncWorker, nullptr);
        m_vsyncWorker = nullptr;
    }
    m_vsyncSource.reset();

    // Without a render thread the final present runs on the destroying thread; the render thread
    // presents by itself when its loop ends.
    if (m_renderWorker != nullptr) {
        m_readyCondition.notify_all();
        SDL_WaitThread(m_renderWorker, nullptr);
        m_renderWorker = nullptr;
    } else {
        m_renderer->presentRenderedFrame();
    }

    // Both threads have stopped here, so the remaining frames are freed without contention.
    for (AVFrame* frame : m_readyFrames) {
        av_frame_free(&frame);
    }
    m_readyFrames.clear();
    for (AVFrame* frame : m_pacedFrames) {
        av_frame_free(&frame);
    }
    m_pacedFrames.clear();
}

bool FramePacer::initialize(SDL_Window* window, int videoFps, bool enablePacing)
{
    m_videoFps = videoFps;
    // A displayHz hook above 0 overrides the rate read from the window.
    m_displayHz = m_hooks.displayHz > 0 ? m_hooks.displayHz : windowDisplayHz(window);
    m_rendererAttributes = m_renderer->attributeFlags();

    if (!enablePacing) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing disabled: target %d Hz with %d FPS stream",
                    m_displayHz, m_videoFps);
    } else {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Frame pacing: target %d Hz with %d FPS stream", m_displayHz,
                    m_videoFps);
        if (window != nullptr) {
            SDL_SysWMinfo info;
            SDL_VERSION(&info.version);
            if (!SDL_GetWindowWMInfo(window, &info)) {
                SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
                return false;
            }
        }
        m_vsyncSource.reset(m_hooks.makeVsyncSource(this));
        // A source that fails to initialize is dropped and initialize still returns true: frames
        // then bypass pacing.
        if (m_vsyncSource != nullptr && !m_vsyncSource->initialize(window, m_displayHz)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION,
                        "Vsync source failed to initialize. Frame pacing will not be available!");
            m_vsyncSource.reset();
        }
    }

    if (m_vsyncSource != nullptr) {
        m_vsyncWorker = SDL_CreateThread(vsyncThreadMain, "PacerVsync", this);
    }
    // Renderers that cannot render off the main thread are drawn by drawOnMainThread instead.
    if (m_renderer->canRenderOffMainThread()) {
        m_renderWorker = SDL_CreateThread(renderThreadMain, "PacerRender", this);
    }
    return true;
}

int FramePacer::renderThreadMain(void* self)
{
    static_cast<FramePacer*>(self)->pacerRenderThread();
    return 0;
}

int FramePacer::vsyncThreadMain(void* self)
{
    static_cast<FramePacer*>(self)->pacerVsyncThread();
    return 0;
}

void FramePacer::enqueueFrame(AVFrame* frame)
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    if (m_vsyncSource == nullptr) {
        handOverToRenderer(frame, lock);
        return;
    }
    AVFrame* pushedOut = nullptr;
    // A full queue loses its oldest frame; this drop is freed after unlocking and, unlike
    // dropOldest, not counted in the stats.
    if (m_pacedFrames.size() >= kMaxQueuedFrames) {
        pushedOut = m_pacedFrames.front();
        m_pacedFrames.pop_front();
    }
    m_pacedFrames.push_back(frame);
    lock.unlock();
    av_frame_free(&pushedOut);
    m_pacedCondition.notify_one();
}

void FramePacer::handOverToRenderer(AVFrame* frame, std::unique_lock<std::mutex>& lock)
{
    AVFrame* pushedOut = nullptr;
    if (m_readyFrames.size() >= kMaxQueuedFrames) {
        pushedOut = m_readyFrames.front();
        m_readyFrames.pop_front();
    }
    m_readyFrames.push_back(frame);
    // A wake is sent only when the main thread draws and none is pending: three hand-overs before
    // a draw send one event, and that draw takes the newest frame.
    const bool wake = m_renderWorker == nullptr && !m_wakePending;
    m_wakePending = m_wakePending || wake;
    lock.unlock();
    av_frame_free(&pushedOut);

    if (m_renderWorker != nullptr) {
        m_readyCondition.notify_one();
    } else if (wake && !m_hooks.wakeMainThread()) {
        lock.lock();
        m_wakePending = false;
        lock.unlock();
    }
}

void FramePacer::pacerRenderThread()
{
    if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) != 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set render thread to high priority: %s", SDL_GetError());
    }

    for (;;) {
        // Called before each wait for a frame, including the wait that ends at shutdown.
        m_renderer->beginFrame();
        std::unique_lock<std::mutex> lock(m_queueMutex);
        m_readyCondition.wait(lock, [this] { return m_shuttingDown || !m_readyFrames.empty(); });
        // Shutdown wins over waiting frames; the destructor frees them.
        if (m_shuttingDown) {
            break;
        }
        AVFrame* frame = m_readyFrames.front();
        m_readyFrames.pop_front();
        lock.unlock();
        renderAndTrim(frame);
    }

    m_renderer->presentRenderedFrame();
}

void FramePacer::drawOnMainThread()
{
    // With a render thread no wake event is sent, so there is nothing to draw here.
    if (m_renderWorker != nullptr) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_queueMutex);
    // The frames before the newest would be shown late, each delaying the
    // next draw by a whole render.
    while (m_readyFrames.size() > 1) {
        dropOldest(m_readyFrames, lock);
    }
    // Cleared under the mutex before rendering, so a frame handed over during the render sends a
    // fresh wake.
    m_wakePending = false;
    if (m_readyFrames.empty()) {
        return;
    }
    AVFrame* frame = m_readyFrames.front();
    m_readyFrames.pop_front();
    lock.unlock();
    renderAndTrim(frame);
}

void FramePacer::dropOldest(std::deque<AVFrame*>& queue, std::unique_lock<std::mutex>& lock)
{
    AVFrame* frame = queue.front();
    queue.pop_front();
    // The queue mutex is released while the stats lock is held and the frame freed, so the two
    // locks are never held together; callers re-read the queue after each call.
    lock.unlock();
    {
        std::lock_guard<std::mutex> statsLock(m_stats->lock);
        m_stats->window.framesDroppedByPacer++;
    }
    av_frame_free(&frame);
    lock.lock();
}

void FramePacer::renderAndTrim(AVFrame* frame)
{
    // The decoder stores the frame's decode tick in pkt_dts.
    const uint32_t start = SDL_GetTicks();
    // Queue time is render start minus decode tick; unsigned 32-bit subtraction stays right when
    // SDL_GetTicks wraps.
    const uint32_t decodedTick = (uint32_t)frame->pkt_dts;
    m_renderer->renderFrame(frame);
    const uint32_t end = SDL_GetTicks();
    {
        std::lock_guard<std::mutex> statsLock(m_stats->lock);
        m_stats->window.queueMsSum += start - decodedTick;
        m_stats->window.renderMsSum += end - start;
        m_stats->window.framesRendered++;
    }
    av_frame_free(&frame);

    std::unique_lock<std::mutex> lock(m_queueMutex);
    size_t backlog;
    if (m_rendererAttributes & ATTR_KEEP_ONE_QUEUED) {
        // Renderers with ATTR_KEEP_ONE_QUEUED always keep one frame waiting, and their depths are
        // not logged.
        backlog = 1;
    } else {
        const bool ranEmpty = std::find(m_readyDepthLog.begin(), m_readyDepthLog.end(), 0) != m_readyDepthLog.end();
        // If the queue was empty after any of the logged renders, up to 2 frames may wait,
        // otherwise every waiting frame is dropped; at 60 FPS the log holds the last 30 renders.
        backlog = ranEmpty ? 2 : 0;
        // At least one entry, so a stream below 2 FPS cannot grow the log.
        if (m_readyDepthLog.size() >= (size_t)std::max(m_videoFps / 2, 1)) {
            m_readyDepthLog.pop_front();
        }
        // Logged before trimming, so it is the depth the renderer found after its render.
        m_readyDepthLog.push_back((int)m_readyFrames.size());
    }
    while (m_readyFrames.size() > backlog) {
        dropOldest(m_readyFrames, lock);
    }
}

void FramePacer::pacerVsyncThread()
{
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_TIME_CRITICAL);
    // With a source that runs its own thread, this thread waits on m_vblankCondition for at most
    // 100 ms instead of blocking in the source.
    const bool ownThread = m_vsyncSource->hasOwnVsyncThread();
    const int waitMs = lateFrameWaitMs(m_displayHz);

    for (;;) {
        if (ownThread) {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            if (!m_shuttingDown) {
                m_vblankCondition.wait_for(lock, std::chrono::milliseconds(100));
            }
        } else {
            m_vsyncSource->blockUntilVblank();
        }

        std::unique_lock<std::mutex> lock(m_queueMutex);
        if (m_shuttingDown) {
            break;
        }

        size_t backlog = 1;
        // Below the display rate the backlog stays at 1 and no depths are logged.
        if (m_videoFps >= m_displayHz) {
            // A faster stream brings more than one frame per blank, so one
            // left shows the queue nearly ran dry. At equal rates a blank
            // normally finds one frame or none (the wait below takes it), so
            // only an empty queue does: counting a single frame as well would
            // keep a backlog of up to three frames, each shown that many
            // blanks late, for as long as the stream runs.
            const int dryDepth = m_videoFps > m_displayHz ? 1 : 0;
            const bool nearlyDry = std::any_of(m_pacedDepthLog.begin(), m_pacedDepthLog.end(),
                                               [dryDepth](int depth) { return depth <= dryDepth; });
            // Example at 120 FPS on 60 Hz: if any of the last 30 blanks found 1 frame or fewer, up
            // to 3 may wait; otherwise the queue is cut to 1.
            backlog = nearlyDry ? 3 : 1;
            if (m_pacedDepthLog.size() >= (size_t)std::max(m_displayHz / 2, 1)) {
                m_pacedDepthLog.pop_front();
            }
            // Logged before trimming, as the depth this blank found.
            m_pacedDepthLog.push_back((int)m_pacedFrames.size());
        }
        while (m_pacedFrames.size() > backlog) {
            dropOldest(m_pacedFrames, lock);
        }

        // An empty queue waits up to waitMs for a late frame; on timeout this blank is skipped and
        // the loop waits for the next one.
        if (m_pacedFrames.empty()) {
            const bool arrived = m_pacedCondition.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
                return m_shuttingDown || !m_pacedFrames.empty();
            });
            if (!arrived || m_shuttingDown) {
                continue;
            }
        }

        AVFrame* frame = m_pacedFrames.front();
        m_pacedFrames.pop_front();
        // handOverToRenderer releases the lock; the next round takes a new one.
        handOverToRenderer(frame, lock);
    }
}

int FramePacer::lateFrameWaitMs(int displayHz)
{
    // Frame period in whole ms minus 3 ms, never below 0: 60 Hz gives 16 - 3 = 13, 144 Hz gives 6
    // - 3 = 3, any rate from 251 Hz gives 0, and 0 Hz counts as 1 Hz, giving 997.
    return std::max(1000 / std::max(displayHz, 1), 3) - 3;
}

size_t FramePacer::readyDepth()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_readyFrames.size();
}

size_t FramePacer::pacedDepth()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_pacedFrames.size();
}
