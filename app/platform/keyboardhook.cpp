/*
 * Decides, for each keyboard message the hook sees, whether the Hangul or Hanja key is swallowed
 * and replaced by SDL's Lang 1 or Lang 2 key, and pushes that replacement into the window event
 * queue. decideHookedKey reads no state, so it can be tested without a hook installed. When it
 * returns InjectAndEat, the caller hands its scancode to pushHookedKey, which queues a press and a
 * release back to back.
 */
#include "platform/keyboardhook.h"
#include "platform/windowevents.h"

#include <SDL.h>

namespace platform {

namespace {

constexpr uint32_t kVkHangul = 0x15;
constexpr uint32_t kVkHanja = 0x19;
constexpr uint32_t kScanHangul = 0x72;
constexpr uint32_t kScanHanja = 0x71;

}

HookDecision decideHookedKey(int code, unsigned message, uint32_t virtualKey, uint32_t scanCode, bool active)
{
    HookDecision decision;
    // A nonzero hook code is not an action code, so the key passes unchanged.
    if (code != 0) {
        return decision;
    }
    const bool down = message == kHookKeyDown || message == kHookSysKeyDown;
    const bool up = message == kHookKeyUp || message == kHookSysKeyUp;
    if (!down && !up) {
        return decision;
    }
    int scancode = 0;
    // A match on either the virtual key or the scan code is enough.
    if (virtualKey == kVkHangul || scanCode == kScanHangul) {
        scancode = SDL_SCANCODE_LANG1;
    }
    else if (virtualKey == kVkHanja || scanCode == kScanHanja) {
        scancode = SDL_SCANCODE_LANG2;
    }
    // A scancode of 0 means neither key matched.
    if (scancode == 0 || !active) {
        return decision;
    }
    // The press carries both halves: the physical release would come too
    // late for the input method's state anyway.
    decision.verdict = down ? HookVerdict::InjectAndEat : HookVerdict::Eat;
    // Only the press carries a scancode; a release gets Eat with 0.
    decision.scancode = down ? scancode : 0;
    return decision;
}

void pushHookedKey(int scancode)
{
    // Zero-initialised, so fields that are not set below stay zero.
    SDL_Event event{};
    event.key.timestamp = SDL_GetTicks();
    event.key.windowID = 0;
    event.key.repeat = 0;
    event.key.keysym.scancode = SDL_Scancode(scancode);
    event.key.keysym.sym = SDL_GetKeyFromScancode(SDL_Scancode(scancode));
    event.key.keysym.mod = KMOD_NONE;
    event.type = SDL_KEYDOWN;
    event.key.type = SDL_KEYDOWN;
    event.key.state = SDL_PRESSED;
    pushWindowEvent(&event);
    // The same struct is reused for the release, so both events share timestamp and key.
    event.type = SDL_KEYUP;
    event.key.type = SDL_KEYUP;
    event.key.state = SDL_RELEASED;
    pushWindowEvent(&event);
}

}
