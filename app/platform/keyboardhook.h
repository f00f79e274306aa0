#pragma once

// The process-wide low-level keyboard hook of the stream window. Korean
// keyboards' Hangul and Hanja keys are taken by the local input method and
// never reach the window; while the window has focus the hook swallows them
// and feeds them to SDL's event queue as the scancodes Lang 1 (144) and
// Lang 2 (145).
//
// On Linux nothing is hooked: start and stop only keep the life cycle, and
// the two keys behave as the local input method makes them. The decision
// itself is a pure function, shared by every platform and driven by tests.
//
// Start, stop and setActive run on the stream window's loop thread; the
// active flag may be read from any thread.

#include <stdint.h>

namespace platform {

// Window messages the hook looks at.
constexpr unsigned kHookKeyDown = 0x100;
constexpr unsigned kHookKeyUp = 0x101;
constexpr unsigned kHookSysKeyDown = 0x104;
constexpr unsigned kHookSysKeyUp = 0x105;

enum class HookVerdict {
    Pass,          // hand the key on to the system unchanged
    InjectAndEat,  // push key-down and key-up of `scancode`, swallow the key
    Eat,           // swallow the key, push nothing
};

struct HookDecision {
    HookVerdict verdict = HookVerdict::Pass;
    int scancode = 0;   // SDL scancode for InjectAndEat
};

// What the hook does with one key: `code` is the hook code (0 = action),
// `message` the window message, `virtualKey` and `scanCode` the hardware
// key, `active` the window-focus flag.
HookDecision decideHookedKey(int code, unsigned message, uint32_t virtualKey, uint32_t scanCode, bool active);

// Pushes an SDL key-down and key-up of `scancode` (current tick, window 0,
// no modifiers). Any thread.
void pushHookedKey(int scancode);

// Installs the hook once (a second start does nothing).
void startKeyboardHook();
// Removes it; nothing when never started. Clears the active flag.
void stopKeyboardHook();
bool keyboardHookRunning();
void setKeyboardHookActive(bool active);
bool keyboardHookActive();

}
