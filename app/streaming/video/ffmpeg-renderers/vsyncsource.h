#pragma once

#include <SDL.h>

class FramePacer;

// A source of the display's vertical blanks for the frame pacer, which owns it.
class IVsyncSource {
public:
    virtual ~IVsyncSource() {}
    // Prepares the source for the window's display (`displayFps` Hz). False:
    // the pacer drops the source and renders frames as they come.
    virtual bool initialize(SDL_Window* window, int displayFps) = 0;
    // True when the source signals blanks from a thread of its own; false
    // when the pacer's vsync thread calls blockUntilVblank.
    virtual bool hasOwnVsyncThread() = 0;
    // Returns at the next vertical blank ("PacerVsync" thread).
    virtual void blockUntilVblank() {}
};
