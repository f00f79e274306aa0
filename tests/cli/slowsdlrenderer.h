#pragma once

// SDL's renderer held up after each draw until a set time has passed since
// the draw began, as a weak GPU or a software rasterizer on a busy machine
// holds the window's thread; it counts its draws and those made off the
// window's thread. A test thread can ask for a draw to be in progress while
// it sends an event (waitForDrawInProgress, then endHeldDraw): that draw does
// not end before the event is out.

#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct DrawCounter {
    // Each draw takes at least this long (0: as long as SDL takes).
    std::atomic<int> drawMs{0};
    std::atomic<int> started{0};
    std::atomic<int> offWindowThread{0};
    // The thread that runs the stream window's loop.
    std::atomic<SDL_threadID> windowThread{0};

    // Test thread: waits (at most `limit`) for the next draw to begin and
    // returns its number (`started` counted it), or 0 when none began. That
    // draw is held until endHeldDraw, at most kHeldDrawLimit.
    int waitForDrawInProgress(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_holdNext = true;
        m_changed.wait_for(lock, limit, [this] { return m_held != 0; });
        m_holdNext = false;
        return m_held;
    }
    // Test thread: lets the held draw `draw` end.
    void endHeldDraw(int draw)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held == draw) {
            m_held = 0;
            m_changed.notify_all();
        }
    }

    // Renderer, on the window's thread: counts a draw beginning; its number.
    int beginDraw()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int draw = ++started;
        if (m_holdNext) {
            m_held = draw;
            m_holdNext = false;
            m_changed.notify_all();
        }
        return draw;
    }
    // Renderer: returns once draw `draw` is not held (or the limit passed).
    void endDraw(int draw)
    {
        static constexpr auto kHeldDrawLimit = std::chrono::seconds(5);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kHeldDrawLimit, [&] { return m_held != draw; });
        if (m_held == draw) {
            m_held = 0;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holdNext = false; // a test thread waits for the next draw
    int m_held = 0;          // the draw held for it, 0 for none
};

class SlowSdlRenderer : public SdlRenderer {
public:
    // `draws` must outlive the renderer.
    SlowSdlRenderer(Overlay::OverlayController* overlay, DrawCounter* draws) : SdlRenderer(overlay), m_draws(draws) {}

    void renderFrame(AVFrame* frame) override
    {
        const auto start = std::chrono::steady_clock::now();
        const int draw = m_draws->beginDraw();
        if (SDL_ThreadID() != m_draws->windowThread.load()) {
            m_draws->offWindowThread++;
        }
        SdlRenderer::renderFrame(frame);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(m_draws->drawMs.load()));
        m_draws->endDraw(draw);
    }

private:
    DrawCounter* m_draws;
};
