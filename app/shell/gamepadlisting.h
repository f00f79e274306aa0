#pragma once

// What SDL tells of the attached joysticks, for the launcher's machine
// description and for the stream's gamepad input alike. Call on the thread
// that runs SDL's event pump.

#include <SDL.h>

#include <string>

// SDL's text form of a joystick's GUID.
std::string gamepadGuidString(SDL_JoystickGUID guid);

// The names, comma-separated, of the attached joysticks that SDL has no
// game-controller mapping for (after the saved mappings are loaded) and that
// look like gamepads; logs every unmapped joystick. Starts and stops SDL's
// game-controller subsystem around the look.
std::string listUnmappedGamepads();
