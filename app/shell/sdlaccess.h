#pragma once

#include <mutex>

// Serialises SDL's subsystem start and stop and its event pump between the
// launcher's main thread and the worker of the display and decoder test
// (SystemProperties). The main thread only tries it where it can put a step
// off (the gamepad poll, enabling gamepad navigation), so the window never
// waits for the test.
inline std::mutex& sdlAccessLock()
{
    static std::mutex lock;
    return lock;
}
