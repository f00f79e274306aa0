// The handler as a whole: construction, destruction and the dispatch of the
// session's events. The keyboard, combinations, mouse, touch and gamepads
// live in files of their own.

#include "streaming/input/streaminputhandler.h"

#include "platform/keyboardhook.h"
#include "settings/streamingpreferences.h"
#include "shell/gamepadmappingstore.h"
#include "streaming/streamutils.h"

#include <QString>
#include <QStringList>

#include <stdlib.h>

namespace input {

namespace {

// Returns the current value of an SDL hint, or an empty string when it is unset. The constructor
// keeps both ignore-devices hints this way so the destructor can put them back.
std::string hintValue(const char* name)
{
    const char* value = SDL_GetHint(name);
    return value != nullptr ? std::string(value) : std::string();
}

// An unset variable gives an empty string, so the string concatenation in the constructor needs no
// null checks.
std::string environmentValue(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Ids, key codes and scancodes of the key combinations (Ctrl+Alt+Shift and
// one key); the third column tells rows that depend on a windowing platform.
struct ComboRow {
    int id;
    int keyCode;
    int scancode;
    bool needsWindowing;
};

// Rows follow the ids in order (row n holds id n, 0 to 15), and the constructor copies them by row
// index into m_keyCombos.
constexpr ComboRow kComboRows[KeyComboCount] = {
    {KeyComboQuit, SDLK_q, SDL_SCANCODE_Q, false},
    {KeyComboToggleMouseCapture, SDLK_z, SDL_SCANCODE_Z, true},
    {KeyComboToggleFullScreen, SDLK_x, SDL_SCANCODE_X, true},
    {KeyComboToggleStatsOverlay, SDLK_s, SDL_SCANCODE_S, false},
    {KeyComboToggleMouseMode, SDLK_h, SDL_SCANCODE_H, false},
    {KeyComboToggleMute, SDLK_m, SDL_SCANCODE_M, false},
    {KeyComboMinimize, SDLK_d, SDL_SCANCODE_D, true},
    {KeyComboPasteText, SDLK_v, SDL_SCANCODE_V, false},
    {KeyComboTogglePointerRegionLock, SDLK_l, SDL_SCANCODE_L, false},
    {KeyComboQuitAndExit, SDLK_e, SDL_SCANCODE_E, false},
    {KeyComboToggleUsbIpInput, SDLK_u, SDL_SCANCODE_U, false},
    {KeyComboToggleUsbIpRoute, SDLK_i, SDL_SCANCODE_I, false},
    {KeyComboSendAltTab, SDLK_BACKQUOTE, SDL_SCANCODE_GRAVE, false},
    {KeyComboSendAltTabAlt, SDLK_1, SDL_SCANCODE_1, false},
    {KeyComboSendCtrlShiftEsc, SDLK_BACKSLASH, SDL_SCANCODE_BACKSLASH, false},
    {KeyComboSendCtrlAltDelete, SDLK_k, SDL_SCANCODE_K, false},
};

}

// m_send and m_platform dereference pointers held in m_services after it has been moved in. This
// works only because m_services is declared before them in the class; members are initialized in
// declaration order, not in list order.
StreamInputHandler::StreamInputHandler(StreamInputServices services, const StreamingPreferences& prefs,
                                       int streamWidth, int streamHeight)
    : m_services(std::move(services))
    , m_send(*m_services.sender)
    , m_platform(*m_services.platform)
    , m_multiController(prefs.multiController)
    , m_gamepadMouse(prefs.gamepadMouse)
    , m_swapMouseButtons(prefs.swapMouseButtons)
    , m_reverseScrollDirection(prefs.reverseScrollDirection)
    , m_swapFaceButtons(prefs.swapFaceButtons)
    , m_captureSysKeysMode(int(prefs.captureSysKeysMode))
    , m_streamWidth(streamWidth)
    , m_streamHeight(streamHeight)
    , m_absoluteMouseMode(prefs.absoluteMouseMode)
    , m_absoluteTouchMode(prefs.absoluteTouchMode)
    , m_usbIpInputRoute(prefs.forceUsbIpInput)
    , m_strictVirtualUsb(prefs.strictVirtualUsb)
    , m_virtualUsbServer(m_services.usb.get())
{
    // Without a desktop environment, system keys are always captured, whatever the preference
    // says.
    if (!hasDesktopEnvironment()) {
        m_captureSysKeysMode = CSK_ALWAYS;
    }

    // These hints are set before the joystick and controller subsystems start below. The
    // destructor resets only the background-events hint; the other four stay set.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", prefs.backgroundGamepad ? "1" : "0");
    SDL_SetHint("SDL_ALLOW_ALT_TAB_WHILE_GRABBED", "0");
    SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS4_RUMBLE", "1");
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5_RUMBLE", "1");

    // On the "eglfs" Qt platform, rows marked as needing windowing (mouse capture, full screen,
    // minimize) are disabled. For example, the Z row under eglfs gives !true || false, which is
    // false; every other row stays enabled.
    const bool windowing = m_services.guiPlatformName != "eglfs";
    for (int row = 0; row < KeyComboCount; row++) {
        const ComboRow& combo = kComboRows[row];
        m_keyCombos[row] = {combo.id, combo.keyCode, combo.scancode, !combo.needsWindowing || windowing};
    }

    // Saved before being overwritten, so that the destructor restores the values that were set
    // before this handler existed.
    m_savedIgnoreDevicesHint = hintValue(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES);
    m_savedIgnoreDevicesExceptHint = hintValue(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT);
    std::string ignored = environmentValue("STREAM_GAMECONTROLLER_IGNORE_DEVICES");
    // A separating comma is added only when the environment value is non-empty and does not
    // already end in one. For example, "0x045e/0x028e" plus a saved hint "0x1234/0x5678" gives
    // "0x045e/0x028e,0x1234/0x5678". An empty environment value gives the saved hint alone.
    if (!ignored.empty() && ignored.back() != ',') {
        ignored += ',';
    }
    ignored += m_savedIgnoreDevicesHint;
    // The EXCEPT hint takes only the environment value: the earlier value is replaced, not merged,
    // though it was saved for restoring.
    const std::string ignoredExcept = environmentValue("STREAM_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT");
    // GUIDs are split on commas with empty entries skipped, so "a,,b" yields two entries.
    for (const QString& guid : QString::fromStdString(environmentValue("STREAM_IGNORE_DEVICE_GUIDS"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        m_ignoredGamepadGuids.push_back(guid.toStdString());
    }
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES, ignored.c_str());
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT, ignoredExcept.c_str());

    // A failed init is only logged, and construction goes on.
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_JOYSTICK) failed: %s",
                     SDL_GetError());
    }
    {
        // The store is scoped so it is destroyed right after its mappings reach SDL. This happens
        // before the game-controller subsystem starts and opens the devices.
        GamepadMappingStore mappings;
        mappings.loadIntoSdl();
    }
    // Drops controller add and remove events queued before the subsystem starts. Controllers
    // already attached are counted into m_activeGamepadMask just below instead.
    SDL_FlushEvents(SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMOVED);
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) failed: %s",
                     SDL_GetError());
    }
    m_activeGamepadMask = uint32_t(attachedControllerBits());
    // Gives each slot a back pointer, so code holding only a slot can reach this handler.
    for (GamepadSlot& slot : m_gamepads) {
        slot.handler = this;
    }

    platform::startKeyboardHook();
}

// m_closing is set first so that timer callbacks arriving later do nothing. The timers are then
// removed, and in-flight callbacks are waited for before the subsystems shut down and the members
// go away.
StreamInputHandler::~StreamInputHandler()
{
    m_closing.store(true);
    for (GamepadSlot& slot : m_gamepads) {
        // A running gamepad-mouse emulation also has its on-screen notice hidden.
        if (slot.mouseEmulationTimer != 0) {
            if (m_services.session) {
                m_services.session->showGamepadMouseNotice(false);
            }
            removeTimer(&slot.mouseEmulationTimer);
        }
        if (slot.controller != nullptr) {
            SDL_GameControllerClose(slot.controller);
            slot.controller = nullptr;
        }
    }
    removeTimer(&m_touchLongPressTimer);
    removeTimer(&m_trackpadLeftReleaseTimer);
    removeTimer(&m_trackpadRightReleaseTimer);
    removeTimer(&m_trackpadLongPressTimer);
    // A removed timer's callback may still be running; waiting here keeps it from touching this
    // handler after destruction.
    waitForTimerThread();

    // The subsystems are shut down in the reverse order of their initialization.
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK);

    // Background events go back to "0", not to whatever value they had before construction. The
    // two ignore-devices hints get their saved values back.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "0");
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES, m_savedIgnoreDevicesHint.c_str());
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_IGNORE_DEVICES_EXCEPT, m_savedIgnoreDevicesExceptHint.c_str());

    platform::stopKeyboardHook();
}

void StreamInputHandler::setWindow(SDL_Window* window)
{
    m_window = window;
    m_platform.setWindow(window);
}

void StreamInputHandler::setKeyboardHookActive(bool active)
{
    platform::setKeyboardHookActive(active);
}

bool StreamInputHandler::hasInputFocus()
{
    return (m_platform.windowFlags() & SDL_WINDOW_INPUT_FOCUS) != 0;
}

// Event types not listed here, window events among them, are ignored by this dispatch.
void StreamInputHandler::processEvent(const SDL_Event& event)
{
    switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        processKey(event.key);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        processMouseButton(event.button);
        break;
    case SDL_MOUSEMOTION:
        processMouseMotion(event.motion);
        break;
    case SDL_MOUSEWHEEL:
        processMouseWheel(event.wheel);
        break;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION:
        processTouchEvent(event.tfinger);
        break;
    case SDL_CONTROLLERAXISMOTION:
        processControllerAxis(event.caxis);
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        processControllerButton(event.cbutton);
        break;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
        processControllerDevice(event.cdevice);
        break;
    case SDL_CONTROLLERTOUCHPADDOWN:
    case SDL_CONTROLLERTOUCHPADMOTION:
    case SDL_CONTROLLERTOUCHPADUP:
        processControllerTouchpad(event.ctouchpad);
        break;
    case SDL_CONTROLLERSENSORUPDATE:
        processControllerSensor(event.csensor);
        break;
    case SDL_JOYDEVICEADDED:
        processJoystickAdded(event.jdevice);
        break;
    case SDL_JOYBATTERYUPDATED:
        processJoystickBattery(event.jbattery);
        break;
    // User events carry the gamepad feedback that the session forwards.
    case SDL_USEREVENT:
        handleFeedbackEvent(event.user);
        break;
    default:
        break;
    }
}

// SDL_PushEvent may be called from any thread, so timer callbacks can end the stream through the
// loop. The quit event carries the given tick as its timestamp.
void StreamInputHandler::pushQuitEvent(uint32_t tick)
{
    SDL_Event event{};
    event.type = SDL_QUIT;
    event.quit.timestamp = tick;
    SDL_PushEvent(&event);
}

// Zero means "no timer". Resetting the field to zero makes a repeated call a no-op and lets
// restartTimer reuse the field.
void StreamInputHandler::removeTimer(SDL_TimerID* timer)
{
    if (*timer != 0) {
        SDL_RemoveTimer(*timer);
        *timer = 0;
    }
}

void StreamInputHandler::waitForTimerThread()
{
    // SDL runs every timer callback on its one timer thread, in turn: once
    // this one has run, no earlier callback is still running.
    SDL_sem* done = SDL_CreateSemaphore(0);
    // If the semaphore cannot be created, this returns without waiting.
    if (done == nullptr) {
        return;
    }
    auto signal = [](uint32_t, void* param) -> uint32_t {
        SDL_SemPost(static_cast<SDL_sem*>(param));
        return 0;
    };
    // The 1 ms timer posts once and returns 0, so it does not repeat. The wait is capped at 2 s so
    // a blocked timer thread cannot hang the caller. If the timer cannot be added, nothing is
    // waited for.
    if (SDL_AddTimer(1, signal, done) != 0) {
        SDL_SemWaitTimeout(done, 2000);
    }
    SDL_DestroySemaphore(done);
}

// Removes any running timer first, so a field never tracks two timers at once. A failed
// SDL_AddTimer leaves the field at 0.
void StreamInputHandler::restartTimer(SDL_TimerID* timer, uint32_t ms, SDL_TimerCallback callback, void* param)
{
    removeTimer(timer);
    *timer = SDL_AddTimer(ms, callback, param);
}

}
