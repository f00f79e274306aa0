#pragma once

// Small stateless helpers shared by the stream window, the input handler,
// the frame pacer and the video renderers. Any thread may call them; the
// ones that ask SDL about displays need SDL's video subsystem.

#include <SDL.h>

#include <stdint.h>

// Refresh rate of the display that shows `window`, in Hz; 60 when SDL cannot
// tell or reports 0.
int windowDisplayHz(SDL_Window* window);

// The native mode of a display and its bounds at (0, 0). False for an index
// beyond the displays or when SDL fails.
bool nativeDisplayMode(int displayIndex, SDL_DisplayMode* mode, SDL_Rect* bounds);

// Window flags the stream window is created with on top of its own.
uint32_t extraSdlWindowFlags();

// Whether the processor offers the AES instructions the host's stream cipher
// benefits from.
bool isHardwareAesAvailable();

// Shrinks `dst` to the largest centred rectangle with the aspect ratio of
// `src` (letter boxes above and below, or pillar boxes at the sides).
void letterboxRect(SDL_Rect src, SDL_Rect* dst);

// Pixel rectangle -> normalised device coordinates of a W x H viewport
// (y grows downwards, as in pixels).
void pixelsToNdc(SDL_FRect* rect, int viewportWidth, int viewportHeight);
void pixelsToNdc(const SDL_Rect* rect, SDL_FRect* out, int viewportWidth, int viewportHeight);

// False only when HAS_DESKTOP_ENVIRONMENT is set to something other than a
// non-zero integer.
bool hasDesktopEnvironment();
