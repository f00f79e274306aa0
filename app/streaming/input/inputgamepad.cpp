// Gamepads: arrival and removal, buttons, sticks and triggers (merged into
// one player without multi-controller mode), the Start long press that
// turns a gamepad into a mouse, the button chords, touchpad, motion sensors,
// battery and the host's feedback.

#include "shell/gamepadlisting.h"
#include "shell/gamepadmappingstore.h"
#include "streaming/input/streaminputhandler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace input {

namespace {

// One flag per SDL_GameControllerButton value 0 to 20, in SDL's order. Arrival ORs the flags of
// the buttons a pad has, and button events set or clear them in the slot's state.
constexpr uint32_t kButtonFlags[21] = {
    0x1000, 0x2000, 0x4000, 0x8000,     // A B X Y
    0x0020, 0x0400, 0x0010,             // Back Guide Start
    0x0040, 0x0080, 0x0100, 0x0200,     // sticks, shoulders
    0x0001, 0x0002, 0x0004, 0x0008,     // D-pad up down left right
    0x200000, 0x10000, 0x20000, 0x40000, 0x80000, // Misc 1, paddles
    0x100000,                           // Touchpad
};
constexpr uint32_t kStartFlag = 0x0010;
// Exactly Back and Guide per the table; transmitControllerState swaps this chord for the Misc flag
// on pads marked backGuideAsMisc.
constexpr uint32_t kBackGuide = 0x0420;
constexpr uint32_t kMiscFlag = 0x200000;
// The quit and stats chords match only when a pad's own buttons equal the whole value, with no
// other button held.
constexpr uint32_t kQuitChord = 0x0330;
constexpr uint32_t kStatsChord = 0x4320;
// A Start release more than this after its press toggles stick mouse mode; the mouse timer then
// fires at the interval below.
constexpr uint32_t kStartLongPressMs = 750;
constexpr uint32_t kStickMouseIntervalMs = 50;
// Each rumble asks SDL to run for this long; a later rumble call for the pad replaces it.
constexpr uint32_t kFeedbackDurationMs = 30000;
// 180 divided by pi: SDL reports the gyro in radians per second, and it is sent in degrees.
constexpr float kRadiansToDegrees = 57.29578f;

// Folds SDL's controller types into the family code sent with arrival; types not listed give 0.
uint8_t controllerType(SDL_GameController* controller)
{
    switch (SDL_GameControllerGetType(controller)) {
    case SDL_CONTROLLER_TYPE_XBOX360:
    case SDL_CONTROLLER_TYPE_XBOXONE:
        return 1;
    case SDL_CONTROLLER_TYPE_PS3:
    case SDL_CONTROLLER_TYPE_PS4:
    case SDL_CONTROLLER_TYPE_PS5:
        return 2;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT:
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR:
        return 3;
    default:
        return 0;
    }
}

// True when the trigger is bound to a real axis of the device; a trigger mapped from a button
// gives false.
bool isAnalogAxis(SDL_GameController* controller, SDL_GameControllerAxis axis)
{
    return SDL_GameControllerGetBindForAxis(controller, axis).bindType == SDL_CONTROLLER_BINDTYPE_AXIS;
}

int16_t upward(int16_t value)
{
    // Flips SDL's downward-positive Y to upward-positive; -32768 is first raised to -32767, since
    // its negation, 32768, does not fit in int16.
    return int16_t(-std::max<int>(value, -32767));
}

int magnitude(int16_t value)
{
    return std::abs(int(value));
}

// Squared distance of a stick from its centre.
int64_t deflection(int16_t x, int16_t y)
{
    // Widened to 64 bits: with x and y both at -32768 the sum is 2147483648, one past int's range.
    return int64_t(x) * x + int64_t(y) * y;
}

}

void batteryForPowerLevel(SDL_JoystickPowerLevel level, uint8_t* state, uint8_t* percent)
{
    // The four battery levels share state 2 with fixed percentages; wired gets state 3 and any
    // other level state 0, both with 255 in place of a percentage.
    switch (level) {
    case SDL_JOYSTICK_POWER_EMPTY: *state = 2; *percent = 5; break;
    case SDL_JOYSTICK_POWER_LOW: *state = 2; *percent = 20; break;
    case SDL_JOYSTICK_POWER_MEDIUM: *state = 2; *percent = 50; break;
    case SDL_JOYSTICK_POWER_FULL: *state = 2; *percent = 90; break;
    case SDL_JOYSTICK_POWER_WIRED: *state = 3; *percent = 255; break;
    default: *state = 0; *percent = 255; break;
    }
}

// Turns one stick's position into a mouse step for each timer tick; Y arrives upward-positive from
// the slot and is negated back to SDL's downward-positive sense.
void gamepadMouseDelta(int16_t x, int16_t y, int* dx, int* dy)
{
    // Cubes the scaled axis for a slow centre and a fast edge, then takes 2 off the magnitude as a
    // dead zone: at 16383 the cube is 8, giving 6 per tick; at full tilt it is about 64, giving
    // 62; below roughly 10320 raw the cube stays within 2 and gives 0.
    auto shaped = [](float v) {
        const float cubed = std::pow(v / 32766.0f * 4.0f, 3.0f);
        // The dead zone moves both directions towards zero alike.
        if (std::fabs(cubed) <= 2.0f) {
            return 0.0f;
        }
        return cubed > 0 ? cubed - 2.0f : cubed + 2.0f;
    };
    *dx = int(shaped(float(x)));
    *dy = int(shaped(-float(y)));
}

uint8_t sensorIntervalForRate(uint16_t rateHz)
{
    // Rate 0 gives interval 0, which processControllerSensor reads as sensor off; otherwise 100 Hz
    // gives 10 ms, 2 Hz gives 500 held to 255, and 2000 Hz gives 0 raised to 1.
    if (rateHz == 0) {
        return 0;
    }
    // Slow rates ask for more than 255 ms and fast ones for less than 1 ms;
    // both are held at the nearest interval the byte can carry instead of
    // wrapping round or switching the sensor off.
    return uint8_t(std::clamp(1000u / rateHz, 1u, 255u));
}

int StreamInputHandler::attachedControllerBits()
{
    // In one-player mode every pad acts as player 0, so only bit 0 is announced.
    if (!m_multiController) {
        return 1;
    }
    int count = 0;
    // Counts the attached devices SDL can map as gamepads, leaving out the ignored GUIDs that
    // arrival also skips.
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        if (!SDL_IsGameController(i)) {
            continue;
        }
        const std::string guid = gamepadGuidString(SDL_JoystickGetDeviceGUID(i));
        if (std::find(m_ignoredGamepadGuids.begin(), m_ignoredGamepadGuids.end(), guid) ==
            m_ignoredGamepadGuids.end()) {
            count++;
        }
    }
    // One bit per counted pad from bit 0: three pads give 0b111, which is 7; 32 or more would
    // overflow the shift, so -1 sets every bit.
    return count >= 32 ? -1 : int((1u << count) - 1);
}

GamepadSlot* StreamInputHandler::slotForInstance(SDL_JoystickID id)
{
    for (GamepadSlot& slot : m_gamepads) {
        // A cleared slot has instance id 0, which SDL may also give to a live pad, so free slots
        // are skipped by their null controller.
        if (slot.controller != nullptr && slot.instanceId == id) {
            return &slot;
        }
    }
    return nullptr;
}

void StreamInputHandler::clearSlot(GamepadSlot& slot)
{
    // Resets every field but neither closes the controller nor removes the mouse timer; on a slot
    // that still holds a pad, the caller must do both first, as removeGamepad does.
    slot.controller = nullptr;
    slot.instanceId = 0;
    slot.number = 0;
    slot.mouseEmulationTimer = 0;
    slot.startPressTime = 0;
    slot.backGuideAsMisc = false;
    slot.backGuideLatched = false;
    slot.gyroInterval = 0;
    slot.accelInterval = 0;
    std::fill(std::begin(slot.lastGyro), std::end(slot.lastGyro), 0.0f);
    std::fill(std::begin(slot.lastAccel), std::end(slot.lastAccel), 0.0f);
    slot.lastGyroTime = 0;
    slot.lastAccelTime = 0;
    slot.buttons = 0;
    slot.leftX = 0;
    slot.leftY = 0;
    slot.rightX = 0;
    slot.rightY = 0;
    slot.leftTrigger = 0;
    slot.rightTrigger = 0;
}

void StreamInputHandler::sendBattery(GamepadSlot& slot)
{
    uint8_t state = 0;
    uint8_t percent = 0;
    // Reads the pad's level once at arrival; later changes come through processJoystickBattery.
    batteryForPowerLevel(SDL_JoystickCurrentPowerLevel(SDL_GameControllerGetJoystick(slot.controller)), &state,
                         &percent);
    m_send.gamepadBattery(uint8_t(slot.number), state, percent);
}

void StreamInputHandler::processControllerDevice(const SDL_ControllerDeviceEvent& event)
{
    // Removing a pad that never got a slot, because it was ignored or no slot was free, finds no
    // slot and is dropped.
    if (event.type == SDL_CONTROLLERDEVICEREMOVED) {
        if (GamepadSlot* slot = slotForInstance(event.which)) {
            removeGamepad(*slot);
        }
        return;
    }
    if (event.type != SDL_CONTROLLERDEVICEADDED) {
        return;
    }
    // In an add event, `which` is a device index, not an instance id.
    SDL_GameController* controller = SDL_GameControllerOpen(event.which);
    if (controller == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open gamepad: %s", SDL_GetError());
        return;
    }
    // SDL hands back the same handle for a pad that is already open and counts the extra open, so
    // a repeated add is detected by handle and the extra open released.
    for (const GamepadSlot& slot : m_gamepads) {
        if (slot.controller == controller) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Received duplicate add event for controller index: %d",
                        event.which);
            SDL_GameControllerClose(controller);
            return;
        }
    }
    int index = -1;
    // Takes the first free of the 16 slots; its index becomes the player number in
    // multi-controller mode.
    for (int i = 0; i < 16; i++) {
        if (m_gamepads[i].controller == nullptr) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "No open gamepad slots found!");
        SDL_GameControllerClose(controller);
        return;
    }
    SDL_Joystick* joystick = SDL_GameControllerGetJoystick(controller);
    const std::string guid = gamepadGuidString(SDL_JoystickGetGUID(joystick));
    // The ignore check needs the opened joystick's GUID, so an ignored pad is opened and closed
    // again without taking the slot.
    if (std::find(m_ignoredGamepadGuids.begin(), m_ignoredGamepadGuids.end(), guid) != m_ignoredGamepadGuids.end()) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Skipping ignored device with GUID: %s", guid.c_str());
        SDL_GameControllerClose(controller);
        return;
    }

    GamepadSlot& slot = m_gamepads[index];
    clearSlot(slot);
    // Without multi-controller mode every pad is player 0, and transmitControllerState merges them
    // into one input.
    slot.number = int16_t(m_multiController ? index : 0);
    if (m_multiController) {
        SDL_GameControllerSetPlayerIndex(controller, index);
    }
    slot.controller = controller;
    slot.instanceId = SDL_JoystickInstanceID(joystick);

    const bool rumble = SDL_GameControllerHasRumble(controller) == SDL_TRUE;
    const bool triggerRumble = SDL_GameControllerHasRumbleTriggers(controller) == SDL_TRUE;
    // Used only by the log line below.
    const unsigned haptics = (rumble ? 0x10000u : 0u) + (triggerRumble ? 0x40000u : 0u);
    const char* name = SDL_GameControllerName(controller);
    char* mapping = SDL_GameControllerMapping(controller);
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION,
                "Gamepad %d (player %d) is: %s (VID/PID: 0x%.4x/0x%.4x) (haptic capabilities: 0x%x) (mapping: %s -> %s)",
                index, int(slot.number), name != nullptr ? name : "<null>",
                unsigned(SDL_GameControllerGetVendor(controller)), unsigned(SDL_GameControllerGetProduct(controller)),
                haptics, guid.c_str(), mapping != nullptr ? mapping : "<null>");
    // SDL_GameControllerMapping returns a copy that the caller must free.
    SDL_free(mapping);

    if (m_multiController) {
        // One mask bit per player number in use; in one-player mode the mask is left untouched
        // here.
        m_activeGamepadMask |= 1u << slot.number;
    }
    uint32_t supported = 0;
    for (int button = 0; button < 21; button++) {
        if (SDL_GameControllerHasButton(controller, SDL_GameControllerButton(button))) {
            supported |= kButtonFlags[button];
        }
    }
    // Bit 0x40 is set for every pad; the other bits follow from the checks below.
    uint16_t caps = 0x40;
    if (isAnalogAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT) ||
        isAnalogAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) {
        caps |= 0x01;
    }
    if (rumble) {
        caps |= 0x02;
    }
    if (triggerRumble) {
        caps |= 0x04;
    }
    if (SDL_GameControllerGetNumTouchpads(controller) > 0) {
        caps |= 0x08;
    }
    if (SDL_GameControllerHasSensor(controller, SDL_SENSOR_ACCEL)) {
        caps |= 0x10;
    }
    if (SDL_GameControllerHasSensor(controller, SDL_SENSOR_GYRO)) {
        caps |= 0x20;
    }
    if (SDL_GameControllerHasLED(controller)) {
        caps |= 0x80;
    }
    const uint8_t type = controllerType(controller);
    // Only family 2 pads whose mapping has no touchpad button get this; on those, Back plus Guide
    // is sent as the Misc button.
    slot.backGuideAsMisc =
        type == 2 && SDL_GameControllerGetBindForButton(controller, SDL_CONTROLLER_BUTTON_TOUCHPAD).bindType ==
                         SDL_CONTROLLER_BINDTYPE_NONE;
    // Announced with the whole active mask, then followed by the first battery report.
    m_send.gamepadArrival(uint8_t(slot.number), uint16_t(m_activeGamepadMask), type, supported, caps);
    sendBattery(slot);
}

void StreamInputHandler::removeGamepad(GamepadSlot& slot)
{
    // An emulating pad has its notice hidden and its timer removed before the slot is freed, so
    // the callback is no longer scheduled on a slot about to be cleared.
    if (slot.mouseEmulationTimer != 0) {
        if (m_services.session) {
            m_services.session->showGamepadMouseNotice(false);
        }
        removeTimer(&slot.mouseEmulationTimer);
    }
    SDL_GameControllerClose(slot.controller);
    if (m_multiController) {
        // The bit is cleared first, so the zeroed state sent next already carries the mask without
        // this player.
        m_activeGamepadMask &= ~(1u << slot.number);
    }
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Gamepad %d is gone", int(slot.number));
    // An all-zero state releases on the host whatever this pad still held.
    m_send.gamepadState(slot.number, int16_t(m_activeGamepadMask), 0, 0, 0, 0, 0, 0, 0);
    clearSlot(slot);
}

void StreamInputHandler::processJoystickBattery(const SDL_JoyBatteryEvent& event)
{
    if (GamepadSlot* slot = slotForInstance(event.which)) {
        uint8_t state = 0;
        uint8_t percent = 0;
        batteryForPowerLevel(event.level, &state, &percent);
        m_send.gamepadBattery(uint8_t(slot->number), state, percent);
    }
}

// Only joysticks SDL cannot map as gamepads are handled, and only by logging; mapped ones arrive
// through processControllerDevice.
void StreamInputHandler::processJoystickAdded(const SDL_JoyDeviceEvent& event)
{
    if (SDL_IsGameController(event.which)) {
        return;
    }
    const char* name = SDL_JoystickNameForIndex(event.which);
    const std::string guid = gamepadGuidString(SDL_JoystickGetDeviceGUID(event.which));
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Joystick discovered with no mapping: %s %s",
                name != nullptr ? name : "<UNKNOWN>", guid.c_str());
    if (SDL_Joystick* joystick = SDL_JoystickOpen(event.which)) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Number of axes: %d | Number of buttons: %d | Number of hats: %d",
                    SDL_JoystickNumAxes(joystick), SDL_JoystickNumButtons(joystick), SDL_JoystickNumHats(joystick));
        SDL_JoystickClose(joystick);
    }
    else {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to open joystick for query: %s", SDL_GetError());
    }
}

void StreamInputHandler::applyAxis(GamepadSlot& slot, uint8_t axis, int16_t value, bool* handled)
{
    *handled = true;
    switch (axis) {
    case SDL_CONTROLLER_AXIS_LEFTX: slot.leftX = value; break;
    // Both Y axes are stored upward-positive.
    case SDL_CONTROLLER_AXIS_LEFTY: slot.leftY = upward(value); break;
    case SDL_CONTROLLER_AXIS_RIGHTX: slot.rightX = value; break;
    case SDL_CONTROLLER_AXIS_RIGHTY: slot.rightY = upward(value); break;
    // Triggers scale 0..32767 to 0..255, so 16384 gives 127, and negative values clamp to 0; the
    // product is computed in int, so it does not overflow.
    case SDL_CONTROLLER_AXIS_TRIGGERLEFT: slot.leftTrigger = uint8_t(std::max(0, value * 255 / 32767)); break;
    case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: slot.rightTrigger = uint8_t(std::max(0, value * 255 / 32767)); break;
    default:
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Unhandled controller axis: %d", int(axis));
        *handled = false;
        break;
    }
}

void StreamInputHandler::processControllerAxis(const SDL_ControllerAxisEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    if (slot == nullptr) {
        return;
    }
    bool handled = false;
    applyAxis(*slot, event.axis, event.value, &handled);
    if (!handled) {
        return;
    }
    SDL_Event next;
    // Drains axis events for this same pad that are already queued into the slot, so one state
    // goes out per burst; the loop stops at the first queued axis event from another pad.
    while (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERAXISMOTION) == 1 &&
           next.caxis.which == event.which) {
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, SDL_CONTROLLERAXISMOTION, SDL_CONTROLLERAXISMOTION);
        bool ignored = false;
        applyAxis(*slot, next.caxis.axis, next.caxis.value, &ignored);
    }
    // While the pad drives the mouse, no pad state is sent; stickMouseTick reads the sticks
    // instead.
    if (slot->mouseEmulationTimer == 0) {
        transmitControllerState(*slot);
    }
}

void StreamInputHandler::processControllerButton(const SDL_ControllerButtonEvent& event)
{
    GamepadSlot* found = slotForInstance(event.which);
    if (found == nullptr) {
        return;
    }
    GamepadSlot& slot = *found;
    int button = event.button;
    // Values of 21 and up have no entry in kButtonFlags.
    if (button > 20) {
        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "No mapping for gamepad button: %u", unsigned(button));
        return;
    }
    // Toggling bit 0 swaps A with B and X with Y in SDL's button order.
    if (m_swapFaceButtons && button <= 3) {
        button ^= 1;
    }
    const bool emulating = slot.mouseEmulationTimer != 0;
    if (event.state == SDL_PRESSED) {
        // The flag is recorded even in mouse mode, so the chords below still match then.
        slot.buttons |= kButtonFlags[button];
        if (button == SDL_CONTROLLER_BUTTON_START) {
            // Start only records the press time; the decision waits for the release.
            slot.startPressTime = m_platform.ticks();
        }
        else if (emulating) {
            // In mouse mode A, B and X become mouse buttons 1, 3 and 2, the shoulders 4 and 5, and
            // the D-pad scrolls one click; 0x07 is sent on press and 0x08 on release.
            switch (button) {
            case SDL_CONTROLLER_BUTTON_A: m_send.mouseButton(0x07, 1); break;
            case SDL_CONTROLLER_BUTTON_B: m_send.mouseButton(0x07, 3); break;
            case SDL_CONTROLLER_BUTTON_X: m_send.mouseButton(0x07, 2); break;
            case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: m_send.mouseButton(0x07, 4); break;
            case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: m_send.mouseButton(0x07, 5); break;
            case SDL_CONTROLLER_BUTTON_DPAD_UP: m_send.scrollClicks(1); break;
            case SDL_CONTROLLER_BUTTON_DPAD_DOWN: m_send.scrollClicks(-1); break;
            case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: m_send.hScrollClicks(1); break;
            case SDL_CONTROLLER_BUTTON_DPAD_LEFT: m_send.hScrollClicks(-1); break;
            default: break;
            }
        }
    }
    else {
        slot.buttons &= ~kButtonFlags[button];
        if (button == SDL_CONTROLLER_BUTTON_START) {
            // Example: pressed at tick 1000 and released at 1800 is 800 ms, over 750, so the mode
            // toggles; released at 1700, it stays as it was.
            if (m_platform.ticks() - slot.startPressTime > kStartLongPressMs) {
                if (slot.mouseEmulationTimer != 0) {
                    removeTimer(&slot.mouseEmulationTimer);
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Mouse emulation deactivated");
                    if (m_services.session) {
                        m_services.session->showGamepadMouseNotice(false);
                    }
                }
                else if (m_gamepadMouse) {
                    // The state is sent once before pad reports stop, so the host sees the Start
                    // release and the pad's current position.
                    transmitControllerState(slot);
                    // The callback receives this slot's address and reads its sticks on each tick.
                    slot.mouseEmulationTimer = SDL_AddTimer(kStickMouseIntervalMs, stickMouseTick, &slot);
                    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Mouse emulation active");
                    if (m_services.session) {
                        m_services.session->showGamepadMouseNotice(true);
                    }
                }
            }
        }
        else if (emulating) {
            switch (button) {
            case SDL_CONTROLLER_BUTTON_A: m_send.mouseButton(0x08, 1); break;
            case SDL_CONTROLLER_BUTTON_B: m_send.mouseButton(0x08, 3); break;
            case SDL_CONTROLLER_BUTTON_X: m_send.mouseButton(0x08, 2); break;
            case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: m_send.mouseButton(0x08, 4); break;
            case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: m_send.mouseButton(0x08, 5); break;
            default: break;
            }
        }
    }

    // The quit chord pushes a quit event unless NO_GAMEPAD_QUIT is exactly "1", and sends an
    // all-zero state so nothing stays held on the host; the normal report is skipped.
    if (slot.buttons == kQuitChord) {
        const char* noQuit = getenv("NO_GAMEPAD_QUIT");
        if (noQuit == nullptr || strcmp(noQuit, "1") != 0) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected quit gamepad button combo");
            pushQuitEvent(m_platform.ticks());
            m_send.gamepadState(slot.number, int16_t(m_activeGamepadMask), 0, 0, 0, 0, 0, 0, 0);
            return;
        }
    }
    // The stats chord has no opt-out; like the quit chord, it zeroes the pad on the host and skips
    // the normal report.
    if (slot.buttons == kStatsChord) {
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Detected stats toggle gamepad combo");
        if (m_services.session) {
            m_services.session->toggleStatistics();
        }
        m_send.gamepadState(slot.number, int16_t(m_activeGamepadMask), 0, 0, 0, 0, 0, 0, 0);
        return;
    }
    if (slot.mouseEmulationTimer == 0) {
        transmitControllerState(slot);
    }
}

void StreamInputHandler::transmitControllerState(GamepadSlot& slot)
{
    uint32_t buttons = slot.buttons;
    // On these pads, Back plus Guide alone is sent as Misc only; the first report after the chord
    // changes clears Misc once and drops the latch.
    if (slot.backGuideAsMisc) {
        if (buttons == kBackGuide) {
            slot.backGuideLatched = true;
            buttons = kMiscFlag;
        }
        else if (slot.backGuideLatched) {
            slot.backGuideLatched = false;
            buttons &= ~kMiscFlag;
        }
    }
    uint8_t leftTrigger = slot.leftTrigger;
    uint8_t rightTrigger = slot.rightTrigger;
    int16_t lx = slot.leftX, ly = slot.leftY, rx = slot.rightX, ry = slot.rightY;
    // In one-player mode all open pads share player 0, so each report merges them: buttons are
    // ORed and each trigger takes the higher value.
    if (!m_multiController) {
        for (GamepadSlot& other : m_gamepads) {
            if (other.controller == nullptr || other.number != slot.number || &other == &slot) {
                continue;
            }
            buttons |= other.buttons;
            leftTrigger = std::max(leftTrigger, other.leftTrigger);
            rightTrigger = std::max(rightTrigger, other.rightTrigger);
            // The stick pushed further from its centre wins, as a pair.
            const int16_t olx = other.leftX, oly = other.leftY, orx = other.rightX, ory = other.rightY;
            // Example: this pad's left stick at (1000, 0) and another's at (0, 2000) give squared
            // distances 1000000 and 4000000, so (0, 2000) is sent.
            if (deflection(olx, oly) > deflection(lx, ly)) {
                lx = olx;
                ly = oly;
            }
            if (deflection(orx, ory) > deflection(rx, ry)) {
                rx = orx;
                ry = ory;
            }
        }
    }
    m_send.gamepadState(slot.number, int16_t(m_activeGamepadMask), int(buttons), leftTrigger, rightTrigger, lx, ly,
                        rx, ry);
}

uint32_t StreamInputHandler::stickMouseTick(uint32_t interval, void* param)
{
    auto* slot = static_cast<GamepadSlot*>(param);
    // Runs on SDL's timer thread; returning 0 once the handler is closing cancels the timer, and
    // returning interval repeats it.
    if (slot->handler->m_closing.load()) {
        return 0;
    }
    const int16_t lx = slot->leftX, ly = slot->leftY, rx = slot->rightX, ry = slot->rightY;
    // The stick with the larger |x| + |y| steers: left at (1000, 2000) sums to 3000 and beats
    // right at (500, 0).
    const bool left = magnitude(lx) + magnitude(ly) > magnitude(rx) + magnitude(ry);
    int dx = 0;
    int dy = 0;
    gamepadMouseDelta(left ? lx : rx, left ? ly : ry, &dx, &dy);
    if (dx != 0 || dy != 0) {
        slot->handler->m_send.mouseDelta(int16_t(dx), int16_t(dy));
    }
    return interval;
}

void StreamInputHandler::processControllerTouchpad(const SDL_ControllerTouchpadEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    if (slot == nullptr) {
        return;
    }
    uint8_t type = 0;
    // Down, motion and up map to the codes 1, 3 and 2; other event types send nothing.
    switch (event.type) {
    case SDL_CONTROLLERTOUCHPADDOWN: type = 1; break;
    case SDL_CONTROLLERTOUCHPADMOTION: type = 3; break;
    case SDL_CONTROLLERTOUCHPADUP: type = 2; break;
    default: return;
    }
    m_send.gamepadTouch(uint8_t(slot->number), type, uint32_t(event.finger), event.x, event.y, event.pressure);
}

void StreamInputHandler::processControllerSensor(const SDL_ControllerSensorEvent& event)
{
    GamepadSlot* slot = slotForInstance(event.which);
    if (slot == nullptr) {
        return;
    }
    uint8_t interval = 0;
    uint32_t* lastTime = nullptr;
    float* last = nullptr;
    uint8_t motionType = 0;
    float scale = 1.0f;
    if (event.sensor == SDL_SENSOR_ACCEL) {
        interval = slot->accelInterval;
        lastTime = &slot->lastAccelTime;
        last = slot->lastAccel;
        motionType = 1;
    }
    else if (event.sensor == SDL_SENSOR_GYRO) {
        interval = slot->gyroInterval;
        lastTime = &slot->lastGyroTime;
        last = slot->lastGyro;
        motionType = 2;
        scale = kRadiansToDegrees;
    }
    else {
        return;
    }
    // Interval 0 means the host has not asked for this sensor. The signed difference survives tick
    // wrap-around: with the last send at 1000 and interval 10, an event at 1005 gives 5 and is
    // dropped, and one at 1010 gives 0 and passes.
    if (interval == 0 || int32_t(*lastTime + interval - event.timestamp) > 0) {
        return;
    }
    // A reading identical to the last one sent is dropped without moving the time mark.
    if (memcmp(last, event.data, 3 * sizeof(float)) == 0) {
        return;
    }
    memcpy(last, event.data, 3 * sizeof(float));
    *lastTime = event.timestamp;
    // Gyro values are scaled to degrees; accelerometer values are sent as SDL gives them.
    m_send.gamepadMotion(uint8_t(slot->number), motionType, event.data[0] * scale, event.data[1] * scale,
                         event.data[2] * scale);
}

std::vector<GamepadSlot*> StreamInputHandler::feedbackSlots(uint16_t number)
{
    std::vector<GamepadSlot*> targets;
    // Player numbers of 16 and up address no slot.
    if (number >= 16) {
        return targets;
    }
    if (m_multiController) {
        // In multi-controller mode, a player number is the slot index.
        if (m_gamepads[number].controller != nullptr) {
            targets.push_back(&m_gamepads[number]);
        }
        return targets;
    }
    // One player: every pad held as that player gets the feedback, whichever
    // slot it took.
    for (GamepadSlot& slot : m_gamepads) {
        if (slot.controller != nullptr && slot.number == int16_t(number)) {
            targets.push_back(&slot);
        }
    }
    return targets;
}

void StreamInputHandler::rumble(uint16_t number, uint16_t low, uint16_t high)
{
    for (GamepadSlot* slot : feedbackSlots(number)) {
        SDL_GameControllerRumble(slot->controller, low, high, kFeedbackDurationMs);
    }
}

void StreamInputHandler::rumbleTriggerMotors(uint16_t number, uint16_t left, uint16_t right)
{
    for (GamepadSlot* slot : feedbackSlots(number)) {
        SDL_GameControllerRumbleTriggers(slot->controller, left, right, kFeedbackDurationMs);
    }
}

void StreamInputHandler::setMotionEventRate(uint16_t number, uint8_t sensorType, uint16_t rate)
{
    const uint8_t interval = sensorIntervalForRate(rate);
    for (GamepadSlot* slot : feedbackSlots(number)) {
        if (sensorType == 1) {
            slot->accelInterval = interval;
            // A rate of 0 both disables the sensor and sets interval 0, which makes
            // processControllerSensor drop its events.
            SDL_GameControllerSetSensorEnabled(slot->controller, SDL_SENSOR_ACCEL, rate != 0 ? SDL_TRUE : SDL_FALSE);
        }
        else if (sensorType == 2) {
            slot->gyroInterval = interval;
            SDL_GameControllerSetSensorEnabled(slot->controller, SDL_SENSOR_GYRO, rate != 0 ? SDL_TRUE : SDL_FALSE);
        }
    }
}

void StreamInputHandler::setPadLightColor(uint16_t number, uint8_t r, uint8_t g, uint8_t b)
{
    for (GamepadSlot* slot : feedbackSlots(number)) {
        SDL_GameControllerSetLED(slot->controller, r, g, b);
    }
}

void StreamInputHandler::sendAdaptiveTriggerEffect(uint16_t number, uint8_t* report)
{
    for (GamepadSlot* slot : feedbackSlots(number)) {
        // Only PS5 pads get the effect report, sent as 47 bytes.
        if (SDL_GameControllerGetType(slot->controller) == SDL_CONTROLLER_TYPE_PS5) {
            SDL_GameControllerSendEffect(slot->controller, report, 47);
        }
    }
    // The buffer passed in data2 belongs to this method and is freed here whether or not any pad
    // took it.
    SDL_free(report);
}

void StreamInputHandler::handleFeedbackEvent(const SDL_UserEvent& event)
{
    const auto first = uintptr_t(event.data1);
    const auto second = uintptr_t(event.data2);
    // Every code carries the player number in the low 16 bits of data1, and data2 packs the
    // values.
    const uint16_t number = uint16_t(first & 0xFFFF);
    switch (event.code) {
    case 101:
        // The high half of data2 drives the low-frequency motor and the low half the
        // high-frequency one: 0x12345678 gives 0x1234 and 0x5678.
        rumble(number, uint16_t(second >> 16), uint16_t(second & 0xFFFF));
        break;
    case 102:
        rumbleTriggerMotors(number, uint16_t(second >> 16), uint16_t(second & 0xFFFF));
        break;
    case 103:
        // Sensor type in bits 16 to 23, rate in the low 16 bits.
        setMotionEventRate(number, uint8_t((second >> 16) & 0xFF), uint16_t(second & 0xFFFF));
        break;
    case 104:
        // Red, green and blue in bits 16, 8 and 0.
        setPadLightColor(number, uint8_t((second >> 16) & 0xFF), uint8_t((second >> 8) & 0xFF),
                         uint8_t(second & 0xFF));
        break;
    case 105:
        // Here data2 is a heap report whose ownership passes to sendAdaptiveTriggerEffect.
        sendAdaptiveTriggerEffect(number, static_cast<uint8_t*>(event.data2));
        break;
    // Unknown codes are ignored.
    default:
        break;
    }
}

}
