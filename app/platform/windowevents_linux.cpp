#include "platform/windowevents.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <errno.h>
#include <poll.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <stdint.h>

namespace platform {

struct WindowEventWaiter::State {
    int displayFd = -1;
    int wakeFd = -1;
    SDL_threadID owner = 0;
    // Until this tick a signalled event may still be on its way into SDL's
    // queue: SDL calls its watchers before it queues the event.
    Uint64 pushInFlightUntil = 0;
};

namespace {

// How long after a signal the queue is watched closely, and how long the
// waiting thread sleeps meanwhile before it looks again. (Yielding instead
// hands a loaded machine's core to whatever else is runnable.)
constexpr Uint64 kInFlightMs = 3;
constexpr long kInFlightSleepNs = 100000;

// SDL's own condition for polling instead of waiting: joystick and sensor
// events are read, not waited for.
bool eventsNeedPolling()
{
    return (SDL_WasInit(SDL_INIT_JOYSTICK) != 0 && SDL_NumJoysticks() > 0) ||
           (SDL_WasInit(SDL_INIT_SENSOR) != 0 && SDL_NumSensors() > 0);
}

int signalWake(void* userdata, SDL_Event*)
{
    auto* state = static_cast<WindowEventWaiter::State*>(userdata);
    if (SDL_ThreadID() != state->owner) {
        const uint64_t one = 1;
        // A full counter still wakes the waiter; nothing is lost.
        (void)!write(state->wakeFd, &one, sizeof(one));
    }
    return 1;
}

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
    m_state->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_state->wakeFd < 0) {
        return;
    }
    m_state->displayFd = ConnectionNumber(info.info.x11.display);
    SDL_AddEventWatch(signalWake, m_state.get());
}

WindowEventWaiter::~WindowEventWaiter()
{
    if (m_state->wakeFd >= 0) {
        SDL_DelEventWatch(signalWake, m_state.get());
        close(m_state->wakeFd);
    }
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
            // The signalled event is (most likely) this one or queued behind it.
            m_state->pushInFlightUntil = 0;
            return true;
        }
        const Uint64 now = SDL_GetTicks64();
        // The pushing thread may be between its signal and its queueing.
        const bool inFlight = now < m_state->pushInFlightUntil;
        if (now >= deadline) {
            return false;
        }
        // While a push may be in flight, look again soon.
        const Uint64 waitMs = deadline - now;
        const timespec wait = inFlight ? timespec{0, kInFlightSleepNs}
                                       : timespec{(time_t)(waitMs / 1000), (long)(waitMs % 1000) * 1000000};
        pollfd fds[2] = {{m_state->displayFd, POLLIN, 0}, {m_state->wakeFd, POLLIN, 0}};
        const int ready = ppoll(fds, 2, &wait, nullptr);
        if (ready < 0 && errno != EINTR) {
            return SDL_WaitEventTimeout(event, (int)(deadline - now)) != 0;
        }
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            (void)!read(m_state->wakeFd, &count, sizeof(count));
            m_state->pushInFlightUntil = SDL_GetTicks64() + kInFlightMs;
        }
    }
}

}
