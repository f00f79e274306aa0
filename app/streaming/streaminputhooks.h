#pragma once

// What the stream window's loop asks of its input handler (keyboard, mouse,
// touch, gamepads). The session creates one through the factory it is given;
// without a factory the stream runs without local input.

#include <SDL.h>

#include <functional>
#include <memory>

class StreamingPreferences;

class IStreamInputHandler {
public:
    virtual ~IStreamInputHandler() = default;

    virtual void setWindow(SDL_Window* window) = 0;
    // Mask of attached gamepads for the launch request.
    virtual int attachedGamepadMask() = 0;
    // Whether a key or mouse button is held (the loop then wakes often).
    virtual bool hasPressedInput() = 0;

    virtual void processEvent(const SDL_Event& event) = 0;

    virtual bool isCaptureActive() = 0;
    virtual void setMouseCaptured(bool captured) = 0;
    virtual void releaseAllKeys() = 0;
    virtual void releaseStuckKeys() = 0;
    virtual void releaseStuckMouseButtons() = 0;
    virtual void notifyFocusGained() = 0;
    virtual void notifyFocusLost() = 0;
    virtual void notifyMouseLeave() = 0;
    virtual void setKeyboardHookActive(bool active) = 0;
    virtual void updateKeyboardGrab() = 0;
    virtual void applyPointerConfinement() = 0;
    // Carries out key combination `id` (0 to 15), also for the toolbar.
    virtual void runKeyCombo(int id) = 0;
};

// Makes the handler for a stream of the given size.
using StreamInputHandlerFactory =
    std::function<std::unique_ptr<IStreamInputHandler>(StreamingPreferences* prefs, int streamWidth, int streamHeight)>;
