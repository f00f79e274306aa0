// The keyboard hook's decision table, the key events it injects, its life
// cycle on Linux (nothing is hooked) and the touch feedback switch.

#include "platform/keyboardhook.h"
#include "platform/keystate.h"
#include "platform/touchfeedback.h"

#include <SDL.h>

#include <gtest/gtest.h>

namespace {

using platform::HookVerdict;

// Each row is fed to decideHookedKey on its own, with no hook installed, so the table pins down
// the pure decision: a Hangul or Hanja key down (found by key code or by scan code) is injected
// and eaten with scancode 144 or 145, its release is eaten with scancode 0, and anything
// unfocused, with a non-zero action code or another message passes untouched.
TEST(KeyboardHook, Decisions)
{
    struct Case {
        const char* name;
        int code;
        unsigned message;
        uint32_t vk;
        uint32_t scan;
        bool active;
        HookVerdict verdict;
        int scancode;
    };
    const Case cases[] = {
        {"Hangul down while focused", 0, platform::kHookKeyDown, 0x15, 0x00, true, HookVerdict::InjectAndEat, 144},
        {"Hangul system key down", 0, platform::kHookSysKeyDown, 0x15, 0x00, true, HookVerdict::InjectAndEat, 144},
        {"Hangul up: eaten, nothing pushed", 0, platform::kHookKeyUp, 0x15, 0x00, true, HookVerdict::Eat, 0},
        {"Hanja down", 0, platform::kHookKeyDown, 0x19, 0x00, true, HookVerdict::InjectAndEat, 145},
        {"Hanja system key up", 0, platform::kHookSysKeyUp, 0x19, 0x00, true, HookVerdict::Eat, 0},
        {"scan code 0x72 with another key code is Hangul", 0, platform::kHookKeyDown, 0x41, 0x72, true,
         HookVerdict::InjectAndEat, 144},
        {"scan code 0x71 is Hanja", 0, platform::kHookKeyDown, 0x00, 0x71, true, HookVerdict::InjectAndEat, 145},
        {"window not focused", 0, platform::kHookKeyDown, 0x15, 0x72, false, HookVerdict::Pass, 0},
        {"other key", 0, platform::kHookKeyDown, 0x41, 0x1E, true, HookVerdict::Pass, 0},
        {"not an action code", 1, platform::kHookKeyDown, 0x15, 0x72, true, HookVerdict::Pass, 0},
        {"other message", 0, 0x102, 0x15, 0x72, true, HookVerdict::Pass, 0},
    };
    for (const Case& c : cases) {
        // Puts the row's name into any failure message, so a failing row can be told apart from
        // the others.
        SCOPED_TRACE(c.name);
        const platform::HookDecision d = platform::decideHookedKey(c.code, c.message, c.vk, c.scan, c.active);
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.scancode, c.scancode);
    }
}

// Injecting one key must put exactly one press and one release on SDL's event queue, in that
// order.
TEST(KeyboardHook, PushesOneDownAndOneUp)
{
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0);
    // Emptied first so that events left over from earlier tests are not counted.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    platform::pushHookedKey(SDL_SCANCODE_LANG1);
    SDL_Event events[4];
    // Room for four is asked for, so an extra injected event would show up as a count above two.
    ASSERT_EQ(SDL_PeepEvents(events, 4, SDL_GETEVENT, SDL_KEYDOWN, SDL_KEYUP), 2);
    EXPECT_EQ(events[0].type, uint32_t(SDL_KEYDOWN));
    EXPECT_EQ(events[0].key.state, SDL_PRESSED);
    EXPECT_EQ(events[1].type, uint32_t(SDL_KEYUP));
    EXPECT_EQ(events[1].key.state, SDL_RELEASED);
    // Both events carry the injected scancode with no modifiers, no repeat and no window.
    for (const SDL_Event& e : {events[0], events[1]}) {
        EXPECT_EQ(e.key.keysym.scancode, SDL_SCANCODE_LANG1);
        EXPECT_EQ(e.key.keysym.mod, KMOD_NONE);
        EXPECT_EQ(e.key.repeat, 0);
        EXPECT_EQ(e.key.windowID, 0u);
    }
    SDL_QuitSubSystem(SDL_INIT_EVENTS);
}

// Starting twice and then stopping once must leave the hook stopped, so starts do not nest;
// stopping also clears the active flag set in between.
TEST(KeyboardHook, LifeCycleOnLinux)
{
    // Stopping what never started does nothing.
    platform::stopKeyboardHook();
    EXPECT_FALSE(platform::keyboardHookRunning());
    platform::startKeyboardHook();
    platform::startKeyboardHook();
    EXPECT_TRUE(platform::keyboardHookRunning());
    platform::setKeyboardHookActive(true);
    EXPECT_TRUE(platform::keyboardHookActive());
    platform::stopKeyboardHook();
    EXPECT_FALSE(platform::keyboardHookRunning());
    EXPECT_FALSE(platform::keyboardHookActive()) << "stop clears the focus flag";
}

// With a null window there is nothing to switch off, and the call reports false.
TEST(TouchFeedback, NothingToSwitchOffOnLinux)
{
    EXPECT_FALSE(platform::disableTouchFeedback(nullptr));
}

// The probe is created even without a window system, and then reports every key asked about as not
// down.
TEST(KeyState, SystemProbeKnowsNoKeyItCannotName)
{
    std::unique_ptr<platform::KeyStateProbe> probe = platform::createSystemKeyStateProbe();
    ASSERT_NE(probe, nullptr);
    // Without a window system nothing is down; arrows are not asked about.
    EXPECT_FALSE(probe->isDown(0x41));
    EXPECT_FALSE(probe->isDown(0x25));
}

}
