#pragma once

// Waiting for a window's events on the thread that owns it, woken by events
// other threads push without a message through the window system: SDL's own
// wait wakes a waiting thread by sending the window a message through the
// display server, which costs a round trip to it on every frame handed over.
// Here the waiting thread sleeps on the display connection and a wake-up
// object of its own at once. The program's own events are pushed with
// pushWindowEvent, which signals the wake-up object once the event is in
// SDL's queue. Events that SDL itself pushes from other threads are seen
// through an event watch, which SDL calls before it queues the event, so the
// waiter looks at the queue closely for a short while after such a signal.
// Where events need polling (open joysticks or sensors) or the window is not
// on a display connection it can watch, the wait is SDL's own.

#include <SDL.h>

#include <memory>

namespace platform {

class WindowEventWaiter {
public:
    // On the thread that handles the window's events.
    explicit WindowEventWaiter(SDL_Window* window);
    ~WindowEventWaiter();
    WindowEventWaiter(const WindowEventWaiter&) = delete;
    WindowEventWaiter& operator=(const WindowEventWaiter&) = delete;

    // As SDL_WaitEventTimeout: true with the next event, false when none came
    // within `timeoutMs`.
    bool waitEvent(SDL_Event* event, int timeoutMs);
    // Whether waits bypass SDL's own (false: no display connection to watch).
    bool watchesConnection() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// Any thread: SDL_PushEvent, then wakes every waiting WindowEventWaiter (of
// another thread) once the event is queued. Returns what SDL_PushEvent does.
int pushWindowEvent(SDL_Event* event);

}
