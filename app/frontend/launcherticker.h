// One timer of the UI toolkit's event loop for the launcher's periodic work:
// the window poll at its interval and, while one is set, a faster tick (the
// gamepad navigation's poll). A window poll that comes due runs in a fast
// tick's wake, so the two never wake the loop apart. UI thread only.

#pragma once

#include "ui/bridge/kivoui.h"

#include <cstdint>
#include <functional>

namespace kivo_frontend {

class LauncherTicker {
public:
    LauncherTicker() = default;
    LauncherTicker(const LauncherTicker&) = delete;
    LauncherTicker& operator=(const LauncherTicker&) = delete;

    // Either may be called from the ticker's own callbacks.
    void startWindowPoll(uint64_t intervalMs, std::function<void()> poll);
    void startFastTick(uint64_t intervalMs, std::function<void()> tick);
    void stopFastTick();
    // Stops both.
    void stop();

    bool windowPollRunning() const { return static_cast<bool>(m_windowPoll); }
    bool fastTickRunning() const { return static_cast<bool>(m_fastTick); }
    // How often the timer has fired.
    uint64_t wakes() const { return m_wakes; }

private:
    void schedule();
    void fire();

    kivo_ui::Timer m_timer;
    std::function<void()> m_windowPoll;
    std::function<void()> m_fastTick;
    uint64_t m_windowPollMs = 0;
    uint64_t m_fastTickMs = 0;
    uint64_t m_scheduledMs = 0;
    // Time since the last window poll, counted in the timer's intervals.
    uint64_t m_sinceWindowPollMs = 0;
    uint64_t m_wakes = 0;
};

}
