#pragma once

// The stream window's input handler: keyboard, key combinations, mouse and
// pointer, touch and pen, gamepads. Each SDL input event becomes either
// protocol input for the streaming core or a report of the emulated USB
// keyboard and mouse; key and button state is tracked so nothing stays held
// on the remote PC.
//
// The session creates it when its loop starts and feeds it every input
// event, window focus change and the gamepad feedback user events (101 to
// 105) on the loop's thread. Timer callbacks (notice hiding, the 20 ms
// virtual key release, touch and trackpad timers, the gamepad-mouse tick)
// run on SDL's timer thread and only call the senders, the virtual USB
// reports and the session's notice slot.

#include "streaming/input/inputports.h"
#include "streaming/streaminputhooks.h"

#include <SDL.h>

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace input {

struct KeyComboEntry {
    int id;
    int keyCode;
    int scancode;
    bool enabled;
};

enum KeyComboId {
    KeyComboQuit = 0,
    KeyComboToggleMouseCapture = 1,
    KeyComboToggleFullScreen = 2,
    KeyComboToggleStatsOverlay = 3,
    KeyComboToggleMouseMode = 4,
    KeyComboToggleMute = 5,
    KeyComboMinimize = 6,
    KeyComboPasteText = 7,
    KeyComboTogglePointerRegionLock = 8,
    KeyComboQuitAndExit = 9,
    KeyComboToggleUsbIpInput = 10,
    KeyComboToggleUsbIpRoute = 11,
    KeyComboSendAltTab = 12,
    KeyComboSendAltTabAlt = 13,
    KeyComboSendCtrlShiftEsc = 14,
    KeyComboSendCtrlAltDelete = 15,
    KeyComboCount = 16,
};

enum CaptureSysKeysMode { CSK_OFF = 0, CSK_FULLSCREEN = 1, CSK_ALWAYS = 2 };

struct GamepadSlot {
    SDL_GameController* controller = nullptr;
    SDL_JoystickID instanceId = 0;
    int16_t number = 0;
    SDL_TimerID mouseEmulationTimer = 0;
    uint32_t startPressTime = 0;
    bool backGuideAsMisc = false;
    bool backGuideLatched = false;
    uint8_t gyroInterval = 0;
    float lastGyro[3] = {0, 0, 0};
    uint32_t lastGyroTime = 0;
    uint8_t accelInterval = 0;
    float lastAccel[3] = {0, 0, 0};
    uint32_t lastAccelTime = 0;
    uint32_t buttons = 0;
    // Written by the loop thread, read by the gamepad-mouse tick.
    std::atomic<int16_t> leftX{0}, leftY{0}, rightX{0}, rightY{0};
    uint8_t leftTrigger = 0;
    uint8_t rightTrigger = 0;
    class StreamInputHandler* handler = nullptr;
};

// Letterbox mapping of an absolute pointer position (pure).
struct PointerMapping {
    bool inside = false;
    int x = 0, y = 0;          // position inside the video, clamped to it
    int referenceWidth = 0;    // the video area's size
    int referenceHeight = 0;
};
// `x`, `y` in window points; the window's size in points and pixels; the
// stream's size. Points are scaled to pixels when the two sizes differ.
PointerMapping mapPointerToVideo(int x, int y, int pointsW, int pointsH, int pixelsW, int pixelsH, int streamW,
                                 int streamH);
// The video area of a stream letterboxed into a window of w x h.
SDL_Rect videoArea(int streamW, int streamH, int w, int h);

// Protocol pointer id of a finger.
uint32_t pointerIdForFinger(SDL_FingerID finger);

// Battery state and percent sent for an SDL power level.
void batteryForPowerLevel(SDL_JoystickPowerLevel level, uint8_t* state, uint8_t* percent);

// Gamepad-mouse motion of one tick for stick (x, y): cubed, with a dead
// zone of 2 subtracted towards zero.
void gamepadMouseDelta(int16_t x, int16_t y, int* dx, int* dy);

// Sensor interval in ms for a report rate in Hz, clamped to 1..255 (0 off).
uint8_t sensorIntervalForRate(uint16_t rateHz);

class StreamInputHandler : public IStreamInputHandler {
public:
    StreamInputHandler(StreamInputServices services, const StreamingPreferences& prefs, int streamWidth,
                       int streamHeight);
    ~StreamInputHandler() override;
    StreamInputHandler(const StreamInputHandler&) = delete;
    StreamInputHandler& operator=(const StreamInputHandler&) = delete;

    // IStreamInputHandler
    void setWindow(SDL_Window* window) override;
    int attachedGamepadMask() override { return attachedControllerBits(); }
    bool hasPressedInput() override { return !m_pressedKeys.empty() || m_pressedMouseButtons != 0; }
    void processEvent(const SDL_Event& event) override;
    bool isCaptureActive() override;
    void setMouseCaptured(bool captured) override;
    void releaseAllKeys() override;
    void releaseStuckKeys() override;
    void releaseStuckMouseButtons() override;
    void notifyFocusGained() override;
    void notifyFocusLost() override;
    void notifyMouseLeave() override;
    void setKeyboardHookActive(bool active) override;
    void updateKeyboardGrab() override;
    void applyPointerConfinement() override;

    // Keyboard and key combinations.
    void processKey(const SDL_KeyboardEvent& event);
    bool isSystemKeyCaptureActive();
    void runKeyCombo(int id) override;
    void showStatusNotice(const char* utf8);

    // Mouse.
    void processMouseButton(const SDL_MouseButtonEvent& event);
    void processMouseMotion(const SDL_MouseMotionEvent& event);
    void processMouseWheel(const SDL_MouseWheelEvent& event);
    bool pointInsideVideo(int x, int y, int width = -1, int height = -1);
    IVirtualUsbReports* virtualUsbMouseTarget();

    // Touch and pen.
    void processTouchEvent(const SDL_TouchFingerEvent& event);

    // Gamepads.
    void processControllerAxis(const SDL_ControllerAxisEvent& event);
    void processControllerButton(const SDL_ControllerButtonEvent& event);
    void processControllerDevice(const SDL_ControllerDeviceEvent& event);
    void processControllerTouchpad(const SDL_ControllerTouchpadEvent& event);
    void processControllerSensor(const SDL_ControllerSensorEvent& event);
    void processJoystickAdded(const SDL_JoyDeviceEvent& event);
    void processJoystickBattery(const SDL_JoyBatteryEvent& event);
    void rumble(uint16_t number, uint16_t low, uint16_t high);
    void rumbleTriggerMotors(uint16_t number, uint16_t left, uint16_t right);
    void setMotionEventRate(uint16_t number, uint8_t sensorType, uint16_t rate);
    void setPadLightColor(uint16_t number, uint8_t r, uint8_t g, uint8_t b);
    void sendAdaptiveTriggerEffect(uint16_t number, uint8_t* report);
    int attachedControllerBits();

    // Read access for tests and the session.
    bool absoluteMouseMode() const { return m_absoluteMouseMode; }
    bool usbIpInputRoute() const { return m_usbIpInputRoute; }
    bool pointerRegionLock() const { return m_pointerRegionLock; }
    uint32_t pressedMouseButtons() const { return m_pressedMouseButtons; }
    const std::set<int16_t>& pressedKeys() const { return m_pressedKeys; }
    uint32_t activeGamepadMask() const { return m_activeGamepadMask; }
    const GamepadSlot& gamepadSlot(int index) const { return m_gamepads[index]; }
    int captureSysKeysMode() const { return m_captureSysKeysMode; }
    const KeyComboEntry& keyCombo(int row) const { return m_keyCombos[row]; }

private:
    void sendVirtualUsbKey(const SDL_KeyboardEvent& event, bool pressed);
    void sendProtocolKey(const SDL_KeyboardEvent& event, bool pressed);
    void toggleVirtualUsbInput();
    void sendKeySequence(const int (*steps)[3], int count);
    void pasteClipboardText();
    bool hasInputFocus();

    void processPenOrTouch(const SDL_TouchFingerEvent& event);
    void processTouchFinger(const SDL_TouchFingerEvent& event, int x, int y, const SDL_Rect& area);
    void processTrackpadTouch(const SDL_TouchFingerEvent& event);
    void restartTimer(SDL_TimerID* timer, uint32_t ms, SDL_TimerCallback callback, void* param);
    static void removeTimer(SDL_TimerID* timer);
    // Returns once every timer callback that SDL's timer thread may still be
    // running has finished (a removed timer's callback can be in flight).
    static void waitForTimerThread();

    void handleFeedbackEvent(const SDL_UserEvent& event);
    GamepadSlot* slotForInstance(SDL_JoystickID id);
    void transmitControllerState(GamepadSlot& slot);
    void removeGamepad(GamepadSlot& slot);
    void clearSlot(GamepadSlot& slot);
    // Open slots that host feedback for gamepad `number` goes to.
    std::vector<GamepadSlot*> feedbackSlots(uint16_t number);
    void sendBattery(GamepadSlot& slot);
    void applyAxis(GamepadSlot& slot, uint8_t axis, int16_t value, bool* handled);

    // Ends the stream through the session's loop.
    static void pushQuitEvent(uint32_t tick);
    static uint32_t hideStatusNoticeCallback(uint32_t interval, void* param);
    static uint32_t releaseVirtualKeyCallback(uint32_t interval, void* param);
    static uint32_t touchLongPressFired(uint32_t interval, void* param);
    static uint32_t trackpadLongPressFired(uint32_t interval, void* param);
    static uint32_t trackpadLeftReleaseFired(uint32_t interval, void* param);
    static uint32_t trackpadRightReleaseFired(uint32_t interval, void* param);
    static uint32_t stickMouseTick(uint32_t interval, void* param);

    StreamInputServices m_services;
    SDL_Window* m_window = nullptr;
    IInputSender& m_send;
    IInputPlatform& m_platform;

    bool m_multiController;
    bool m_gamepadMouse;
    bool m_swapMouseButtons;
    bool m_reverseScrollDirection;
    bool m_swapFaceButtons;
    bool m_pointerInsideVideo = false;
    bool m_pointerHeldOutside = false;
    bool m_pointerRegionLock = false;
    bool m_pointerRegionLockByUser = false;
    uint32_t m_activeGamepadMask = 0;
    GamepadSlot m_gamepads[16];
    std::set<int16_t> m_pressedKeys;
    std::map<int16_t, int> m_keyMissCounts;
    uint32_t m_lastStuckKeyCheck = 0;
    uint32_t m_pressedMouseButtons = 0;
    int m_stuckMouseMissCount = 0;
    uint32_t m_lastStuckMouseCheck = 0;
    uint8_t m_virtualKeyboardModifiers = 0;
    bool m_cursorCaptured = false;
    bool m_restoreCaptureOnFocus = false;
    std::string m_savedIgnoreDevicesHint;
    std::string m_savedIgnoreDevicesExceptHint;
    std::vector<std::string> m_ignoredGamepadGuids;
    int m_captureSysKeysMode;
    int m_cursorVisibleWhileCaptured = 1;
    KeyComboEntry m_keyCombos[KeyComboCount];
    SDL_TouchFingerEvent m_touchDown{};
    SDL_TouchFingerEvent m_touchUp{};
    SDL_TimerID m_touchLongPressTimer = 0;
    int m_streamWidth;
    int m_streamHeight;
    bool m_absoluteMouseMode;
    bool m_absoluteTouchMode;
    bool m_touchFeedbackDisabled = false;
    bool m_usbIpInputRoute;
    bool m_strictVirtualUsb;
    IVirtualUsbReports* m_virtualUsbServer;
    uint32_t m_strictProtocolMouseButtons = 0;
    SDL_TouchFingerEvent m_trackpadFingers[2]{};
    SDL_TimerID m_trackpadLeftReleaseTimer = 0;
    SDL_TimerID m_trackpadRightReleaseTimer = 0;
    SDL_TimerID m_trackpadLongPressTimer = 0;
    // Shared with the trackpad long-press callback on SDL's timer thread.
    std::atomic<int8_t> m_trackpadHeldButton{0};
    std::atomic<int> m_trackpadFingerCount{0};
    // Set by the destructor; callbacks that come later do nothing.
    std::atomic<bool> m_closing{false};
};

}
