/*
 * Implements the display provider on SDL's video subsystem. initVideo and quitVideo bracket each
 * use, and the queries between them read SDL's display count, desktop mode, usable bounds and mode
 * list, turning SDL's structs into DisplayMode and QRect values.
 */
#include "shell/displayprovider.h"

#include <SDL.h>

bool SdlDisplayProvider::initVideo()
{
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

void SdlDisplayProvider::quitVideo()
{
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

QString SdlDisplayProvider::lastError() const
{
    return QString::fromUtf8(SDL_GetError());
}

int SdlDisplayProvider::displayCount()
{
    return SDL_GetNumVideoDisplays();
}

// The index is checked against SDL's display count first, and neither output is written unless
// both the desktop mode and the usable bounds were read, so a caller gets both values or false.
bool SdlDisplayProvider::nativeDisplayMode(int display, DisplayMode* mode, QRect* usableArea)
{
    if (display < 0 || display >= SDL_GetNumVideoDisplays()) {
        return false;
    }
    SDL_DisplayMode desktop;
    if (SDL_GetDesktopDisplayMode(display, &desktop) != 0) {
        return false;
    }
    SDL_Rect bounds;
    if (SDL_GetDisplayUsableBounds(display, &bounds) != 0) {
        return false;
    }
    *mode = {desktop.w, desktop.h, desktop.refresh_rate};
    *usableArea = QRect(bounds.x, bounds.y, bounds.w, bounds.h);
    return true;
}

// A negative count, which is SDL's error result, skips the loop and gives an empty list; a mode
// SDL fails to report is left out, not zero-filled.
QList<DisplayMode> SdlDisplayProvider::displayModes(int display)
{
    QList<DisplayMode> modes;
    const int count = SDL_GetNumDisplayModes(display);
    for (int i = 0; i < count; i++) {
        SDL_DisplayMode mode;
        if (SDL_GetDisplayMode(display, i, &mode) == 0) {
            modes.append({mode.w, mode.h, mode.refresh_rate});
        }
    }
    return modes;
}
