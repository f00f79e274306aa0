#pragma once

// Switches off the system's own touch and pen feedback (the circles and
// trails drawn over a window) for the stream window, so it draws nothing
// over the stream. On Linux there is no such feedback: the call does nothing
// and returns false. Stream window's loop thread.

#include <SDL.h>

namespace platform {

bool disableTouchFeedback(SDL_Window* window);

}
