#include "platform/keystate.h"

#include <SDL.h>

namespace platform {

namespace {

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
        int count = 0;
        const Uint8* state = SDL_GetKeyboardState(&count);
        return state != nullptr && scancode < count && state[scancode] != 0;
    }
};

}

std::unique_ptr<KeyStateProbe> createSystemKeyStateProbe()
{
    return std::make_unique<SdlKeyStateProbe>();
}

}
