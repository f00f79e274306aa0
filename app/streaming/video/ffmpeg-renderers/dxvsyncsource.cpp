/*
 * A vsync source whose blockUntilVblank, called from the pacer thread, finds the monitor under the
 * stream window and opens that monitor's adapter through the display kernel when it differs from
 * the last one, then waits for its vertical blank. initialize loads the system display kernel
 * unless a test supplied one, and it must run before any wait. The open adapter is the state kept
 * between calls: it is closed on a monitor change and in the destructor.
 */
#include "streaming/video/ffmpeg-renderers/dxvsyncsource.h"

#include <SDL_syswm.h>

DxVsyncSource::DxVsyncSource(FramePacer* pacer) : m_pacer(pacer) {}

DxVsyncSource::DxVsyncSource(FramePacer* pacer, std::unique_ptr<platform::DisplayKernel> kernel)
    : m_pacer(pacer), m_kernel(std::move(kernel))
{
}

DxVsyncSource::~DxVsyncSource()
{
    // A handle of 0 means no adapter is open, so there is nothing to close.
    if (m_kernel != nullptr && m_adapter.handle != 0) {
        m_kernel->closeAdapter(m_adapter);
        m_adapter = {};
    }
}

bool DxVsyncSource::initialize(SDL_Window* window, int)
{
    if (m_kernel == nullptr) {
        int error = 0;
        m_kernel = platform::loadDisplayKernel(&error);
        if (m_kernel == nullptr) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to load gdi32.dll: %d", error);
            return false;
        }
    }

    // The WM info is only checked to confirm the window has native window data; the result is not
    // kept.
    if (window != nullptr) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(window, &info)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowWMInfo() failed: %s", SDL_GetError());
            return false;
        }
    }
    m_window = window;
    return true;
}

void DxVsyncSource::blockUntilVblank()
{
    const uintptr_t monitor = m_kernel->monitorForWindow(m_window);
    // m_lastMonitor changes only after a successful open, so a failed describe or open is retried
    // on the next call. It starts at 0, so the first call with a nonzero monitor opens an adapter.
    if (monitor != m_lastMonitor) {
        platform::MonitorDescription description;
        int error = 0;
        if (!m_kernel->describeMonitor(monitor, &description, &error)) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "GetMonitorInfo() failed: %d", error);
            return;
        }
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Monitor changed: %s %d Hz", description.deviceName.c_str(),
                    description.refreshHz);

        // The old adapter is closed before the new one opens. If the open then fails, the handle
        // stays 0 and the call returns without waiting.
        if (m_adapter.handle != 0) {
            m_kernel->closeAdapter(m_adapter);
            m_adapter.handle = 0;
        }
        platform::VblankAdapter opened;
        const uint32_t status = m_kernel->openAdapter(description.deviceName, &opened);
        if (status != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "D3DKMTOpenAdapterFromHdc() failed: %x", status);
            return;
        }
        m_lastMonitor = monitor;
        m_adapter = opened;
    }

    // A failed wait is only logged, and the caller carries on as if the blank had come.
    const uint32_t status = m_kernel->waitForVerticalBlank(m_adapter);
    if (status != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "D3DKMTWaitForVerticalBlankEvent() failed: %x", status);
    }
}
