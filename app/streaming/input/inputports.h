#pragma once

// What the stream input handler reaches outside itself, each behind a small
// interface so tests put fakes in its place:
//   - IInputSender: the streaming core's input senders (packets on the wire);
//   - IVirtualUsbReports: the emulated USB keyboard and mouse's report
//     interface; IVirtualUsbManager: attaching and detaching them;
//   - ISessionActions: the running session (notice slot, statistics,
//     full screen, mute, the gamepad-mouse notice);
//   - IInputPlatform: the stream window, the mouse, the clipboard, touch
//     devices and the clock, as SDL gives them.
// systemInputServices() builds the real ones.

#include "platform/keystate.h"

#include <SDL.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

class StreamingPreferences;

namespace input {

// Results as the core's senders give them (0 queued, negative failure).
// Any thread.
class IInputSender {
public:
    virtual ~IInputSender() = default;
    virtual int keyEvent(int16_t code, uint8_t action, uint8_t modifiers, uint8_t flags) = 0;
    virtual int mouseButton(uint8_t action, int button) = 0;
    virtual int mouseDelta(int16_t dx, int16_t dy) = 0;
    virtual int mousePosition(int16_t x, int16_t y, int16_t referenceWidth, int16_t referenceHeight) = 0;
    virtual int scrollAmount(int16_t amount) = 0;
    virtual int hScrollAmount(int16_t amount) = 0;
    virtual int scrollClicks(int8_t clicks) = 0;
    virtual int hScrollClicks(int8_t clicks) = 0;
    virtual int utf8Text(const char* text, unsigned length) = 0;
    virtual int penInput(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y, float pressure,
                         float contactMajor, float contactMinor, uint16_t rotation, uint8_t tilt) = 0;
    virtual int touchInput(uint8_t eventType, uint32_t pointerId, float x, float y, float pressure,
                           float contactMajor, float contactMinor, uint16_t rotation) = 0;
    virtual int gamepadArrival(uint8_t number, uint16_t activeMask, uint8_t type, uint32_t supportedButtons,
                               uint16_t capabilities) = 0;
    virtual int gamepadState(int16_t number, int16_t activeMask, int buttons, uint8_t leftTrigger,
                             uint8_t rightTrigger, int16_t leftX, int16_t leftY, int16_t rightX, int16_t rightY) = 0;
    virtual int gamepadBattery(uint8_t number, uint8_t state, uint8_t percent) = 0;
    virtual int gamepadMotion(uint8_t number, uint8_t motionType, float x, float y, float z) = 0;
    virtual int gamepadTouch(uint8_t number, uint8_t eventType, uint32_t fingerId, float x, float y,
                             float pressure) = 0;
    virtual int absoluteMouseMode(int absolute) = 0;
    virtual uint32_t hostFeatureBits() = 0;
};

// The emulated keyboard-and-mouse server's report interface. Any thread.
class IVirtualUsbReports {
public:
    virtual ~IVirtualUsbReports() = default;
    virtual bool isListening() = 0;
    virtual bool hasAttachedDevice() = 0;
    virtual void setModifiers(uint8_t modifiers) = 0;
    virtual void setKeyPressed(uint8_t usage) = 0;
    virtual void setKeyReleased(uint8_t usage) = 0;
    virtual void sendKeyboardReport(uint8_t modifiers, const char* keys, int count) = 0;
    virtual void setMouseButtons(uint8_t mask, bool pressed) = 0;
    virtual void sendMouseMotion(int16_t dx, int16_t dy, int8_t wheel) = 0;
    virtual void releaseMouseButtons() = 0;
};

// The virtual-USB manager as the input handler uses it. Loop thread; attach
// and detach only queue the work on the manager's thread.
class IVirtualUsbManager {
public:
    virtual ~IVirtualUsbManager() = default;
    virtual bool hasComputer() = 0;
    virtual void attach() = 0;
    virtual void detach() = 0;
    virtual bool usbIpMouseAttached() = 0;
};

// The running session. Every call does nothing without a running session;
// setNotice and enableNotice may come from SDL's timer thread.
class ISessionActions {
public:
    virtual ~ISessionActions() = default;
    virtual bool running() = 0;
    virtual void setNoticeText(const char* utf8) = 0;
    virtual void enableNotice(bool enabled) = 0;
    virtual void toggleStatistics() = 0;
    virtual void flipFullScreen() = 0;
    virtual void toggleMute() = 0;
    virtual void showGamepadMouseNotice(bool active) = 0;
};

// The window, mouse, clipboard, touch devices and clock. Loop thread, except
// ticks().
class IInputPlatform {
public:
    virtual ~IInputPlatform() = default;
    virtual void setWindow(SDL_Window* window) = 0;
    virtual bool hasWindow() = 0;
    virtual uint32_t windowFlags() = 0;
    virtual uint32_t windowId() = 0;
    virtual void windowSize(int* w, int* h) = 0;
    virtual void windowSizeInPixels(int* w, int* h) = 0;
    virtual void windowPosition(int* x, int* y) = 0;
    virtual void minimizeWindow() = 0;
    virtual void setKeyboardGrab(bool grabbed) = 0;
    virtual void setMouseRect(const SDL_Rect* rect) = 0;

    virtual uint32_t globalMouseState(int* x, int* y) = 0;
    virtual uint32_t mouseState(int* x, int* y) = 0;
    virtual int setRelativeMouseMode(bool enabled) = 0;
    virtual bool relativeMouseMode() = 0;
    virtual void showCursor(int toggle) = 0;
    virtual void captureMouse(bool enabled) = 0;

    // Clipboard text; false when there is none or it cannot be read.
    virtual bool clipboardText(std::string* text) = 0;

    virtual int touchDeviceType(SDL_TouchID touch) = 0;
    virtual int touchFingerCount(SDL_TouchID touch) = 0;
    virtual SDL_FingerID touchFingerId(SDL_TouchID touch, int index) = 0;
    virtual bool isPenDevice(SDL_TouchID touch) = 0;

    virtual uint32_t ticks() = 0;
    virtual void delay(uint32_t ms) = 0;
};

struct StreamInputServices {
    std::unique_ptr<IInputSender> sender;
    std::unique_ptr<IInputPlatform> platform;
    std::unique_ptr<platform::KeyStateProbe> keyState;
    std::shared_ptr<IVirtualUsbReports> usb;         // null: no server
    std::unique_ptr<IVirtualUsbManager> usbManager;  // null: no manager
    std::shared_ptr<ISessionActions> session;
    // Stores the mouse mode the key combination switched to (that one
    // setting only).
    std::function<void(bool absolute)> saveAbsoluteMouseMode;
    std::string guiPlatformName;
};

// The core's senders, SDL, the process's virtual-USB server and manager (as
// they are now), the running session and the preferences store.
StreamInputServices systemInputServices();

}
