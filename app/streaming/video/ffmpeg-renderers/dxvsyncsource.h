#pragma once

// Waits for the vertical blank of the monitor that shows the stream window,
// through the display kernel's calls, and follows the window from monitor to
// monitor (the adapter is re-opened on every change).

#include "platform/vblank.h"
#include "streaming/video/ffmpeg-renderers/vsyncsource.h"

#include <memory>

class DxVsyncSource : public IVsyncSource {
public:
    explicit DxVsyncSource(FramePacer* pacer);
    // Tests hand in their own display kernel instead of loading the system's.
    DxVsyncSource(FramePacer* pacer, std::unique_ptr<platform::DisplayKernel> kernel);
    ~DxVsyncSource() override;

    bool initialize(SDL_Window* window, int displayFps) override;
    bool hasOwnVsyncThread() override { return false; }
    // "PacerVsync" thread.
    void blockUntilVblank() override;

private:
    FramePacer* m_pacer;
    std::unique_ptr<platform::DisplayKernel> m_kernel;
    SDL_Window* m_window = nullptr;
    uintptr_t m_lastMonitor = 0;
    platform::VblankAdapter m_adapter;
};
