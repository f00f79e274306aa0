// The real outside world of the stream input handler: the core's senders,
// SDL, the process's virtual-USB server and manager, the running session and
// the preferences store.

#include "core/controlstream.h"
#include "core/inputstream.h"
#include "core/lifecycle.h"
#include "settings/streamingpreferences.h"
#include "streaming/input/inputports.h"
#include "streaming/input/inputservices.h"
#include "streaming/input/streaminputhandler.h"
#include "streaming/session.h"
#include "usb/usbipmanager.h"
#include "usb/virtualusbipserver.h"

#include <QGuiApplication>
#include <QMetaObject>

#include <cstring>

namespace input {

namespace {

class CoreInputSender : public IInputSender {
public:
    int keyEvent(int16_t code, uint8_t action, uint8_t modifiers, uint8_t flags) override
    {
        return postKeyEventFlagged(code, char(action), char(modifiers), char(flags));
    }
    int mouseButton(uint8_t action, int button) override { return postMouseButton(char(action), button); }
    int mouseDelta(int16_t dx, int16_t dy) override { return postMouseDelta(dx, dy); }
    int mousePosition(int16_t x, int16_t y, int16_t w, int16_t h) override { return postMousePosition(x, y, w, h); }
    int scrollAmount(int16_t amount) override { return postScrollAmount(amount); }
    int hScrollAmount(int16_t amount) override { return postHScrollAmount(amount); }
    int scrollClicks(int8_t clicks) override { return postScrollClicks(clicks); }
    int hScrollClicks(int8_t clicks) override { return postHScrollClicks(clicks); }
    int utf8Text(const char* text, unsigned length) override { return postUtf8Text(text, length); }
    int penInput(uint8_t eventType, uint8_t toolType, uint8_t penButtons, float x, float y, float pressure,
                 float contactMajor, float contactMinor, uint16_t rotation, uint8_t tilt) override
    {
        return postPenInput(eventType, toolType, penButtons, x, y, pressure, contactMajor, contactMinor, rotation,
                            tilt);
    }
    int touchInput(uint8_t eventType, uint32_t pointerId, float x, float y, float pressure, float contactMajor,
                   float contactMinor, uint16_t rotation) override
    {
        return postTouchInput(eventType, pointerId, x, y, pressure, contactMajor, contactMinor, rotation);
    }
    int gamepadArrival(uint8_t number, uint16_t mask, uint8_t type, uint32_t buttons, uint16_t caps) override
    {
        return postGamepadArrival(number, mask, type, buttons, caps);
    }
    int gamepadState(int16_t number, int16_t mask, int buttons, uint8_t lt, uint8_t rt, int16_t lx, int16_t ly,
                     int16_t rx, int16_t ry) override
    {
        return postGamepadState(number, mask, buttons, lt, rt, lx, ly, rx, ry);
    }
    int gamepadBattery(uint8_t number, uint8_t state, uint8_t percent) override
    {
        return postGamepadBattery(number, state, percent);
    }
    int gamepadMotion(uint8_t number, uint8_t type, float x, float y, float z) override
    {
        return postGamepadMotion(number, type, x, y, z);
    }
    int gamepadTouch(uint8_t number, uint8_t type, uint32_t finger, float x, float y, float pressure) override
    {
        return postGamepadTouch(number, type, finger, x, y, pressure);
    }
    int absoluteMouseMode(int absolute) override { return sendAbsoluteMouseMode(absolute); }
    uint32_t hostFeatureBits() override { return uint32_t(::hostFeatureBits()); }
};

class SdlInputPlatform : public IInputPlatform {
public:
    void setWindow(SDL_Window* window) override { m_window = window; }
    bool hasWindow() override { return m_window != nullptr; }
    uint32_t windowFlags() override { return m_window != nullptr ? SDL_GetWindowFlags(m_window) : 0; }
    uint32_t windowId() override { return m_window != nullptr ? SDL_GetWindowID(m_window) : 0; }
    void windowSize(int* w, int* h) override
    {
        *w = *h = 0;
        if (m_window != nullptr) {
            SDL_GetWindowSize(m_window, w, h);
        }
    }
    void windowSizeInPixels(int* w, int* h) override
    {
        *w = *h = 0;
        if (m_window != nullptr) {
            SDL_GetWindowSizeInPixels(m_window, w, h);
        }
    }
    void windowPosition(int* x, int* y) override
    {
        *x = *y = 0;
        if (m_window != nullptr) {
            SDL_GetWindowPosition(m_window, x, y);
        }
    }
    void minimizeWindow() override
    {
        if (m_window != nullptr) {
            SDL_MinimizeWindow(m_window);
        }
    }
    void setKeyboardGrab(bool grabbed) override
    {
        if (m_window != nullptr) {
            SDL_SetWindowKeyboardGrab(m_window, grabbed ? SDL_TRUE : SDL_FALSE);
        }
    }
    void setMouseRect(const SDL_Rect* rect) override
    {
        if (m_window != nullptr) {
            SDL_SetWindowMouseRect(m_window, rect);
        }
    }
    uint32_t globalMouseState(int* x, int* y) override { return SDL_GetGlobalMouseState(x, y); }
    uint32_t mouseState(int* x, int* y) override { return SDL_GetMouseState(x, y); }
    int setRelativeMouseMode(bool enabled) override { return SDL_SetRelativeMouseMode(enabled ? SDL_TRUE : SDL_FALSE); }
    bool relativeMouseMode() override { return SDL_GetRelativeMouseMode() == SDL_TRUE; }
    void showCursor(int toggle) override { SDL_ShowCursor(toggle); }
    void captureMouse(bool enabled) override { SDL_CaptureMouse(enabled ? SDL_TRUE : SDL_FALSE); }
    bool clipboardText(std::string* text) override
    {
        if (!SDL_HasClipboardText()) {
            return false;
        }
        char* raw = SDL_GetClipboardText();
        if (raw == nullptr) {
            return false;
        }
        *text = raw;
        SDL_free(raw);
        return !text->empty();
    }
    int touchDeviceType(SDL_TouchID touch) override { return SDL_GetTouchDeviceType(touch); }
    int touchFingerCount(SDL_TouchID touch) override { return SDL_GetNumTouchFingers(touch); }
    SDL_FingerID touchFingerId(SDL_TouchID touch, int index) override
    {
        SDL_Finger* finger = SDL_GetTouchFinger(touch, index);
        return finger != nullptr ? finger->id : -1;
    }
    bool isPenDevice(SDL_TouchID touch) override
    {
        for (int i = 0; i < SDL_GetNumTouchDevices(); i++) {
            if (SDL_GetTouchDevice(i) == touch) {
                const char* name = SDL_GetTouchName(i);
                return name != nullptr && strcmp(name, "pen") == 0;
            }
        }
        return false;
    }
    uint32_t ticks() override { return SDL_GetTicks(); }
    void delay(uint32_t ms) override { SDL_Delay(ms); }

private:
    SDL_Window* m_window = nullptr;
};

class ServerUsbReports : public IVirtualUsbReports {
public:
    explicit ServerUsbReports(VirtualUsbIpServer* server)
        : m_server(server)
    {
    }
    bool isListening() override { return m_server->isRunning(); }
    bool hasAttachedDevice() override { return m_server->hasAttachedDevice(); }
    void setModifiers(uint8_t modifiers) override { m_server->setModifiers(modifiers); }
    void setKeyPressed(uint8_t usage) override { m_server->setKeyPressed(usage); }
    void setKeyReleased(uint8_t usage) override { m_server->setKeyReleased(usage); }
    void sendKeyboardReport(uint8_t modifiers, const char* keys, int count) override
    {
        m_server->sendKeyboardReport(modifiers, keys, count);
    }
    void setMouseButtons(uint8_t mask, bool pressed) override { m_server->setMouseButtons(mask, pressed); }
    void sendMouseMotion(int16_t dx, int16_t dy, int8_t wheel) override { m_server->sendMouseMotion(dx, dy, wheel); }
    void releaseMouseButtons() override { m_server->releaseMouseButtons(); }

private:
    VirtualUsbIpServer* m_server;
};

class ProcessUsbManager : public IVirtualUsbManager {
public:
    bool hasComputer() override { return UsbIpManager::s_instance != nullptr && UsbIpManager::s_instance->computer; }
    void attach() override
    {
        UsbIpManager* manager = UsbIpManager::s_instance;
        if (manager == nullptr) {
            return;
        }
        NvComputer* computer = manager->computer;
        QMetaObject::invokeMethod(
            manager, [manager, computer] { manager->autoConnectVirtualUsb(computer); }, Qt::QueuedConnection);
    }
    void detach() override
    {
        UsbIpManager* manager = UsbIpManager::s_instance;
        if (manager != nullptr) {
            QMetaObject::invokeMethod(manager, [manager] { manager->detachVirtualUsb(); }, Qt::QueuedConnection);
        }
    }
    bool usbIpMouseAttached() override { return UsbIpManager::s_usbIpMouseAttached; }
};

class RunningSessionActions : public ISessionActions {
public:
    bool running() override { return Session::activeSession() != nullptr; }
    void setNoticeText(const char* utf8) override
    {
        if (Session* session = Session::activeSession()) {
            session->overlay().setSlotText(Overlay::SlotNotice, utf8);
        }
    }
    void enableNotice(bool enabled) override
    {
        if (Session* session = Session::activeSession()) {
            session->overlay().enableSlot(Overlay::SlotNotice, enabled);
        }
    }
    void toggleStatistics() override
    {
        if (Session* session = Session::activeSession()) {
            Overlay::OverlayController& overlay = session->overlay();
            overlay.enableSlot(Overlay::SlotStatistics, !overlay.isSlotEnabled(Overlay::SlotStatistics));
        }
    }
    void flipFullScreen() override
    {
        if (Session* session = Session::activeSession()) {
            session->flipFullScreen();
        }
    }
    void toggleMute() override
    {
        if (Session* session = Session::activeSession()) {
            session->toggleMute();
        }
    }
    void showGamepadMouseNotice(bool active) override
    {
        if (Session* session = Session::activeSession()) {
            session->showGamepadMouseNotice(active);
        }
    }
};

}

StreamInputServices systemInputServices()
{
    StreamInputServices services;
    services.sender = std::make_unique<CoreInputSender>();
    services.platform = std::make_unique<SdlInputPlatform>();
    services.keyState = platform::createSystemKeyStateProbe();
    if (VirtualUsbIpServer* server = VirtualUsbIpServer::s_instance) {
        services.usb = std::make_shared<ServerUsbReports>(server);
    }
    if (UsbIpManager::s_instance != nullptr) {
        services.usbManager = std::make_unique<ProcessUsbManager>();
    }
    services.session = std::make_shared<RunningSessionActions>();
    services.saveAbsoluteMouseMode = [](bool absolute) { StreamingPreferences::get()->saveAbsoluteMouseMode(absolute); };
    services.guiPlatformName = QGuiApplication::platformName().toStdString();
    return services;
}

StreamInputHandlerFactory systemInputHandlerFactory()
{
    return [](StreamingPreferences* prefs, int streamWidth, int streamHeight) -> std::unique_ptr<IStreamInputHandler> {
        return std::make_unique<StreamInputHandler>(systemInputServices(), *prefs, streamWidth, streamHeight);
    };
}

}
