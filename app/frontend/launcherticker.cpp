#include "frontend/launcherticker.h"

#include <utility>

namespace kivo_frontend {

void LauncherTicker::startWindowPoll(uint64_t intervalMs, std::function<void()> poll)
{
    m_windowPollMs = intervalMs;
    m_windowPoll = std::move(poll);
    m_sinceWindowPollMs = 0;
    schedule();
}

void LauncherTicker::startFastTick(uint64_t intervalMs, std::function<void()> tick)
{
    m_fastTickMs = intervalMs;
    m_fastTick = std::move(tick);
    schedule();
}

void LauncherTicker::stopFastTick()
{
    m_fastTick = nullptr;
    schedule();
}

void LauncherTicker::stop()
{
    m_windowPoll = nullptr;
    m_fastTick = nullptr;
    schedule();
}

void LauncherTicker::schedule()
{
    if (!m_fastTick && !m_windowPoll) {
        m_timer.stop();
        m_scheduledMs = 0;
        return;
    }
    const uint64_t interval = m_fastTick ? m_fastTickMs : m_windowPollMs;
    if (interval == m_scheduledMs && m_timer.running()) {
        return;
    }
    // A change of pace starts the new interval now; what had passed of the
    // old one is lost, so a window poll may come up to an interval late once.
    m_scheduledMs = interval;
    m_timer.start(true, interval, [this] { fire(); });
}

void LauncherTicker::fire()
{
    ++m_wakes;
    m_sinceWindowPollMs += m_scheduledMs;
    const bool windowPollDue = m_windowPoll && m_sinceWindowPollMs >= m_windowPollMs;
    // Copies: a callback may replace or stop what runs it.
    if (m_fastTick) {
        const std::function<void()> tick = m_fastTick;
        tick();
    }
    if (windowPollDue && m_windowPoll) {
        m_sinceWindowPollMs = 0;
        const std::function<void()> poll = m_windowPoll;
        poll();
    }
}

}
