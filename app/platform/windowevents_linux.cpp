#include "platform/windowevents.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdint.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform {

struct WindowEventWaiter::State {
    int displayFd = -1;
    // Signalled once one of the program's events is in SDL's queue.
    int queuedFd = -1;
    // Signalled by SDL's event watch, before SDL queues its event.
    int watchFd = -1;
    SDL_threadID owner = 0;
    // Until this tick an event of SDL's own may still be on its way into the
    // queue.
    Uint64 pushInFlightUntil = 0;
};

namespace {

// How long after a signal of the event watch the queue is watched closely,
// and how long the waiting thread sleeps meanwhile before it looks again.
// (Yielding instead hands a loaded machine's core to whatever else is
// runnable.)
constexpr Uint64 kInFlightMs = 3;
constexpr long kInFlightSleepNs = 100000;

// The waiters that pushWindowEvent wakes.
std::mutex g_waitersLock;
std::vector<WindowEventWaiter::State*> g_waiters;

// Set on a thread while pushWindowEvent pushes: its event is signalled once
// queued, not by the watch.
thread_local bool t_pushingOwnEvent = false;

void signal(int fd)
{
    const uint64_t one = 1;
    // A full counter still wakes the waiter; nothing is lost.
    (void)!write(fd, &one, sizeof(one));
}

void drain(int fd)
{
    uint64_t count;
    (void)!read(fd, &count, sizeof(count));
}

// SDL's own condition for polling instead of waiting: joystick and sensor
// events are read, not waited for.
bool eventsNeedPolling()
{
    return (SDL_WasInit(SDL_INIT_JOYSTICK) != 0 && SDL_NumJoysticks() > 0) ||
           (SDL_WasInit(SDL_INIT_SENSOR) != 0 && SDL_NumSensors() > 0);
}

int signalWatchedPush(void* userdata, SDL_Event*)
{
    auto* state = static_cast<WindowEventWaiter::State*>(userdata);
    if (!t_pushingOwnEvent && SDL_ThreadID() != state->owner) {
        signal(state->watchFd);
    }
    return 1;
}

}

int pushWindowEvent(SDL_Event* event)
{
    t_pushingOwnEvent = true;
    const int pushed = SDL_PushEvent(event);
    t_pushingOwnEvent = false;
    if (pushed == 1) {
        const SDL_threadID self = SDL_ThreadID();
        std::lock_guard<std::mutex> lock(g_waitersLock);
        for (WindowEventWaiter::State* state : g_waiters) {
            if (state->owner != self) {
                signal(state->queuedFd);
            }
        }
    }
    return pushed;
}

WindowEventWaiter::WindowEventWaiter(SDL_Window* window) : m_state(std::make_unique<State>())
{
    m_state->owner = SDL_ThreadID();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 ||
        info.info.x11.display == nullptr) {
        return;
    }
    m_state->queuedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_state->watchFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_state->queuedFd < 0 || m_state->watchFd < 0) {
        if (m_state->queuedFd >= 0) {
            close(m_state->queuedFd);
        }
        if (m_state->watchFd >= 0) {
            close(m_state->watchFd);
        }
        m_state->queuedFd = m_state->watchFd = -1;
        return;
    }
    m_state->displayFd = ConnectionNumber(info.info.x11.display);
    {
        std::lock_guard<std::mutex> lock(g_waitersLock);
        g_waiters.push_back(m_state.get());
    }
    SDL_AddEventWatch(signalWatchedPush, m_state.get());
}

WindowEventWaiter::~WindowEventWaiter()
{
    if (m_state->displayFd < 0) {
        return;
    }
    SDL_DelEventWatch(signalWatchedPush, m_state.get());
    {
        std::lock_guard<std::mutex> lock(g_waitersLock);
        g_waiters.erase(std::find(g_waiters.begin(), g_waiters.end(), m_state.get()));
    }
    close(m_state->queuedFd);
    close(m_state->watchFd);
}

bool WindowEventWaiter::watchesConnection() const
{
    return m_state->displayFd >= 0;
}

bool WindowEventWaiter::waitEvent(SDL_Event* event, int timeoutMs)
{
    if (m_state->displayFd < 0 || eventsNeedPolling()) {
        return SDL_WaitEventTimeout(event, timeoutMs) != 0;
    }
    const Uint64 deadline = SDL_GetTicks64() + (Uint64)(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // Reads whatever the display connection holds, its library's own
        // queue included, so the poll below only sleeps when nothing is due.
        if (SDL_PollEvent(event)) {
            // A watched event is (most likely) this one or queued behind it.
            m_state->pushInFlightUntil = 0;
            return true;
        }
        const Uint64 now = SDL_GetTicks64();
        // SDL's pushing thread may be between the watch and its queueing.
        const bool inFlight = now < m_state->pushInFlightUntil;
        if (now >= deadline) {
            return false;
        }
        // While a push may be in flight, look again soon.
        const Uint64 waitMs = deadline - now;
        const timespec wait = inFlight ? timespec{0, kInFlightSleepNs}
                                       : timespec{(time_t)(waitMs / 1000), (long)(waitMs % 1000) * 1000000};
        pollfd fds[3] = {{m_state->displayFd, POLLIN, 0}, {m_state->queuedFd, POLLIN, 0},
                         {m_state->watchFd, POLLIN, 0}};
        const int ready = ppoll(fds, 3, &wait, nullptr);
        if (ready < 0 && errno != EINTR) {
            return SDL_WaitEventTimeout(event, (int)(deadline - now)) != 0;
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            drain(m_state->queuedFd);
        }
        if (ready > 0 && (fds[2].revents & POLLIN)) {
            drain(m_state->watchFd);
            m_state->pushInFlightUntil = SDL_GetTicks64() + kInFlightMs;
        }
    }
}

}
