#include "platform/keystate.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <array>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// The checked keys by their place on the keyboard, as the X keyboard
// extension names them (the names stay with the key whatever the layout):
// virtual-key code -> four-letter key name.
struct KeyName {
    int virtualKey;
    const char* name;
};

constexpr KeyName kKeyNames[] = {
    {0x41, "AC01"}, {0x42, "AB05"}, {0x43, "AB03"}, {0x44, "AC03"}, {0x45, "AD03"}, {0x46, "AC04"},
    {0x47, "AC05"}, {0x48, "AC06"}, {0x49, "AD08"}, {0x4A, "AC07"}, {0x4B, "AC08"}, {0x4C, "AC09"},
    {0x4D, "AB07"}, {0x4E, "AB06"}, {0x4F, "AD09"}, {0x50, "AD10"}, {0x51, "AD01"}, {0x52, "AD04"},
    {0x53, "AC02"}, {0x54, "AD05"}, {0x55, "AD07"}, {0x56, "AB04"}, {0x57, "AD02"}, {0x58, "AB02"},
    {0x59, "AD06"}, {0x5A, "AB01"}, {0x30, "AE10"}, {0x31, "AE01"}, {0x32, "AE02"}, {0x33, "AE03"},
    {0x34, "AE04"}, {0x35, "AE05"}, {0x36, "AE06"}, {0x37, "AE07"}, {0x38, "AE08"}, {0x39, "AE09"},
    {0x70, "FK01"}, {0x71, "FK02"}, {0x72, "FK03"}, {0x73, "FK04"}, {0x74, "FK05"}, {0x75, "FK06"},
    {0x76, "FK07"}, {0x77, "FK08"}, {0x78, "FK09"}, {0x79, "FK10"}, {0x7A, "FK11"}, {0x7B, "FK12"},
    {0x08, "BKSP"}, {0x09, "TAB"},  {0x0D, "RTRN"}, {0x1B, "ESC"},  {0x20, "SPCE"}, {0xA0, "LFSH"},
    {0xA1, "RTSH"}, {0xA2, "LCTL"}, {0xA3, "RCTL"}, {0xA4, "LALT"}, {0xA5, "RALT"}, {0xBA, "AC10"},
    {0xBB, "AE12"}, {0xBC, "AB08"}, {0xBD, "AE11"}, {0xBE, "AB09"}, {0xBF, "AB10"}, {0xC0, "TLDE"},
    {0xDB, "AD11"}, {0xDC, "BKSL"}, {0xDD, "AD12"}, {0xDE, "AC11"},
};

// Virtual-key code -> X key code on one display; 0 where the keyboard has
// no key of that name.
class X11KeyCodes {
public:
    explicit X11KeyCodes(Display* display) : m_display(display)
    {
        m_codes.fill(0);
        XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
        if (keyboard == nullptr) {
            return;
        }
        if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names != nullptr &&
            keyboard->names->keys != nullptr) {
            for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; code++) {
                const char* name = keyboard->names->keys[code].name;
                for (const KeyName& key : kKeyNames) {
                    if (strncmp(name, key.name, XkbKeyNameLength) == 0) {
                        m_codes[size_t(key.virtualKey)] = uint8_t(code);
                    }
                }
            }
        }
        XkbFreeKeyboard(keyboard, 0, True);
    }

    Display* display() const { return m_display; }
    uint8_t keyCode(int virtualKey) const
    {
        return virtualKey >= 0 && virtualKey < int(m_codes.size()) ? m_codes[size_t(virtualKey)] : 0;
    }

private:
    Display* m_display;
    std::array<uint8_t, 256> m_codes;
};

// Virtual-key code -> SDL scancode of the keys the stuck-key check asks
// about; 0 when the key has no scancode here.
SDL_Scancode scancodeOfVirtualKey(int vk)
{
    if (vk >= 0x41 && vk <= 0x5A) {
        return SDL_Scancode(SDL_SCANCODE_A + (vk - 0x41));
    }
    if (vk >= 0x31 && vk <= 0x39) {
        return SDL_Scancode(SDL_SCANCODE_1 + (vk - 0x31));
    }
    if (vk >= 0x70 && vk <= 0x7B) {
        return SDL_Scancode(SDL_SCANCODE_F1 + (vk - 0x70));
    }
    switch (vk) {
    case 0x30: return SDL_SCANCODE_0;
    case 0x08: return SDL_SCANCODE_BACKSPACE;
    case 0x09: return SDL_SCANCODE_TAB;
    case 0x0D: return SDL_SCANCODE_RETURN;
    case 0x1B: return SDL_SCANCODE_ESCAPE;
    case 0x20: return SDL_SCANCODE_SPACE;
    case 0xA0: return SDL_SCANCODE_LSHIFT;
    case 0xA1: return SDL_SCANCODE_RSHIFT;
    case 0xA2: return SDL_SCANCODE_LCTRL;
    case 0xA3: return SDL_SCANCODE_RCTRL;
    case 0xA4: return SDL_SCANCODE_LALT;
    case 0xA5: return SDL_SCANCODE_RALT;
    case 0xBA: return SDL_SCANCODE_SEMICOLON;
    case 0xBB: return SDL_SCANCODE_EQUALS;
    case 0xBC: return SDL_SCANCODE_COMMA;
    case 0xBD: return SDL_SCANCODE_MINUS;
    case 0xBE: return SDL_SCANCODE_PERIOD;
    case 0xBF: return SDL_SCANCODE_SLASH;
    case 0xC0: return SDL_SCANCODE_GRAVE;
    case 0xDB: return SDL_SCANCODE_LEFTBRACKET;
    case 0xDC: return SDL_SCANCODE_BACKSLASH;
    case 0xDD: return SDL_SCANCODE_RIGHTBRACKET;
    case 0xDE: return SDL_SCANCODE_APOSTROPHE;
    default: return SDL_SCANCODE_UNKNOWN;
    }
}

uint32_t mouseMaskOfVirtualKey(int vk)
{
    switch (vk) {
    case 0x01: return SDL_BUTTON_LMASK;
    case 0x02: return SDL_BUTTON_RMASK;
    case 0x04: return SDL_BUTTON_MMASK;
    case 0x05: return SDL_BUTTON_X1MASK;
    case 0x06: return SDL_BUTTON_X2MASK;
    default: return 0;
    }
}

class SdlKeyStateProbe : public KeyStateProbe {
public:
    bool isDown(int virtualKey) override
    {
        if (uint32_t mask = mouseMaskOfVirtualKey(virtualKey)) {
            return (SDL_GetGlobalMouseState(nullptr, nullptr) & mask) != 0;
        }
        const SDL_Scancode scancode = scancodeOfVirtualKey(virtualKey);
        if (scancode == SDL_SCANCODE_UNKNOWN) {
            return false;
        }
        if (const std::optional<bool> down = physicalKeyDown(virtualKey)) {
            return *down;
        }
        int count = 0;
        const Uint8* state = SDL_GetKeyboardState(&count);
        return state != nullptr && scancode < count && state[scancode] != 0;
    }

private:
    // SDL's keyboard state changes only with the events SDL sees: a key let
    // go while another client held the keyboard (a system dialog, a window
    // switcher) stays down there. Under X11 the server's own key map is
    // asked instead, through the connection of the window SDL gives the
    // keyboard to; nothing when that is not an X11 window.
    std::optional<bool> physicalKeyDown(int virtualKey)
    {
        SDL_Window* window = SDL_GetKeyboardFocus();
        if (window == nullptr) {
            return std::nullopt;
        }
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11 ||
            info.info.x11.display == nullptr) {
            return std::nullopt;
        }
        Display* display = info.info.x11.display;
        if (!m_keyCodes || m_keyCodes->display() != display) {
            m_keyCodes.emplace(display);
        }
        const uint8_t code = m_keyCodes->keyCode(virtualKey);
        if (code == 0) {
            return std::nullopt;
        }
        char keys[32];
        XQueryKeymap(display, keys);
        return (uint8_t(keys[code / 8]) & (1u << (code % 8))) != 0;
    }

    std::optional<X11KeyCodes> m_keyCodes;
};

}

std::unique_ptr<KeyStateProbe> createSystemKeyStateProbe()
{
    return std::make_unique<SdlKeyStateProbe>();
}

}
