/*
 * Stateless helpers that ask SDL about display refresh rates and native modes, return fixed window
 * flags, report CPU AES support, fit rectangles to an aspect ratio, convert pixels to NDC and read
 * HAS_DESKTOP_ENVIRONMENT.
 */
#include "streaming/streamutils.h"

#include "platform/cpufeatures.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>

int windowDisplayHz(SDL_Window* window)
{
    int displayIndex = SDL_GetWindowDisplayIndex(window);
    if (displayIndex < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to get current display: %s", SDL_GetError());
        // An unknown display falls back to the first one instead of failing.
        displayIndex = 0;
    }

    SDL_DisplayMode mode;
    // Exclusive full screen (not the desktop variant) runs at the window's own mode.
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN) {
        if (SDL_GetWindowDisplayMode(window, &mode) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetWindowDisplayMode() failed: %s", SDL_GetError());
            return 60;
        }
    } else if (SDL_GetCurrentDisplayMode(displayIndex, &mode) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetCurrentDisplayMode() failed: %s", SDL_GetError());
        return 60;
    }

    if (mode.refresh_rate == 0) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Refresh rate unknown; assuming 60 Hz");
        return 60;
    }
    return mode.refresh_rate;
}

bool nativeDisplayMode(int displayIndex, SDL_DisplayMode* mode, SDL_Rect* bounds)
{
    if (displayIndex >= SDL_GetNumVideoDisplays()) {
        return false;
    }

    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && strcmp(driver, "wayland") == 0) {
        // Wayland reports the scaled desktop mode; the first listed mode is the panel's.
        if (SDL_GetDisplayMode(displayIndex, 0, mode) != 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDisplayMode() failed: %s", SDL_GetError());
            return false;
        }
    } else if (SDL_GetDesktopDisplayMode(displayIndex, mode) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_GetDesktopDisplayMode() failed: %s", SDL_GetError());
        return false;
    }

    // The bounds start at 0,0 and take the mode's pixel size, not the display's desktop position.
    bounds->x = 0;
    bounds->y = 0;
    bounds->w = mode->w;
    bounds->h = mode->h;
    return true;
}

uint32_t extraSdlWindowFlags()
{
    return SDL_WINDOW_VULKAN;
}

bool isHardwareAesAvailable()
{
    return platform::cpuHasAesInstructions();
}

void letterboxRect(SDL_Rect src, SDL_Rect* dst)
{
    if (src.w <= 0 || src.h <= 0) {
        return;
    }
    // Both candidate sizes are computed and the one that fits is used. Example: src 1920x1080 into
    // dst 1000x1000 gives h = ceil(562.5) = 563 and w = 1778. Since 563 fits, dst gains y + 218
    // and height 563, and its width is unchanged.
    const int h = (int)ceilf((float)src.h * (float)dst->w / (float)src.w);
    const int w = (int)ceilf((float)src.w * (float)dst->h / (float)src.h);

    if (h > dst->h) {
        dst->x += (dst->w - w) / 2;
        dst->w = w;
    } else {
        dst->y += (dst->h - h) / 2;
        dst->h = h;
    }
}

void pixelsToNdc(SDL_FRect* rect, int viewportWidth, int viewportHeight)
{
    const float halfW = (float)viewportWidth / 2.0f;
    const float halfH = (float)viewportHeight / 2.0f;
    // Maps 0 to -1 and the full viewport size to 1; sizes scale by 2/W. Example: in a viewport 800
    // wide, x 200 becomes -0.5 and width 400 becomes 1.0.
    rect->x = rect->x / halfW - 1.0f;
    rect->y = rect->y / halfH - 1.0f;
    rect->w = rect->w / halfW;
    rect->h = rect->h / halfH;
}

void pixelsToNdc(const SDL_Rect* rect, SDL_FRect* out, int viewportWidth, int viewportHeight)
{
    out->x = (float)rect->x;
    out->y = (float)rect->y;
    out->w = (float)rect->w;
    out->h = (float)rect->h;
    pixelsToNdc(out, viewportWidth, viewportHeight);
}

bool hasDesktopEnvironment()
{
    const char* value = getenv("HAS_DESKTOP_ENVIRONMENT");
    if (value == nullptr) {
        return true;
    }
    const char* end = value + strlen(value);
    long number = 0;
    const std::from_chars_result parsed = std::from_chars(value, end, number);
    // The whole value must be an integer. "0" gives false, "1" or "-2" give true, and "yes", "1x"
    // or a leading space give false, since from_chars skips no whitespace.
    if (parsed.ec != std::errc() || parsed.ptr != end || parsed.ptr == value) {
        return false;
    }
    return number != 0;
}
