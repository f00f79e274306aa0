#pragma once

// SDL's renderer held up after each draw until a set time has passed since
// the draw began, as a weak GPU or a software rasterizer on a busy machine
// holds the window's thread; it counts its draws and those made off the
// window's thread.

#include "streaming/video/ffmpeg-renderers/sdlrenderer.h"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <thread>

struct DrawCounter {
    // Each draw takes at least this long (0: as long as SDL takes).
    std::atomic<int> drawMs{0};
    std::atomic<int> started{0};
    std::atomic<int> offWindowThread{0};
    // The thread that runs the stream window's loop.
    std::atomic<SDL_threadID> windowThread{0};
};

class SlowSdlRenderer : public SdlRenderer {
public:
    // `draws` must outlive the renderer.
    SlowSdlRenderer(Overlay::OverlayController* overlay, DrawCounter* draws) : SdlRenderer(overlay), m_draws(draws) {}

    void renderFrame(AVFrame* frame) override
    {
        const auto start = std::chrono::steady_clock::now();
        m_draws->started++;
        if (SDL_ThreadID() != m_draws->windowThread.load()) {
            m_draws->offWindowThread++;
        }
        SdlRenderer::renderFrame(frame);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(m_draws->drawMs.load()));
    }

private:
    DrawCounter* m_draws;
};
