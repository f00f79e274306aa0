#pragma once

// The key tables of the stream input: SDL scancodes to the Windows
// virtual-key codes of protocol key events, to USB HID keyboard usages of the
// emulated USB keyboard, and the modifier bytes of both. Pure functions.

#include <stdint.h>

namespace input {

// SDL modifier state groups.
constexpr uint16_t kModShift = 0x0003;
constexpr uint16_t kModCtrl = 0x00C0;
constexpr uint16_t kModAlt = 0x0300;
constexpr uint16_t kModGui = 0x0C00;

// Protocol key flag: the key is one of the "flagged" ones (host side IME keys).
constexpr uint8_t kKeyFlagged = 0x01;

struct VirtualKeyMapping {
    bool known = false;      // false: unknown scancode, logged and dropped
    bool dropped = false;    // known, but not sent (GUI without capture)
    int16_t code = 0;        // Windows virtual-key code (without 0x8000)
    bool flagged = false;
    bool clearAlt = false;   // remove the Alt bit from the modifiers
};

// Scancode -> virtual key of the protocol path. `sdlModifiers` decides
// right Alt; `systemKeysCaptured` decides the GUI keys.
VirtualKeyMapping virtualKeyForScancode(int scancode, uint16_t sdlModifiers, bool systemKeysCaptured);

// Protocol modifier flags (0x01 Shift, 0x02 Ctrl, 0x04 Alt, 0x08 Meta) of an
// SDL modifier state.
uint8_t protocolModifiers(uint16_t sdlModifiers, bool systemKeysCaptured);

struct HidKeyMapping {
    uint8_t usage = 0;        // 0: no key report
    bool autoRelease = false; // released by a timer 20 ms after the press
};

// Scancode (and its key code) -> HID keyboard usage of the emulated USB
// keyboard.
HidKeyMapping hidUsageForScancode(int scancode, int keycode);

// HID modifier bit of a modifier scancode (224..231), 0 for other keys.
uint8_t hidModifierBit(int scancode);

// Whether the stuck-key check may ask the system about `virtualKey`.
bool isCheckableVirtualKey(int virtualKey);

}
